// Package start of the plug-in host: the variables and plug-in types it registers.
#pragma once

namespace plg::plgbase {

// Registers the application variables and the host's plug-in types with the factory.
// The program calls it once at start; tests call it before they load declarations.
void RegisterPlgBase();

}  // namespace plg::plgbase
