// The directory handler that the file server and the upload plug-in's view register: the
// file service of one folder behind the strip-prefix step of its pattern.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"

namespace plg::plgnet {

// "json" in any case; anything else lists as HTML.
bool IsJsonListType(std::string_view listtype);

// A file service over `path` (the working folder when empty) below `pattern`; every request
// gets the cross-origin headers while `allow_cross` says so.
goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern, const std::string& path,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross);

}  // namespace plg::plgnet
