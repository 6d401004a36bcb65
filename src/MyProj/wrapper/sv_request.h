// The capability of answering a request document with a response document.
#pragma once

#include "MyProj/wrapper/supervalue_fwd.h"

namespace myproj::wrapper {

// Fills the response document for a request document.
class ISVRequest {
 public:
  virtual ~ISVRequest() = default;
  virtual void RequestSV(const SuperValue& request, SuperValue& response) = 0;
};

}  // namespace myproj::wrapper
