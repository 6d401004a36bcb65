// Annotated mutexes and scoped locks over the standard ones, so clang can check which lock
// guards what. Condition variables wait on the standard lock a scoped lock exposes.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "ostrel/thread_annotations.h"

namespace ostrel {

class PEX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() PEX_ACQUIRE() { mu_.lock(); }
  void Unlock() PEX_RELEASE() { mu_.unlock(); }
  bool TryLock() PEX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the calling thread holds the lock (checked by nothing at run time).
  void AssertHeld() const PEX_ASSERT_CAPABILITY(this) {}

  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

class PEX_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() PEX_ACQUIRE() { mu_.lock(); }
  void Unlock() PEX_RELEASE() { mu_.unlock(); }
  void LockShared() PEX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() PEX_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Native() lends the standard lock to a condition variable,
// whose waits release and retake it.
class PEX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PEX_ACQUIRE(mu) : lock_(mu.Native()) {}
  // Takes over a lock the caller already holds (after a successful TryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) PEX_REQUIRES(mu) : lock_(mu.Native(), std::adopt_lock) {}
  ~MutexLock() PEX_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go early, or takes the lock again, inside the scope.
  void Unlock() PEX_RELEASE() { lock_.unlock(); }
  void Lock() PEX_ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class PEX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) PEX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() PEX_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class PEX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) PEX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() PEX_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace ostrel
