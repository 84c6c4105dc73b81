// Clang's thread-safety attributes, which -Wthread-safety checks in every
// clang build (errors where the build sets ZODARORIDIZ_WERROR: make tsan,
// make fuzz, the release wheel); other compilers see nothing. The locks
// they name: locks.hpp.
#pragma once

#if defined(__clang__)
#define ZODARORIDIZ_TSA(x) __attribute__((x))
#else
#define ZODARORIDIZ_TSA(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) ZODARORIDIZ_TSA(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ZODARORIDIZ_TSA(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(lock) ZODARORIDIZ_TSA(guarded_by(lock))
// A function called only with the lock held, or only without it.
#define REQUIRES(...) ZODARORIDIZ_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZODARORIDIZ_TSA(locks_excluded(__VA_ARGS__))
// A function that takes the lock, lets it go, or takes it when it returns
// `result`.
#define ACQUIRE(...) ZODARORIDIZ_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZODARORIDIZ_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(result, ...) \
    ZODARORIDIZ_TSA(try_acquire_capability(result __VA_OPT__(, ) __VA_ARGS__))
// A function whose locks outlive it (fork, a process's end), which the
// analysis cannot follow: the reason is written at each one.
#define NO_THREAD_SAFETY_ANALYSIS ZODARORIDIZ_TSA(no_thread_safety_analysis)
