// The command line from /proc/self/cmdline, so that no component depends on main()
// handing argv over first.
#include "ostrel/program_args.h"

#include <fstream>
#include <iterator>

namespace ostrel {

const std::vector<std::string>& ProgramArgs() {
  static const std::vector<std::string>* const args = [] {
    auto* words = new std::vector<std::string>;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      words->emplace_back(text, start, end - start);
      start = end + 1;
    }
    return words;
  }();
  return *args;
}

}  // namespace ostrel
