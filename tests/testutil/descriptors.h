// Descriptor exhaustion for tests that run in a child process (a threadsafe death test): the
// soft limit is lowered to what is open plus a little, and the rest is taken, so the next
// accept or socket fails with "too many open files" until some are given back; or the
// descriptors below a number are taken, so the next one opened has that number.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));
extern "C" void __ubsan_handle_dynamic_type_cache_miss() __attribute__((weak));

namespace testutil {

// The descriptors the process has open.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr)
      ++n;
    ::closedir(d);
  }
  return n;
}

class DescriptorFill {
 public:
  // Takes every descriptor the lowered limit allows but `spare`.
  explicit DescriptorFill(int spare = 0) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 32);
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (int fd; (fd = ::dup(0)) >= 0;)
      fds_.push_back(fd);
    Free(spare);
  }
  ~DescriptorFill() { Free(static_cast<int>(fds_.size())); }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  // Gives n descriptors back.
  void Free(int n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  std::vector<int> fds_;
};

// Takes every free descriptor below `next`, so the next one opened is `next` (the kernel gives
// the lowest free number); gives them back with the object.
class DescriptorsUpTo {
 public:
  explicit DescriptorsUpTo(int next) {
    for (int fd; (fd = ::dup(0)) >= 0;) {
      if (fd >= next) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~DescriptorsUpTo() {
    for (int fd : fds_)
      ::close(fd);
  }
  DescriptorsUpTo(const DescriptorsUpTo&) = delete;
  DescriptorsUpTo& operator=(const DescriptorsUpTo&) = delete;

 private:
  std::vector<int> fds_;
};

// The undefined behaviour sanitizer opens a pipe to check a dynamic type it has not seen yet
// and, with no descriptor left, reports the call as a fault: a process under it cannot run out
// of descriptors. (The ThreadSanitizer build runs these tests.)
inline bool VptrCheckNeedsDescriptors() {
  return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr ||
         &__ubsan_handle_dynamic_type_cache_miss != nullptr;
}

}  // namespace testutil
