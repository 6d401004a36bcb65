// Name patterns in which a wildcard stands for any text, indexed by their literal head and tail
// so that a name is matched at a cost that does not grow with the count of patterns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/string_hash.h"

namespace ostrel {

// Whether one name matches a pattern in which each `any` stands for any text.
bool MatchName(std::string_view name, std::string_view pattern, std::string_view any);

class NamePatterns {
 public:
  // Adds a pattern holding `any` at least once; `id` is what a match gives back.
  void Add(std::string_view pattern, std::string_view any, std::size_t id);
  bool Empty() const { return by_head_.empty(); }

  // Calls `each(id)` for the patterns the name matches until it answers true, and tells whether
  // it did. Costs a lookup per length of the patterns' heads, and per length of the tails of a
  // head the name starts with: a bound of the name's length, whatever the count of patterns.
  template <class F>
  bool AnyMatch(std::string_view name, F each) const {
    for (std::size_t head : head_lengths_) {
      if (head > name.size()) break;
      const auto h = by_head_.find(name.substr(0, head));
      if (h == by_head_.end()) continue;
      for (std::size_t tail : h->second.lengths) {
        if (head + tail > name.size()) break;
        const auto t = h->second.by_tail.find(name.substr(name.size() - tail));
        if (t == h->second.by_tail.end()) continue;
        for (const Entry& e : t->second) {
          if ((e.single || MatchName(name, e.pattern, e.any)) && each(e.id)) return true;
        }
      }
    }
    return false;
  }

 private:
  struct Entry {
    std::string pattern;
    std::string any;
    std::size_t id = 0;
    bool single = false;  // `any` once: head and tail decide
  };
  struct Tails {
    std::vector<std::size_t> lengths;  // ascending
    StringMap<std::vector<Entry>> by_tail;
  };
  std::vector<std::size_t> head_lengths_;  // ascending
  StringMap<Tails> by_head_;
};

}  // namespace ostrel
