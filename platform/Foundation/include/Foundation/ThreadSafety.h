#pragma once
// Clang's thread-safety attributes, so that the compiler checks which lock guards which field:
//
//     class Counter {
//         Mutex mutex;
//         int value OVREL_GUARDED_BY(mutex) = 0;
//         void bump() OVREL_REQUIRES(mutex);
//     };
//
// Lock types are OVREL_CAPABILITY("mutex") with OVREL_ACQUIRE/OVREL_RELEASE on their lock and unlock; a class
// that holds a lock for its lifetime is OVREL_SCOPED_CAPABILITY. The checks run with clang's -Wthread-safety;
// with any other compiler the macros are empty.

#if defined(__clang__)
#define OVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVREL_THREAD_ANNOTATION(x)
#endif

#define OVREL_CAPABILITY(x) OVREL_THREAD_ANNOTATION(capability(x))
#define OVREL_SCOPED_CAPABILITY OVREL_THREAD_ANNOTATION(scoped_lockable)
#define OVREL_GUARDED_BY(x) OVREL_THREAD_ANNOTATION(guarded_by(x))
#define OVREL_PT_GUARDED_BY(x) OVREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define OVREL_ACQUIRED_BEFORE(...) OVREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OVREL_ACQUIRED_AFTER(...) OVREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OVREL_REQUIRES(...) OVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OVREL_ACQUIRE(...) OVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OVREL_RELEASE(...) OVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OVREL_TRY_ACQUIRE(...) OVREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OVREL_EXCLUDES(...) OVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OVREL_ASSERT_CAPABILITY(x) OVREL_THREAD_ANNOTATION(assert_capability(x))
#define OVREL_RETURN_CAPABILITY(x) OVREL_THREAD_ANNOTATION(lock_returned(x))
#define OVREL_NO_THREAD_SAFETY_ANALYSIS OVREL_THREAD_ANNOTATION(no_thread_safety_analysis)
