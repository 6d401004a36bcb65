// Package start of the NTRIP connections: their connection types in the factory.
#pragma once

namespace sp::ntrip {

// Registers "sp.ntripclient", "sp.ntripcli", "sp.ntripclt" (client connections) and
// "sp.ntripserver", "sp.ntripsvr", "sp.ntripserv" (source connections) once. The program
// calls it at start; tests call it before they open halves on these types.
void RegisterNtrip();

}  // namespace sp::ntrip
