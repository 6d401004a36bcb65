// Tells when names missing from their folders come into them (made, moved in, or made as a
// link), at the cost of one read that finds nothing to read while none comes.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/mutex.h"

namespace ostrel {

class PathAppearance {
 public:
  PathAppearance();
  ~PathAppearance();
  PathAppearance(const PathAppearance&) = delete;
  PathAppearance& operator=(const PathAppearance&) = delete;

  // The names looked for from now on, each with its folder (absolute), in place of those
  // before. A name already there counts as come.
  void LookFor(const std::vector<std::pair<std::string, std::string>>& wanted);

  // Whether a name looked for may have come (or its folder gone) since the last call that
  // answered true. Where the system cannot watch a folder, each of its names is looked at by
  // every call.
  bool Appeared();

 private:
  bool Polled();

  int fd_ = -1;  // inotify, non-blocking; -1 when none could be had
  Mutex mu_;
  std::unordered_map<std::string, int> watches_ PEX_GUARDED_BY(mu_);  // by folder
  std::unordered_map<int, std::unordered_set<std::string>> names_ PEX_GUARDED_BY(mu_);
  std::vector<std::string> polled_ PEX_GUARDED_BY(mu_);  // paths of names in unwatched folders
  std::atomic<bool> polling_{false};
  std::atomic<bool> came_{false};  // a name was there when it was first looked for
};

}  // namespace ostrel
