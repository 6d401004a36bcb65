// RouteTable: the filters of a wildcard router, indexed level by level so that a publication
// finds the filters matching its topic in time bound by the topic's levels, and the channels
// of fixed topics, which keep the whole list of sessions they reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/route.h"
#include "ostrel/subpub/sess_list.h"

namespace ostrel::subpub::detail {

class RouteChannel;

// A filter with at least one session.
struct RouteFilter {
  RouteLevels levels;
  SessList sesslst;
  // The channels in the table whose topic the filter matches.
  std::vector<RouteChannel*> channels;
};

// One session's place on a channel: the subscriptions that brought it there. refN counts
// them (each subscription through the channel itself counts once more); the session is
// listed with the earliest.
struct ChannelSession {
  struct Source {
    SessEntryRef e;
    std::int32_t n = 1;
    bool direct = false;  // through the channel, not a filter
  };
  std::int32_t refN = 0;
  std::vector<Source> srcs;
};

// A channel: the members below change under the owner's write lock; `lists` and the
// activity time are read by publishers without it.
class RouteChannel {
 public:
  explicit RouteChannel(std::string topic) : id(std::move(topic)) {}
  virtual ~RouteChannel() = default;
  RouteChannel(const RouteChannel&) = delete;
  RouteChannel& operator=(const RouteChannel&) = delete;

  SessList Sessions() const { return SessList(lists.Load()); }

  const std::string id;
  RouteLevels matchTopic;
  StringMap<ChannelSession> sesslst;
  // The refN of every session plus whatever the owner counts on top (publish handles).
  std::int32_t refN = 0;
  std::vector<RouteFilter*> filters;
  bool in_table = false;
  AtomicSnapshot<const SessNode> lists;
  std::atomic<std::int64_t> lastActivityT{0};
};

// Not thread-safe: its owner guards it with one reader/writer lock.
class RouteTable {
 public:
  using ChannelMaker = std::function<std::shared_ptr<RouteChannel>(std::string_view topic)>;
  using FilterMap = std::map<std::string, RouteFilter, std::less<>>;
  using ChannelMap = StringMap<std::shared_ptr<RouteChannel>>;

  // GetChannel makes channels with the maker; without one there are none and every
  // publication is matched against the filters.
  explicit RouteTable(ChannelMaker maker = nullptr);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds the session to the filter, or replaces its callback there; the filter's sessions.
  int Sub(std::string_view id, std::string_view filter, SubFunc fn);
  // (sessions left, true); (sessions, false) when the id is not on the filter; (-1, false)
  // when no session is.
  std::pair<int, bool> Unsub(std::string_view id, std::string_view filter);
  // Takes every session off every filter and off the channels the filters led it to.
  void RemoveFilters();

  const FilterMap& Filters() const { return filters_; }
  // The sum of the filters' session counts.
  int SessionCount() const { return sessions_; }

  // Adds the session list of every filter that matches the topic, channels aside.
  void Collect(std::string_view topic, SessLists& out) const;

  const ChannelMap& Channels() const { return channels_; }
  RouteChannel* FindChannel(std::string_view topic) const;
  // The topic's channel; a new one takes the sessions of every filter that matches it.
  // Only with a maker.
  std::shared_ptr<RouteChannel> GetChannel(std::string_view topic);
  // Takes the channel out of the table; `empty_it` also takes every session off it.
  void DropChannel(RouteChannel& ch, bool empty_it);
  // A subscription through the channel itself; repeated ones keep the first callback.
  void AddDirect(RouteChannel& ch, std::string_view id, SubFunc fn);
  // Takes back one subscription through the channel; false when the id holds none.
  bool RemoveDirect(RouteChannel& ch, std::string_view id);

  // The level index of the filters (route_table.cpp).
  struct TrieNode;

 private:
  void Index(RouteFilter& f);
  void Unindex(const RouteFilter& f);
  void LinkNewFilter(std::string_view text, RouteFilter& f);
  void RemoveFilter(FilterMap::iterator it);
  template <class Fn>
  void Match(std::string_view topic, Fn&& fn) const;

  void AddSource(RouteChannel& ch, const SessEntryRef& e);
  void RemoveSource(RouteChannel& ch, std::string_view id, std::uint64_t seq);
  void ReplaceSource(RouteChannel& ch, const SessEntryRef& e);
  void Relist(RouteChannel& ch, StringMap<ChannelSession>::iterator it, std::uint64_t removed);

  ChannelMaker maker_;
  FilterMap filters_;
  std::unique_ptr<TrieNode> root_;
  ChannelMap channels_;
  int sessions_ = 0;
  std::uint64_t next_seq_ = 1;
};

}  // namespace ostrel::subpub::detail
