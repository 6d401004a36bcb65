// Capabilities through which the host calls back into objects carried in values and asks
// plug-ins for services; an object derives from the ones it offers, found with As<I>().
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::utils {

// Offers its contents as bytes.
class IGetBuf {
 public:
  virtual ~IGetBuf() = default;
  virtual ostrel::Bytes GetBuf() = 0;
};

// A pending job: told when it is done, asked for the data it carries.
class IASyncTaskBlock {
 public:
  virtual ~IASyncTaskBlock() = default;
  virtual void OnDone(const ostrel::Error& err) = 0;
  virtual ostrel::Value OnGetData() = 0;
};

// Told the outcome of a delivery.
class ICallBack {
 public:
  virtual ~ICallBack() = default;
  virtual void CallBack(const ostrel::Value& data, const ostrel::Error& err) = 0;
};

// Orders itself against another value.
class ICompareLess {
 public:
  virtual ~ICompareLess() = default;
  virtual bool CompareLess(const ostrel::Value& other) const = 0;
};

// Says whether it matches a search value.
class ISearchVal {
 public:
  virtual ~ISearchVal() = default;
  virtual bool SearchVal(const ostrel::Value& v) const = 0;
};

// Told once it was made, after its id was set.
class IOnCreate {
 public:
  virtual ~IOnCreate() = default;
  virtual void OnCreate() = 0;
};

// OnCreate of an object that offers it.
inline void TryOnCreate(const ostrel::ObjectRef& obj) {
  if (auto created = ostrel::As<IOnCreate>(obj)) created->OnCreate();
}

// Answers a request; a failure is an Error carried as the value.
class IRequestIntf {
 public:
  virtual ~IRequestIntf() = default;
  virtual ostrel::Value DoRequest(const ostrel::Args& args) = 0;
};

// Answers a value of a kind.
class IGetValue {
 public:
  virtual ~IGetValue() = default;
  virtual ostrel::Value GetValue(int kind, const ostrel::Args& args) = 0;
};

// Called with the sender and the values of an event.
using Listener_CallBack =
    std::function<void(const ostrel::Value& sender, const ostrel::Args& args)>;

// Keeps listeners under two key values.
class IListenerOpera {
 public:
  virtual ~IListenerOpera() = default;
  virtual void AddListener(const ostrel::Value& a, const ostrel::Value& b,
                           Listener_CallBack cb) = 0;
  virtual void RemoveListener(const ostrel::Value& a, const ostrel::Value& b) = 0;
};

// Named mutexes held for callers; the mutex travels as a value.
class IMutexOpera {
 public:
  virtual ~IMutexOpera() = default;
  virtual ostrel::Result<ostrel::Value> CreateMutex(std::string_view name,
                                                    ostrel::Duration timeout) = 0;
  virtual ostrel::Error MutextLock(const ostrel::Value& mutex) = 0;
  virtual ostrel::Result<bool> MutextUnLock(const ostrel::Value& mutex) = 0;
};

}  // namespace goutils::utils
