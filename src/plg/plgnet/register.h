// Package start of the network plug-ins: their plug-in types and the process variable
// "startup.cmd-addr".
#pragma once

namespace plg::plgnet {

// Registers the network plug-in types and "startup.cmd-addr" (empty until a console takes
// its address from the cmd-addr flag). The program calls it once at start; tests before
// they load declarations. A second call changes nothing.
void RegisterPlgNet();

}  // namespace plg::plgnet
