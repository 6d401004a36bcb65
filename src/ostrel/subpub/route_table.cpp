// RouteTable: the level index of the filters (a tree of levels with "+" and "#" branches),
// the links between filters and the channels they match, and the channels' session lists.
#include "ostrel/subpub/route_table.h"

#include <algorithm>
#include <array>

namespace ostrel::subpub::detail {

// Filters are placed by their levels up to the first "#": at the end of their levels, or in
// `rest` of the node where a "#" level stands (which takes whatever follows).
struct RouteTable::TrieNode {
  bool Unused() const { return children.empty() && !plus && rest.empty() && end == nullptr; }

  StringMap<std::unique_ptr<TrieNode>> children;
  std::unique_ptr<TrieNode> plus;
  std::vector<RouteFilter*> rest;
  RouteFilter* end = nullptr;
};

namespace {

using TrieNodePtr = std::unique_ptr<RouteTable::TrieNode>;

// A stack that keeps its first N items inline, so a match allocates nothing for topics of
// ordinary depth.
template <class T, std::size_t N>
class StepStack {
 public:
  void Push(const T& v) {
    if (more_.empty() && n_ < N) {
      items_[n_++] = v;
    } else {
      more_.push_back(v);
    }
  }
  bool Empty() const { return n_ == 0 && more_.empty(); }
  T Pop() {
    if (more_.empty()) return items_[--n_];
    T v = more_.back();
    more_.pop_back();
    return v;
  }

 private:
  std::array<T, N> items_;
  std::size_t n_ = 0;
  std::vector<T> more_;
};

bool HasWildcard(const RouteLevels& levels) {
  return std::any_of(levels.begin(), levels.end(),
                     [](const std::string& l) { return l == "+" || l == "#"; });
}

const SessEntryRef& Earliest(const ChannelSession& s) {
  const ChannelSession::Source* best = &s.srcs.front();
  for (const ChannelSession::Source& src : s.srcs) {
    if (src.e->seq < best->e->seq) best = &src;
  }
  return best->e;
}

void List(RouteChannel& ch, const SessEntryRef& e) {
  ch.lists.Store(ch.Sessions().With(e).Root());
}

void Unlist(RouteChannel& ch, std::string_view id) {
  ch.lists.Store(ch.Sessions().Without(id).Root());
}

void Link(RouteFilter& f, RouteChannel& ch) {
  f.channels.push_back(&ch);
  ch.filters.push_back(&f);
}

// Filters may have any number of levels: the tree is taken apart without recursion.
void DestroyTrie(TrieNodePtr root) {
  std::vector<TrieNodePtr> todo;
  todo.push_back(std::move(root));
  while (!todo.empty()) {
    TrieNodePtr n = std::move(todo.back());
    todo.pop_back();
    if (!n) continue;
    for (auto& [level, child] : n->children)
      todo.push_back(std::move(child));
    todo.push_back(std::move(n->plus));
  }
}

}  // namespace

RouteTable::RouteTable(ChannelMaker maker)
    : maker_(std::move(maker)), root_(std::make_unique<TrieNode>()) {}

RouteTable::~RouteTable() {
  DestroyTrie(std::move(root_));
}

int RouteTable::Sub(std::string_view id, std::string_view filter, SubFunc fn) {
  auto it = filters_.find(filter);
  if (it == filters_.end()) {
    it = filters_.try_emplace(std::string(filter)).first;
    it->second.levels = ParseRoute(filter);
    Index(it->second);
    LinkNewFilter(it->first, it->second);
  }
  RouteFilter& f = it->second;
  if (const SessEntry* held = f.sesslst.Find(id)) {
    // A filter is held once per session: subscribing it again replaces the callback.
    auto e =
        std::make_shared<const SessEntry>(SessEntry{std::string(id), std::move(fn), held->seq});
    f.sesslst = f.sesslst.With(e);
    for (RouteChannel* ch : f.channels)
      ReplaceSource(*ch, e);
  } else {
    auto e =
        std::make_shared<const SessEntry>(SessEntry{std::string(id), std::move(fn), next_seq_++});
    f.sesslst = f.sesslst.With(e);
    ++sessions_;
    for (RouteChannel* ch : f.channels)
      AddSource(*ch, e);
  }
  return static_cast<int>(f.sesslst.size());
}

std::pair<int, bool> RouteTable::Unsub(std::string_view id, std::string_view filter) {
  auto it = filters_.find(filter);
  if (it == filters_.end()) return {-1, false};
  RouteFilter& f = it->second;
  const SessEntry* held = f.sesslst.Find(id);
  if (held == nullptr) return {static_cast<int>(f.sesslst.size()), false};
  const std::uint64_t seq = held->seq;
  f.sesslst = f.sesslst.Without(id);
  --sessions_;
  for (RouteChannel* ch : f.channels)
    RemoveSource(*ch, id, seq);
  const int left = static_cast<int>(f.sesslst.size());
  if (left == 0) RemoveFilter(it);
  return {left, true};
}

void RouteTable::RemoveFilters() {
  for (auto& [text, f] : filters_) {
    for (RouteChannel* ch : f.channels) {
      for (SessCursor c(f.sesslst); const SessEntry* e = c.Get(); c.Next())
        RemoveSource(*ch, e->id, e->seq);
    }
  }
  for (auto& [topic, ch] : channels_)
    ch->filters.clear();
  filters_.clear();
  DestroyTrie(std::exchange(root_, std::make_unique<TrieNode>()));
  sessions_ = 0;
}

void RouteTable::Collect(std::string_view topic, SessLists& out) const {
  Match(topic, [&out](const RouteFilter& f) { out.Add(f.sesslst); });
}

RouteChannel* RouteTable::FindChannel(std::string_view topic) const {
  auto it = channels_.find(topic);
  return it == channels_.end() ? nullptr : it->second.get();
}

std::shared_ptr<RouteChannel> RouteTable::GetChannel(std::string_view topic) {
  if (auto it = channels_.find(topic); it != channels_.end()) return it->second;
  std::shared_ptr<RouteChannel> made = maker_(topic);
  RouteChannel& ch = *made;
  ch.matchTopic = ParseRoute(topic);
  ch.in_table = true;
  Match(topic, [&](RouteFilter& f) {
    Link(f, ch);
    for (SessCursor c(f.sesslst); c.Get() != nullptr; c.Next()) {
      const SessEntryRef& e = c.Entry();
      ChannelSession& s = ch.sesslst[e->id];
      s.srcs.push_back({e});
      ++s.refN;
      ++ch.refN;
    }
  });
  // One list built from all the sessions at once rather than one path copy per session.
  std::vector<SessEntryRef> listed;
  listed.reserve(ch.sesslst.size());
  for (const auto& [sid, s] : ch.sesslst)
    listed.push_back(Earliest(s));
  std::sort(listed.begin(), listed.end(),
            [](const SessEntryRef& a, const SessEntryRef& b) { return a->id < b->id; });
  ch.lists.Store(SessList::FromSorted(listed).Root());
  channels_.emplace(ch.id, made);
  return made;
}

void RouteTable::DropChannel(RouteChannel& ch, bool empty_it) {
  std::shared_ptr<RouteChannel> keep;  // the table's reference may be the last
  if (ch.in_table) {
    auto it = channels_.find(ch.id);
    if (it != channels_.end() && it->second.get() == &ch) {
      keep = std::move(it->second);
      channels_.erase(it);
    }
    for (RouteFilter* f : ch.filters)
      std::erase(f->channels, &ch);
    ch.filters.clear();
    ch.in_table = false;
  }
  if (!empty_it) return;
  for (const auto& [sid, s] : ch.sesslst)
    ch.refN -= s.refN;
  ch.sesslst.clear();
  ch.matchTopic.clear();
  ch.lists.Store(nullptr);
}

void RouteTable::AddDirect(RouteChannel& ch, std::string_view id, SubFunc fn) {
  auto [it, made] = ch.sesslst.try_emplace(std::string(id));
  ChannelSession& s = it->second;
  ++s.refN;
  ++ch.refN;
  for (ChannelSession::Source& src : s.srcs) {
    if (src.direct) {
      ++src.n;
      return;
    }
  }
  auto e =
      std::make_shared<const SessEntry>(SessEntry{std::string(id), std::move(fn), next_seq_++});
  s.srcs.push_back({e, 1, true});
  if (made) List(ch, e);
}

bool RouteTable::RemoveDirect(RouteChannel& ch, std::string_view id) {
  auto it = ch.sesslst.find(id);
  if (it == ch.sesslst.end()) return false;
  ChannelSession& s = it->second;
  auto src = std::find_if(s.srcs.begin(), s.srcs.end(), [](const auto& x) { return x.direct; });
  if (src == s.srcs.end()) return false;
  --s.refN;
  --ch.refN;
  if (--src->n > 0) return true;
  const std::uint64_t seq = src->e->seq;
  s.srcs.erase(src);
  Relist(ch, it, seq);
  return true;
}

void RouteTable::Index(RouteFilter& f) {
  TrieNode* n = root_.get();
  for (const std::string& level : f.levels) {
    if (level == "#") {
      n->rest.push_back(&f);
      return;
    }
    TrieNodePtr& next = level == "+" ? n->plus : n->children[level];
    if (!next) next = std::make_unique<TrieNode>();
    n = next.get();
  }
  n->end = &f;
}

void RouteTable::Unindex(const RouteFilter& f) {
  std::vector<std::pair<TrieNode*, const std::string*>> path;
  TrieNode* n = root_.get();
  bool rest = false;
  for (const std::string& level : f.levels) {
    if (level == "#") {
      rest = true;
      break;
    }
    path.emplace_back(n, &level);
    n = level == "+" ? n->plus.get() : n->children.find(level)->second.get();
  }
  if (rest) {
    std::erase(n->rest, &f);
  } else {
    n->end = nullptr;
  }
  // Nodes that lead to no filter any more go, deepest first.
  while (!path.empty() && n->Unused()) {
    auto [parent, level] = path.back();
    path.pop_back();
    if (*level == "+") {
      parent->plus.reset();
    } else {
      parent->children.erase(*level);
    }
    n = parent;
  }
}

void RouteTable::LinkNewFilter(std::string_view text, RouteFilter& f) {
  if (!HasWildcard(f.levels)) {
    if (RouteChannel* ch = FindChannel(text)) Link(f, *ch);
    return;
  }
  for (auto& [topic, ch] : channels_) {
    if (RouteIncludesTopic(f.levels, ch->matchTopic)) Link(f, *ch);
  }
}

void RouteTable::RemoveFilter(FilterMap::iterator it) {
  RouteFilter& f = it->second;
  Unindex(f);
  for (RouteChannel* ch : f.channels)
    std::erase(ch->filters, &f);
  filters_.erase(it);
}

template <class Fn>
void RouteTable::Match(std::string_view topic, Fn&& fn) const {
  // `off` is where the next topic level starts; `done` once every level was taken.
  struct Step {
    const TrieNode* node;
    std::size_t off;
  };
  const std::size_t done = topic.size() + 1;
  StepStack<Step, 32> todo;
  todo.Push({root_.get(), 0});
  while (!todo.Empty()) {
    const Step s = todo.Pop();
    for (RouteFilter* f : s.node->rest)
      fn(*f);
    if (s.off == done) {
      if (s.node->end != nullptr) fn(*s.node->end);
      continue;
    }
    const std::size_t slash = topic.find('/', s.off);
    const std::size_t stop = slash == std::string_view::npos ? topic.size() : slash;
    const std::size_t next = slash == std::string_view::npos ? done : slash + 1;
    if (s.node->plus) todo.Push({s.node->plus.get(), next});
    auto it = s.node->children.find(topic.substr(s.off, stop - s.off));
    if (it != s.node->children.end()) todo.Push({it->second.get(), next});
  }
}

void RouteTable::AddSource(RouteChannel& ch, const SessEntryRef& e) {
  auto [it, made] = ch.sesslst.try_emplace(e->id);
  ChannelSession& s = it->second;
  const bool first = made || e->seq < Earliest(s)->seq;
  s.srcs.push_back({e});
  ++s.refN;
  ++ch.refN;
  if (first) List(ch, e);
}

void RouteTable::RemoveSource(RouteChannel& ch, std::string_view id, std::uint64_t seq) {
  auto it = ch.sesslst.find(id);
  if (it == ch.sesslst.end()) return;
  ChannelSession& s = it->second;
  auto src = std::find_if(s.srcs.begin(), s.srcs.end(),
                          [seq](const auto& x) { return !x.direct && x.e->seq == seq; });
  if (src == s.srcs.end()) return;
  s.srcs.erase(src);
  --s.refN;
  --ch.refN;
  Relist(ch, it, seq);
}

void RouteTable::ReplaceSource(RouteChannel& ch, const SessEntryRef& e) {
  auto it = ch.sesslst.find(e->id);
  if (it == ch.sesslst.end()) return;
  ChannelSession& s = it->second;
  for (ChannelSession::Source& src : s.srcs) {
    if (src.direct || src.e->seq != e->seq) continue;
    src.e = e;
    if (Earliest(s) == e) List(ch, e);
    return;
  }
}

// After a source left: the session leaves the list with its last source, or is listed with
// the next earliest when the one that left was listed.
void RouteTable::Relist(RouteChannel& ch, StringMap<ChannelSession>::iterator it,
                        std::uint64_t removed) {
  ChannelSession& s = it->second;
  if (s.srcs.empty()) {
    Unlist(ch, it->first);
    ch.sesslst.erase(it);
    return;
  }
  const SessEntryRef& e = Earliest(s);
  if (removed < e->seq) List(ch, e);
}

}  // namespace ostrel::subpub::detail
