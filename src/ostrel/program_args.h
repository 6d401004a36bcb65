// The words of the process's command line, the program's path first, as the operating
// system started it.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// Read once, on first use; empty when the command line cannot be read.
const std::vector<std::string>& ProgramArgs();

}  // namespace ostrel
