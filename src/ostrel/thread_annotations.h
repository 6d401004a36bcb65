// Lock annotations that clang's -Wthread-safety checks (scripts/lint-threads); under g++ they
// expand to nothing. Use them on every field a mutex guards and every function that needs one.
#pragma once

#if defined(__clang__)
#define PEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PEX_THREAD_ANNOTATION(x)
#endif

#define PEX_CAPABILITY(x) PEX_THREAD_ANNOTATION(capability(x))
#define PEX_SCOPED_CAPABILITY PEX_THREAD_ANNOTATION(scoped_lockable)
#define PEX_GUARDED_BY(x) PEX_THREAD_ANNOTATION(guarded_by(x))
#define PEX_PT_GUARDED_BY(x) PEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define PEX_ACQUIRED_BEFORE(...) PEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PEX_ACQUIRED_AFTER(...) PEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PEX_REQUIRES(...) PEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PEX_REQUIRES_SHARED(...) PEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PEX_ACQUIRE(...) PEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PEX_ACQUIRE_SHARED(...) PEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PEX_RELEASE(...) PEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PEX_RELEASE_SHARED(...) PEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PEX_RELEASE_GENERIC(...) PEX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PEX_TRY_ACQUIRE(...) PEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PEX_TRY_ACQUIRE_SHARED(...) \
  PEX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define PEX_EXCLUDES(...) PEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PEX_ASSERT_CAPABILITY(x) PEX_THREAD_ANNOTATION(assert_capability(x))
#define PEX_RETURN_CAPABILITY(x) PEX_THREAD_ANNOTATION(lock_returned(x))
#define PEX_NO_THREAD_SAFETY_ANALYSIS PEX_THREAD_ANNOTATION(no_thread_safety_analysis)
