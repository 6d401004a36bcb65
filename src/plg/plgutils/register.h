// Package start of the utility plug-ins: the plug-in types they register.
#pragma once

namespace plg::plgutils {

// Registers the utility plug-in types with the factory; the program calls it once at start,
// tests before they load declarations. A second call changes nothing.
void RegisterPlgUtils();

}  // namespace plg::plgutils
