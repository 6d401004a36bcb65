// Calls of other HTTP services through the process-wide client: GetUrl and the JSON calls
// fail only on 404 and 503, and GetUrlAsJSON turns a reply with "code" -1 into an error.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/error.h"

namespace myproj::prjhttpclt {

using myproj::wrapper::SuperValue;

ostrel::Result<std::string> GetUrl(std::string_view url);
// The body filtered to printable ASCII and CJK ideographs (other runs become one blank),
// parsed; with "code" -1 the document comes with an error holding its "msg". A document or
// an error, always: a body that holds no value is "非法的响应数据:<body>".
ostrel::Result<std::optional<SuperValue>> GetUrlAsJSON(std::string_view url);
// POSTs the JSON text; the reply parsed into a pooled document the caller clears, or an
// error as GetUrlAsJSON gives it.
ostrel::Result<std::optional<SuperValue>> PostJsonEx2(std::string_view url, std::string_view json);

}  // namespace myproj::prjhttpclt
