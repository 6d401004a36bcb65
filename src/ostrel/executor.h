// The one executor interface: work that may block leaves the caller's thread through Post,
// and per-key order is a SerialExecutor layered on a pool. Light on purpose: included widely.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "ostrel/error.h"

namespace ostrel {

// A move-only callable taking no arguments. Callables up to kInlineSize bytes that move
// without throwing live inside the object, so posting them allocates nothing; larger ones
// go to the heap. Built from a null function pointer or an empty function it is empty.
class Closure {
 public:
  static constexpr std::size_t kInlineSize = 56;

  Closure() noexcept = default;
  Closure(std::nullptr_t) noexcept {}  // NOLINT: as a null function converts
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Closure> && std::is_invocable_v<D&>>>
  Closure(F&& f) {  // NOLINT: callables convert as they do to std::function
    if constexpr (requires(const D& d) { static_cast<bool>(d); }) {
      if (!static_cast<bool>(f)) return;
    }
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
      ops_ = &kHeapOps<D>;
    }
  }
  Closure(Closure&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) ops_->relocate(buf_, other.buf_);
    other.ops_ = nullptr;
  }
  Closure& operator=(Closure&& other) noexcept {
    if (this != &other) {
      Reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) ops_->relocate(buf_, other.buf_);
      other.ops_ = nullptr;
    }
    return *this;
  }
  Closure& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  ~Closure() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Calls the callable; the closure must not be empty.
  void operator()() { ops_->invoke(buf_); }

 private:
  struct Ops {
    void (*invoke)(void* buf);
    // Move-constructs into dst from src and destroys src.
    void (*relocate)(void* dst, void* src) noexcept;
    void (*destroy)(void* buf) noexcept;
  };

  template <class D>
  static constexpr bool kFitsInline =
      sizeof(D) <= kInlineSize &&
      alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* buf) { (*std::launder(static_cast<D*>(buf)))(); },
      [](void* dst, void* src) noexcept {
        D* from = std::launder(static_cast<D*>(src));
        ::new (dst) D(std::move(*from));
        from->~D();
      },
      [](void* buf) noexcept { std::launder(static_cast<D*>(buf))->~D(); }};

  template <class D>
  static constexpr Ops kHeapOps{
      [](void* buf) { (**std::launder(static_cast<D**>(buf)))(); },
      [](void* dst, void* src) noexcept { ::new (dst) D*(*std::launder(static_cast<D**>(src))); },
      [](void* buf) noexcept { delete *std::launder(static_cast<D**>(buf)); }};

  void Reset() noexcept {
    if (ops_ != nullptr) ops_->destroy(buf_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
  const Ops* ops_ = nullptr;
};

// Where work is handed to run later on other threads.
class Executor {
 public:
  virtual ~Executor() = default;
  // Queues fn to run once. Refused, and fn dropped without running, when fn is empty
  // (ErrEmptyClosure), once the executor has stopped (ErrExecutorStopped) or when it stayed
  // full for its post time-out (ErrExecutorFull).
  virtual Error Post(Closure fn) = 0;
};

class Value;

// Where work is handed under a key: functions posted under equal keys run one at a time in
// posting order, keys side by side. The worker groups of both libraries are keyed executors.
class KeyedExecutor {
 public:
  virtual ~KeyedExecutor() = default;
  // Queues fn under key; refused (fn dropped unrun) as the executor's own posts are.
  virtual Error Post(const Value& key, Closure fn) = 0;
};

const Error& ErrExecutorStopped();
const Error& ErrExecutorFull();
const Error& ErrEmptyClosure();

class SerialQueue;

// Runs what is posted to it one function at a time, in the order Post accepted them, on a
// parent executor: a drain job is posted to the parent when the first function arrives and
// runs the queue dry (one `scheduled` flag), so a serial executor costs no thread of its
// own. The parent must outlive it. A panic in a function is caught and dumped as the base
// library does (CatchPanic); the next function runs.
class SerialExecutor final : public Executor {
 public:
  explicit SerialExecutor(Executor& parent);
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  // Stops.
  ~SerialExecutor() override;

  // Refused with ErrExecutorStopped once Stop has begun. When the parent refuses the drain
  // job, the posting thread runs the queue itself, so nothing accepted is lost.
  Error Post(Closure fn) override;
  // Refuses further posts and returns once everything accepted has run. Called from one of
  // its own functions it would wait for itself: it refuses and returns false.
  bool Stop();
  // Functions accepted and not yet finished.
  std::size_t Pending() const;

 private:
  std::shared_ptr<SerialQueue> queue_;
};

// The process's executor for work that may block (handlers, plug-in calls, databases): an
// elastic pool made on first use and never destroyed, 4 to 128 threads (a thread is added
// while every one is busy or taken), 1024 queued functions; a post waits up to 1 s for room
// and is then refused with ErrExecutorFull.
Executor& BlockingExecutor();
// Marks the calling thread as one that must never wait for room in an executor (the network
// runtime's I/O threads): BlockingExecutor's Post refuses at once there instead of waiting,
// and a serial queue whose drain it refuses hands the drain to a thread that may wait.
void MarkNoWaitThread();
bool IsNoWaitThread();
// BlockingExecutor's Post for threads that must not block (the network runtime's): refused
// at once with ErrExecutorFull when the queue is full, and fn then stays with the caller.
Error TryPostBlocking(Closure& fn);

}  // namespace ostrel
