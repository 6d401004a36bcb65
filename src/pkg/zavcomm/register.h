// Package start of the cell helpers: the grid cell maker in the factory.
#pragma once

namespace pkg::zavcomm {

// Registers "cell.zav" once. The program calls it at start; tests before they build makers.
void RegisterZavcomm();

}  // namespace pkg::zavcomm
