// Process values of the host: the build time stamp, the application variables it registers
// at start, and the application and time placeholders of file names and topics.
#pragma once

#include <string>
#include <string_view>

namespace plg::plgbase {

// The build time stamp, fourteen digits from year to second. It starts as the stamp the
// build gave (the definition PEX_BUILD_TIME, else the compile time of the host library);
// the program start may set it before any plug-in is loaded.
std::string BuildTime();
void SetBuildTime(std::string stamp);
// The current BuildTime, for packages that keep the function.
inline std::string GetBuildTime() {
  return BuildTime();
}

// Registers the factory variables "approot" and "cwd" (the executable's absolute folder),
// "appname" (its file name) and "buildtime".
void RegisterAppVars();

// "$appuuid$" (empty), "$approot$", "$appname$", "$configfile$" (the file loader's file),
// "$cmd-addr$" (the console's address) and "$buildtime$" replaced in this order, then the
// time placeholders for the current local time.
std::string ReplacePlaceholderForFileName(std::string_view text);

}  // namespace plg::plgbase
