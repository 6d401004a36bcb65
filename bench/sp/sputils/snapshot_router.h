// The anchor of the router benchmarks: the stream router as it was before its filter index,
// reduced to what the benchmarks call. Every published topic keeps a channel, every change
// of membership rebuilds the channel's whole session list, and Sub walks every channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"
#include "ostrel/subpub/route.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace pexbench {

class SnapshotRouter {
 public:
  using SubFunc = ostrel::subpub::SubFunc;

  struct FlatList {
    std::vector<std::string> idlst;
    std::vector<SubFunc> fnlst;
  };

  class Channel {
   public:
    explicit Channel(std::string topic)
        : id(std::move(topic)),
          matchTopic(ostrel::subpub::ParseRoute(id)),
          lists(std::make_shared<const FlatList>()) {}

    int Pub(int max, const ostrel::Args& args) {
      const std::shared_ptr<const FlatList> snap = lists.Load();
      ostrel::subpub::detail::TouchActivity(lastActivityT, ostrel::SystemClock());
      return Call(*snap, id, max, args);
    }

    bool AddSessionRef(std::string_view sid, const SubFunc& fn) {
      auto [it, made] = sesslst.try_emplace(std::string(sid));
      if (made) it->second.second = fn;
      ++it->second.first;
      ++refN;
      return made;
    }
    bool RemoveSessionRef(std::string_view sid) {
      auto it = sesslst.find(sid);
      if (it == sesslst.end()) return false;
      --refN;
      if (--it->second.first > 0) return false;
      sesslst.erase(it);
      return true;
    }
    void Rebuild() {
      auto next = std::make_shared<FlatList>();
      next->idlst.reserve(sesslst.size());
      next->fnlst.reserve(sesslst.size());
      for (const auto& [sid, sess] : sesslst) {
        next->idlst.push_back(sid);
        next->fnlst.push_back(sess.second);
      }
      lists.Store(std::move(next));
    }

    const std::string id;
    const ostrel::subpub::RouteLevels matchTopic;
    std::map<std::string, std::pair<std::int32_t, SubFunc>, std::less<>> sesslst;
    std::int32_t refN = 0;
    ostrel::AtomicSnapshot<const FlatList> lists;
    std::atomic<std::int64_t> lastActivityT{0};
  };

  int Sub(std::string_view id, std::string_view filter, SubFunc fn) {
    ostrel::WriterLock lock(lk_);
    auto rit = filters_.find(filter);
    if (rit == filters_.end()) {
      rit = filters_.try_emplace(std::string(filter)).first;
      rit->second.levels = ostrel::subpub::ParseRoute(filter);
    }
    Filter& f = rit->second;
    auto [sit, added] = f.sesslst.try_emplace(std::string(id), fn);
    if (!added) sit->second = fn;
    for (auto& [topic, ch] : channels_) {
      if (!ostrel::subpub::RouteIncludesTopic(f.levels, ch->matchTopic)) continue;
      if (added && ch->AddSessionRef(id, fn)) ch->Rebuild();
    }
    return static_cast<int>(f.sesslst.size());
  }

  std::pair<int, bool> Unsub(std::string_view id, std::string_view filter) {
    ostrel::WriterLock lock(lk_);
    auto rit = filters_.find(filter);
    if (rit == filters_.end()) return {-1, false};
    Filter& f = rit->second;
    auto sit = f.sesslst.find(id);
    if (sit == f.sesslst.end()) return {static_cast<int>(f.sesslst.size()), false};
    f.sesslst.erase(sit);
    const int left = static_cast<int>(f.sesslst.size());
    for (auto& [topic, ch] : channels_) {
      if (!ostrel::subpub::RouteIncludesTopic(f.levels, ch->matchTopic)) continue;
      if (ch->RemoveSessionRef(id)) ch->Rebuild();
    }
    if (left == 0) filters_.erase(rit);
    return {left, true};
  }

  int Pub(std::string_view topic, int max, const ostrel::Args& args) {
    std::shared_ptr<const FlatList> snap;
    {
      ostrel::ReaderLock lock(lk_);
      auto it = channels_.find(topic);
      if (it != channels_.end()) {
        snap = it->second->lists.Load();
        ostrel::subpub::detail::TouchActivity(it->second->lastActivityT, ostrel::SystemClock());
      }
    }
    if (!snap) {
      ostrel::WriterLock lock(lk_);
      const auto ch = CheckCreateChannelLocked(topic);
      snap = ch->lists.Load();
      ostrel::subpub::detail::TouchActivity(ch->lastActivityT, ostrel::SystemClock());
    }
    return Call(*snap, topic, max, args);
  }

  std::shared_ptr<Channel> CheckGetPubChannelAddRef(std::string_view topic) {
    ostrel::WriterLock lock(lk_);
    auto ch = CheckCreateChannelLocked(topic);
    ++ch->refN;
    return ch;
  }

  std::size_t ChannelCount() const {
    ostrel::ReaderLock lock(lk_);
    return channels_.size();
  }

 private:
  struct Filter {
    ostrel::subpub::RouteLevels levels;
    std::map<std::string, SubFunc, std::less<>> sesslst;
  };

  static int Call(const FlatList& lst, std::string_view topic, int max, const ostrel::Args& args) {
    int accepted = 0;
    for (std::size_t i = 0; i < lst.fnlst.size(); ++i) {
      if (max > 0 && accepted >= max) break;
      if (lst.fnlst[i](lst.idlst[i], topic, args)) ++accepted;
    }
    return accepted;
  }

  std::shared_ptr<Channel> CheckCreateChannelLocked(std::string_view topic) PEX_REQUIRES(lk_) {
    auto it = channels_.find(topic);
    if (it != channels_.end()) return it->second;
    auto ch = std::make_shared<Channel>(std::string(topic));
    for (const auto& [filter, f] : filters_) {
      if (!ostrel::subpub::RouteIncludesTopic(f.levels, ch->matchTopic)) continue;
      for (const auto& [sid, fn] : f.sesslst)
        ch->AddSessionRef(sid, fn);
    }
    ch->Rebuild();
    channels_.emplace(ch->id, ch);
    return ch;
  }

  mutable ostrel::SharedMutex lk_;
  ostrel::StringMap<std::shared_ptr<Channel>> channels_ PEX_GUARDED_BY(lk_);
  std::map<std::string, Filter, std::less<>> filters_ PEX_GUARDED_BY(lk_);
};

}  // namespace pexbench
