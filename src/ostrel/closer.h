// Closer: the ordinary capability of an object that holds resources until it is closed
// (threads, connections, files).
#pragma once

#include "ostrel/error.h"

namespace ostrel {

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

}  // namespace ostrel
