// The byte list an NTRIP client hands its subscribers on "evt/exchange" before each post: a
// subscriber that fills it decides what is sent.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace sp::ntrip {

class ExchangeBuffer final : public ostrel::Object {
 public:
  void Write(std::string_view bytes) {
    ostrel::MutexLock lock(mu_);
    data_ += bytes;
  }
  std::string Data() const {
    ostrel::MutexLock lock(mu_);
    return data_;
  }

 private:
  mutable ostrel::Mutex mu_;
  std::string data_ PEX_GUARDED_BY(mu_);
};

}  // namespace sp::ntrip
