// The capability of filling a status document. The argument list is a vector of values,
// so this header pulls in <vector> and no more.
#pragma once

#include <vector>

#include "MyProj/wrapper/supervalue_fwd.h"

namespace ostrel {
class Value;
using Args = std::vector<Value>;
}  // namespace ostrel

namespace myproj::wrapper {

// Fills a status document; the caller goes on with it only when this answers true.
class IFillJsonStatus {
 public:
  virtual ~IFillJsonStatus() = default;
  virtual bool FillJsonStatus(SuperValue& status, const ostrel::Args& args) = 0;
};

}  // namespace myproj::wrapper
