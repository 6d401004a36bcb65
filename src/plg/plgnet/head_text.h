// Request and response heads as the console's lists and traces show them: one line per
// field, "Name:[v1 v2]", with the values of credential fields masked.
#pragma once

#include <string>
#include <string_view>

#include "goutils/gohttp/header.h"

namespace plg::plgnet {

// Whether the field carries credentials (Authorization, Cookie, Proxy-Authorization).
bool IsCredentialHeader(std::string_view name);
// Each field as "Name:[v1 v2]" and `line_end`; credential fields show "****".
std::string MaskedHeaderText(const goutils::gohttp::Header& header, std::string_view line_end);

}  // namespace plg::plgnet
