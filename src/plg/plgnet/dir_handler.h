// The directory handler that the file server and the upload plug-in's view register: the
// file service of one folder behind the strip-prefix step of its pattern.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"

namespace plg::plgnet {

// "json" in any case; anything else lists as HTML.
bool IsJsonListType(std::string_view listtype);

// Whose files a directory handler serves: an upload view's are strangers', always; an
// operator's folder holds them while it meets the root of an upload plug-in, and wherever a
// stored file carries a stranger's mark.
enum class ServedFiles : bool { kOperators, kUploaded };

// A file service over `folder` (empty: the working folder) below `pattern`; every request gets
// the cross-origin headers while `allow_cross` says so. Replies that may carry a stranger's
// file run no script (sandboxed). The operator's links are followed, also out of the folder;
// a name whose opened file or folder is one of the host's answers 403 and is left out of the
// listings, the rest is served.
goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern, std::string folder,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross, ServedFiles files);

}  // namespace plg::plgnet
