// EvtHub: named, reference-counted event nodes; each EvtNode holds an ordered list of
// handlers that Execute calls in turn on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace ostrel::evthub {

// A handler: true when it handled the event.
using EvtFunc = std::function<bool(const Args& args)>;

class EvtNode {
 public:
  explicit EvtNode(std::string id) : id_(std::move(id)) {}
  EvtNode(const EvtNode&) = delete;
  EvtNode& operator=(const EvtNode&) = delete;

  const std::string& GetId() const { return id_; }
  // Appends the handler; returns its id, unique in the process (the first is 1).
  std::int32_t Add2Evt(EvtFunc fn);
  // False when no handler has the id.
  bool RemoveEvt(std::int32_t id);
  // Calls the handlers in order, without a lock, on the list current when it starts;
  // counts those that return true and, when max > 0, stops once the count reaches max.
  // A handler's panic goes on to the caller.
  int Execute(int max, const Args& args = {}) const;

  std::int32_t RefCnt() const { return refcnt_.load(); }

 private:
  friend class EvtHub;

  struct IdFunc {
    std::int32_t id;
    EvtFunc fn;
  };
  using FuncList = std::vector<IdFunc>;

  std::atomic<std::int32_t> refcnt_{0};
  const std::string id_;
  SharedMutex lk_;
  FuncList evtlst_ PEX_GUARDED_BY(lk_);
  // A fresh copy after every change, never changed in place.
  ostrel::AtomicSnapshot<const FuncList> execlst_{std::make_shared<const FuncList>()};
};

using EvtNodeRef = std::shared_ptr<EvtNode>;

class EvtHub {
 public:
  EvtHub() = default;
  EvtHub(const EvtHub&) = delete;
  EvtHub& operator=(const EvtHub&) = delete;

  // The node of that name with one more user; a missing name gives a new empty node when
  // `create`, else null.
  EvtNodeRef CheckGetEvtNode(std::string_view name, bool create);
  // Gives back one use; the last one removes the node from the hub (true). A missing name,
  // or users left, gives false.
  bool ReleasesEvtNode(std::string_view name);

 private:
  SharedMutex lk_;
  std::map<std::string, EvtNodeRef, std::less<>> lst_map_ PEX_GUARDED_BY(lk_);
};

// The process's hub; never destroyed.
EvtHub& DefaultEvtHub();

}  // namespace ostrel::evthub
