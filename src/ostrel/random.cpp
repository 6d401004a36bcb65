// One generator for the whole process, seeded with the current time in nanoseconds when it
// is first used; the secure source reads getrandom until the buffer is full.
#include "ostrel/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "ostrel/mutex.h"
#include "ostrel/panic.h"

namespace ostrel {
namespace {

struct ProcessRandom {
  Mutex mu;
  std::mt19937_64 gen PEX_GUARDED_BY(mu) = std::mt19937_64(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
};

ProcessRandom& TheProcessRandom() {
  static ProcessRandom* r = new ProcessRandom();
  return *r;
}

}  // namespace

std::int64_t RandInt63n(std::int64_t n) {
  if (n <= 0) throw Panic("invalid argument to Int63n");
  ProcessRandom& r = TheProcessRandom();
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  MutexLock lock(r.mu);
  return dist(r.gen);
}

Error SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

}  // namespace ostrel
