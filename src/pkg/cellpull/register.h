// Package start of the cell-pull plug-ins: their plug-in types in the factory.
#pragma once

namespace pkg::cellpull {

// Registers "plgs.zavvrs.cellpull", "plgs.zavvrs.cellunpack" and
// "plgs.zavvrs.cellpull.loader" once. The program calls
// it at start; tests before they load declarations of these types.
void RegisterCellPull();

}  // namespace pkg::cellpull
