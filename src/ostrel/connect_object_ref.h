// Shared connection objects: one reference-counted handle per connection key, made on the
// first get, shared by later ones and closed in the background after the last release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/closer.h"
#include "ostrel/error.h"
#include "ostrel/mask.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace ostrel {

// Optional capabilities of a wrapped connection object, forwarded by its handle.
class CheckEngineStarter {
 public:
  virtual ~CheckEngineStarter() = default;
  // Starts the object once; returns quietly when it already runs.
  virtual Error CheckStart() = 0;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual Result<Value> ExecuteAction(int action, const Args& args) = 0;
};

class StatuGetter {
 public:
  virtual ~StatuGetter() = default;
  virtual std::string GetStatus(const Args& args) = 0;
};

class ConnectObjectRefStorage;

// The shared handle of one connection object. Every successful CheckGetRef is matched by
// exactly one ReleaseRef by the same user.
class ObjectInnerRef : public Object {
  struct Passkey {};

 public:
  ObjectInnerRef(Passkey, ConnectObjectRefStorage* owner, std::string connstr, ObjectRef inner);

  // The wrapped object; null after the last release.
  ObjectRef GetObject() const;
  // The object's CheckStart, else ErrUnsupported().
  Error CheckStart() const;
  // The object's ExecuteAction, else no value and ErrUnsupported().
  Result<Value> ExecuteAction(int action, const Args& args = {}) const;
  // The object's GetStatus, else the empty text.
  std::string GetStatus(const Args& args = {}) const;
  // Gives back one reference; 1 when this call removed the handle from its storage.
  int ReleaseRef();

  const std::string& ConnStr() const { return connstr_; }
  ConnectObjectRefStorage* Owner() const { return owner_; }
  std::int32_t RefCount() const { return refN_.load(); }

 private:
  friend class ConnectObjectRefStorage;

  // The object with its capabilities cast once.
  struct Inner {
    ObjectRef obj;
    CheckEngineStarter* starter = nullptr;
    ActionExecutor* executor = nullptr;
    StatuGetter* status = nullptr;
  };

  std::atomic<std::int32_t> refN_{0};
  ConnectObjectRefStorage* const owner_;
  const std::string connstr_;
  AtomicSnapshot<const Inner> inner_;
};

// The table of shared connection objects of one connection type, kept for the life of the
// process (it must outlive its handles).
class ConnectObjectRefStorage {
 public:
  // Makes the connection object of a key. It runs under the storage's write lock and must not
  // call back into the same storage; the object it returns is not started.
  using NewFunc = std::function<ObjectRef(const std::string& key)>;

  explicit ConnectObjectRefStorage(NewFunc newfunc) : newfunc_(std::move(newfunc)) {}
  ConnectObjectRefStorage(const ConnectObjectRefStorage&) = delete;
  ConnectObjectRefStorage& operator=(const ConnectObjectRefStorage&) = delete;

  // The handle of `key` with one more reference; makes it on first use. Never fails.
  std::shared_ptr<ObjectInnerRef> CheckGetRef(const std::string& key);
  void ReleaseRef(const std::shared_ptr<ObjectInnerRef>& handle);

  // The wrapped objects that `filter` accepts (all without one; it runs under the read lock
  // and must not get or release handles), sorted by `less` when given, then passed to `each`
  // until it returns false.
  void Range(const std::function<bool(const ObjectRef&)>& filter,
             const std::function<bool(const ObjectRef&, const ObjectRef&)>& less,
             const std::function<bool(const ObjectRef&)>& each) const;

  // One block per handle in key order: key (passwords shown as "****"), count and the
  // object's own status when it has one.
  std::string GetStatus(const Args& args = {}) const;

 private:
  friend class ObjectInnerRef;

  mutable SharedMutex lk_;
  std::unordered_map<std::string, std::shared_ptr<ObjectInnerRef>> lst_ PEX_GUARDED_BY(lk_);
  const NewFunc newfunc_;
};

inline std::unique_ptr<ConnectObjectRefStorage> NewConnectObjectRefStorage(
    ConnectObjectRefStorage::NewFunc newfunc) {
  return std::make_unique<ConnectObjectRefStorage>(std::move(newfunc));
}

}  // namespace ostrel
