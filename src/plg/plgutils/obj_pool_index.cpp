// The object pool's selection index: objects ordered by their last lease second and id,
// kept in step with every lease.
#include <utility>

#include "plg/plgutils/obj_pool.h"

namespace plg::plgutils {

bool ObjLeaseIndex::Before::operator()(const Entry& a, const Entry& b) const {
  if (a.sec != b.sec) return a.sec < b.sec;
  return a.pojo->Id < b.pojo->Id;
}

void ObjLeaseIndex::Reset(const std::vector<PojoRef>& objects) {
  ostrel::MutexLock lock(mu_);
  order_.clear();
  where_.clear();
  where_.reserve(objects.size());
  for (const PojoRef& p : objects) {
    // Ids are unique in the pool, so every object gets its own entry.
    where_[p.get()] = order_.insert(Entry{p->get_sec.load(), p}).first;
  }
}

void ObjLeaseIndex::Moved(const ObjStoragePojo& pojo, std::int64_t sec) {
  ostrel::MutexLock lock(mu_);
  auto at = where_.find(&pojo);
  if (at == where_.end() || at->second->sec == sec) return;
  // The node is reused: a lease allocates nothing here.
  auto node = order_.extract(at->second);
  node.value().sec = sec;
  at->second = order_.insert(std::move(node)).position;
}

}  // namespace plg::plgutils
