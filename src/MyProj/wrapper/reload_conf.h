// The capability of taking a configuration document, and the call that offers one to any
// object. Forward declarations only: implementers include the handle and the error type.
#pragma once

#include "MyProj/wrapper/supervalue_fwd.h"

namespace ostrel {
class Error;
class Object;
template <class T>
struct Result;
}  // namespace ostrel

namespace myproj::wrapper {

// Takes a configuration document; an error when it was not taken.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual ostrel::Error ReloadConf(const SuperValue& conf) = 0;
};

// Calls the object's ReloadConf when it offers IReloadConf: answers whether it does, and the
// error of that call. A null object offers nothing.
ostrel::Result<bool> TryReloadConf(ostrel::Object* object, const SuperValue& conf);

}  // namespace myproj::wrapper
