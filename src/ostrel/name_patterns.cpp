// Name patterns kept by the literal text before their first wildcard and after their last.
#include "ostrel/name_patterns.h"

#include <algorithm>

namespace ostrel {
namespace {

void InsertSorted(std::vector<std::size_t>& lengths, std::size_t n) {
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), n);
  if (at == lengths.end() || *at != n) lengths.insert(at, n);
}

}  // namespace

bool MatchName(std::string_view name, std::string_view pattern, std::string_view any) {
  std::size_t at = pattern.find(any);
  if (at == std::string_view::npos) return name == pattern;
  if (!name.starts_with(pattern.substr(0, at))) return false;
  name.remove_prefix(at);
  pattern.remove_prefix(at + any.size());
  for (;;) {
    at = pattern.find(any);
    if (at == std::string_view::npos) return name.ends_with(pattern);
    const std::size_t found = name.find(pattern.substr(0, at));
    if (found == std::string_view::npos) return false;
    name.remove_prefix(found + at);
    pattern.remove_prefix(at + any.size());
  }
}

void NamePatterns::Add(std::string_view pattern, std::string_view any, std::size_t id) {
  const std::size_t first = pattern.find(any);
  if (any.empty() || first == std::string_view::npos) return;
  const std::size_t last = pattern.rfind(any);
  const std::string_view head = pattern.substr(0, first);
  const std::string_view tail = pattern.substr(last + any.size());
  InsertSorted(head_lengths_, head.size());
  auto h = by_head_.find(head);
  if (h == by_head_.end()) h = by_head_.emplace(std::string(head), Tails{}).first;
  InsertSorted(h->second.lengths, tail.size());
  auto t = h->second.by_tail.find(tail);
  if (t == h->second.by_tail.end())
    t = h->second.by_tail.emplace(std::string(tail), std::vector<Entry>{}).first;
  t->second.push_back(Entry{std::string(pattern), std::string(any), id, first == last});
}

}  // namespace ostrel
