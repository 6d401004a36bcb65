// The capability of taking a configuration document. Forward declarations only:
// implementers include the handle and the error type.
#pragma once

#include "MyProj/wrapper/supervalue_fwd.h"

namespace ostrel {
class Error;
}  // namespace ostrel

namespace myproj::wrapper {

// Takes a configuration document; an error when it was not taken.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual ostrel::Error ReloadConf(const SuperValue& conf) = 0;
};

}  // namespace myproj::wrapper
