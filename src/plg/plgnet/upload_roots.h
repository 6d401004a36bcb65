// The roots of the upload plug-ins loaded now: a folder that is, holds or lies in one can hold
// a stranger's file, so what is served from it runs no script.
#pragma once

#include <string>
#include <string_view>

namespace plg::plgnet {

// The root an upload plug-in stores into now (empty: the working folder), replacing the one it
// set before; `owner` only names the plug-in.
void SetUploadRoot(const void* owner, std::string root);
// The plug-in stores nothing any more.
void DropUploadRoot(const void* owner);

// Whether the folder (empty: the working folder) is, holds or lies in the root of an upload
// plug-in loaded now, compared after following links. Free while no upload plug-in stores.
bool MeetsUploadRoot(std::string_view folder);

}  // namespace plg::plgnet
