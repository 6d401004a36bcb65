// Capabilities through which the host calls back into objects carried in values; an object
// derives from the ones it offers and callers find them with As<I>().
#pragma once

#include "ostrel/bytes.h"
#include "ostrel/error.h"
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

}  // namespace goutils::utils
