// Get, release and status of shared connection objects.
#include "ostrel/connect_object_ref.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "ostrel/urlescape.h"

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

constexpr std::string_view kMaskedPassword = "****";

bool IsPasswordSetting(std::string_view name) {
  const std::string lower = ToLower(name);
  return lower == "pass" || lower == "password" || lower == "passwd" || lower == "pwd" ||
         lower == "auth";
}

// The escaped value with the password of its user information ("scheme://user:secret@host",
// or the whole "secret@host" without a user name) masked; nullopt when it has none.
std::optional<std::string> MaskUserInfoPassword(std::string_view value) {
  std::size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = value.find('/', start);
  if (end == std::string_view::npos) end = value.size();
  const std::size_t at = value.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = value.substr(start, at - start).find(':');
  const std::size_t from = colon == std::string_view::npos ? start : start + colon + 1;
  if (from == at) return std::nullopt;
  return QueryEscape(value.substr(0, from)) + std::string(kMaskedPassword) +
         QueryEscape(value.substr(at));
}

}  // namespace

std::string MaskConnKeyPasswords(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = key.find('&', pos);
    const std::string_view piece =
        key.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto [name, value] = Split2Str(piece, "=");
    auto [plainName, nameErr] = QueryUnescape(name);
    auto [plainValue, valueErr] = QueryUnescape(value);
    std::optional<std::string> masked;
    if (!nameErr && !valueErr && !value.empty()) {
      masked = IsPasswordSetting(plainName) ? std::string(kMaskedPassword)
                                            : MaskUserInfoPassword(plainValue);
    }
    if (masked) {
      out.append(name).append("=").append(*masked);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

ObjectInnerRef::ObjectInnerRef(Passkey, ConnectObjectRefStorage* owner, std::string connstr,
                               ObjectRef inner)
    : owner_(owner), connstr_(std::move(connstr)) {
  auto in = std::make_shared<Inner>();
  in->starter = dynamic_cast<CheckEngineStarter*>(inner.get());
  in->executor = dynamic_cast<ActionExecutor*>(inner.get());
  in->status = dynamic_cast<StatuGetter*>(inner.get());
  in->obj = std::move(inner);
  inner_.store(std::move(in));
}

ObjectRef ObjectInnerRef::GetObject() const {
  auto in = inner_.load();
  return in ? in->obj : nullptr;
}

Error ObjectInnerRef::CheckStart() const {
  auto in = inner_.load();
  if (!in || !in->starter) return ErrUnsupported();
  return in->starter->CheckStart();
}

Result<Value> ObjectInnerRef::ExecuteAction(int action, const Args& args) const {
  auto in = inner_.load();
  if (!in || !in->executor) return {Value(), ErrUnsupported()};
  return in->executor->ExecuteAction(action, args);
}

std::string ObjectInnerRef::GetStatus(const Args& args) const {
  auto in = inner_.load();
  if (!in || !in->status) return "";
  return in->status->GetStatus(args);
}

int ObjectInnerRef::ReleaseRef() {
  if (refN_.fetch_sub(1) - 1 != 0) return 0;
  std::shared_ptr<const Inner> taken;
  std::shared_ptr<ObjectInnerRef> self;  // the table's reference, dropped outside the lock
  {
    std::unique_lock lock(owner_->lk_);
    // A get that found this handle after the count reached zero took a new reference.
    if (refN_.load() != 0) return 0;
    auto it = owner_->lst_.find(connstr_);
    if (it == owner_->lst_.end() || it->second.get() != this) return 0;
    self = std::move(it->second);
    owner_->lst_.erase(it);
    taken = inner_.exchange(nullptr);
  }
  if (taken) CloseReleasedObject(taken->obj);
  return 1;
}

std::shared_ptr<ObjectInnerRef> ConnectObjectRefStorage::CheckGetRef(const std::string& key) {
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(key);
    if (it != lst_.end()) {
      it->second->refN_.fetch_add(1);
      return it->second;
    }
  }
  std::unique_lock lock(lk_);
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
    std::shared_lock lock(lk_);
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
    std::shared_lock lock(lk_);
    handles.reserve(lst_.size());
    for (const auto& [key, handle] : lst_)
      handles.push_back(handle);
  }
  std::sort(handles.begin(), handles.end(),
            [](const auto& a, const auto& b) { return a->ConnStr() < b->ConnStr(); });
  std::string out;
  for (const auto& h : handles) {
    auto in = h->inner_.load();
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
