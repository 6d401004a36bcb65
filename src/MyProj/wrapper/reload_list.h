// The capability of taking a list document.
#pragma once

#include "MyProj/wrapper/supervalue_fwd.h"

namespace myproj::wrapper {

// Takes a list document.
class IReloadList {
 public:
  virtual ~IReloadList() = default;
  virtual void ReloadList(const SuperValue& list) = 0;
};

}  // namespace myproj::wrapper
