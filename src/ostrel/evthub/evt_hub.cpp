// Event nodes keep a copy-on-write handler list so Execute runs without a lock; the hub
// removes a node only when its count is still zero under the write lock.
#include "ostrel/evthub/evt_hub.h"

#include <algorithm>

namespace ostrel::evthub {
namespace {

std::atomic<std::int32_t> g_evt_handler_id{0};

}  // namespace

std::int32_t EvtNode::Add2Evt(EvtFunc fn) {
  std::int32_t id = ++g_evt_handler_id;
  WriterLock lock(lk_);
  evtlst_.push_back({id, std::move(fn)});
  execlst_.Store(std::make_shared<const FuncList>(evtlst_));
  return id;
}

bool EvtNode::RemoveEvt(std::int32_t id) {
  WriterLock lock(lk_);
  auto it =
      std::find_if(evtlst_.begin(), evtlst_.end(), [&](const IdFunc& f) { return f.id == id; });
  if (it == evtlst_.end()) return false;
  evtlst_.erase(it);
  execlst_.Store(std::make_shared<const FuncList>(evtlst_));
  return true;
}

int EvtNode::Execute(int max, const Args& args) const {
  std::shared_ptr<const FuncList> lst = execlst_.Load();
  int n = 0;
  for (const IdFunc& f : *lst) {
    if (f.fn && f.fn(args)) n++;
    if (max > 0 && n >= max) break;
  }
  return n;
}

EvtNodeRef EvtHub::CheckGetEvtNode(std::string_view name, bool create) {
  {
    ReaderLock lock(lk_);
    auto it = lst_map_.find(name);
    if (it != lst_map_.end()) {
      it->second->refcnt_++;
      return it->second;
    }
  }
  if (!create) return nullptr;
  WriterLock lock(lk_);
  auto it = lst_map_.find(name);
  if (it == lst_map_.end()) {
    it = lst_map_.emplace(std::string(name), std::make_shared<EvtNode>(std::string(name))).first;
  }
  it->second->refcnt_++;
  return it->second;
}

bool EvtHub::ReleasesEvtNode(std::string_view name) {
  EvtNodeRef node;
  {
    ReaderLock lock(lk_);
    auto it = lst_map_.find(name);
    if (it == lst_map_.end()) return false;
    node = it->second;
    if (--node->refcnt_ > 0) return false;
  }
  WriterLock lock(lk_);
  auto it = lst_map_.find(name);
  if (it == lst_map_.end() || it->second != node || node->refcnt_.load() != 0) return false;
  lst_map_.erase(it);
  return true;
}

EvtHub& DefaultEvtHub() {
  static EvtHub* hub = new EvtHub();
  return *hub;
}

}  // namespace ostrel::evthub
