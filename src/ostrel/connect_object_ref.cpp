// Get, release and status of shared connection objects.
#include "ostrel/connect_object_ref.h"

#include <algorithm>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/go.h"

namespace ostrel {
namespace {

// Closes a released object off the releasing thread; the job holds the last reference, so
// the object is also destroyed there.
void CloseReleasedObject(ObjectRef obj) {
  auto closer = As<Closer>(obj);
  if (!closer) return;
  // Nobody waits for a released object's close to report.
  Go([obj = std::move(obj), closer = std::move(closer)] { (void)closer->Close(); });
}

}  // namespace

ObjectInnerRef::ObjectInnerRef(Passkey, ConnectObjectRefStorage* owner, std::string connstr,
                               ObjectRef inner)
    : owner_(owner), connstr_(std::move(connstr)) {
  auto in = std::make_shared<Inner>();
  in->starter = dynamic_cast<CheckEngineStarter*>(inner.get());
  in->executor = dynamic_cast<ActionExecutor*>(inner.get());
  in->status = dynamic_cast<StatuGetter*>(inner.get());
  in->obj = std::move(inner);
  inner_.Store(std::move(in));
}

ObjectRef ObjectInnerRef::GetObject() const {
  auto in = inner_.Load();
  return in ? in->obj : nullptr;
}

Error ObjectInnerRef::CheckStart() const {
  auto in = inner_.Load();
  if (!in || !in->starter) return ErrUnsupported();
  return in->starter->CheckStart();
}

Result<Value> ObjectInnerRef::ExecuteAction(int action, const Args& args) const {
  auto in = inner_.Load();
  if (!in || !in->executor) return {Value(), ErrUnsupported()};
  return in->executor->ExecuteAction(action, args);
}

std::string ObjectInnerRef::GetStatus(const Args& args) const {
  auto in = inner_.Load();
  if (!in || !in->status) return "";
  return in->status->GetStatus(args);
}

int ObjectInnerRef::ReleaseRef() {
  if (refN_.fetch_sub(1) - 1 != 0) return 0;
  std::shared_ptr<const Inner> taken;
  std::shared_ptr<ObjectInnerRef> self;  // the table's reference, dropped outside the lock
  {
    WriterLock lock(owner_->lk_);
    // A get that found this handle after the count reached zero took a new reference.
    if (refN_.load() != 0) return 0;
    auto it = owner_->lst_.find(connstr_);
    if (it == owner_->lst_.end() || it->second.get() != this) return 0;
    self = std::move(it->second);
    owner_->lst_.erase(it);
    taken = inner_.Exchange(nullptr);
  }
  if (taken) CloseReleasedObject(taken->obj);
  return 1;
}

std::shared_ptr<ObjectInnerRef> ConnectObjectRefStorage::CheckGetRef(const std::string& key) {
  {
    ReaderLock lock(lk_);
    auto it = lst_.find(key);
    if (it != lst_.end()) {
      it->second->refN_.fetch_add(1);
      return it->second;
    }
  }
  WriterLock lock(lk_);
  auto it = lst_.find(key);
  if (it == lst_.end()) {
    ObjectRef obj = newfunc_ ? newfunc_(key) : nullptr;
    it = lst_.emplace(key, std::make_shared<ObjectInnerRef>(ObjectInnerRef::Passkey{}, this, key,
                                                            std::move(obj)))
             .first;
  }
  it->second->refN_.fetch_add(1);
  return it->second;
}

void ConnectObjectRefStorage::ReleaseRef(const std::shared_ptr<ObjectInnerRef>& handle) {
  if (handle) handle->ReleaseRef();
}

void ConnectObjectRefStorage::Range(
    const std::function<bool(const ObjectRef&)>& filter,
    const std::function<bool(const ObjectRef&, const ObjectRef&)>& less,
    const std::function<bool(const ObjectRef&)>& each) const {
  std::vector<ObjectRef> objs;
  {
    ReaderLock lock(lk_);
    objs.reserve(lst_.size());
    for (const auto& [key, handle] : lst_) {
      ObjectRef obj = handle->GetObject();
      if (!filter || filter(obj)) objs.push_back(std::move(obj));
    }
  }
  if (less) std::sort(objs.begin(), objs.end(), less);
  if (!each) return;
  for (const ObjectRef& obj : objs) {
    if (!each(obj)) return;
  }
}

std::string ConnectObjectRefStorage::GetStatus(const Args& args) const {
  std::vector<std::shared_ptr<ObjectInnerRef>> handles;
  {
    ReaderLock lock(lk_);
    handles.reserve(lst_.size());
    for (const auto& [key, handle] : lst_)
      handles.push_back(handle);
  }
  std::sort(handles.begin(), handles.end(),
            [](const auto& a, const auto& b) { return a->ConnStr() < b->ConnStr(); });
  std::string out;
  for (const auto& h : handles) {
    auto in = h->inner_.Load();
    if (in && in->status) {
      out += Sprintf("connstr:%s\nref:%d\n:status:%s\n\n", MaskConnKeyPasswords(h->ConnStr()),
                     h->RefCount(), in->status->GetStatus(args));
    } else {
      out += Sprintf("connstr:%s\nref:%d\n\n", MaskConnKeyPasswords(h->ConnStr()), h->RefCount());
    }
  }
  return out;
}

}  // namespace ostrel
