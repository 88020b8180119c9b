// Macros over clang's thread-safety attributes, so that a clang build with -Wthread-safety checks
// the lock rules the code states: a GUARDED_BY member touched without its mutex, a REQUIRES
// function called without it, an EXCLUDES function called with it held. Empty for other compilers.
#pragma once

#if defined(__clang__)
#define TOVREK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVREK_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (Mutex). SCOPED_CAPABILITY: its objects hold a lock for
// their lifetime (MutexLocker).
#define CAPABILITY(name) TOVREK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TOVREK_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only with the mutex held (PT_: what the pointer points to).
#define GUARDED_BY(mutex) TOVREK_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) TOVREK_THREAD_ANNOTATION(pt_guarded_by(mutex))

// On a function: the caller holds the mutexes (REQUIRES) or must not hold them, because the
// function takes them itself (EXCLUDES).
#define REQUIRES(...) TOVREK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVREK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On the lock operations of a capability class.
#define ACQUIRE(...) TOVREK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVREK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVREK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function whose locking the analysis cannot follow (a lock held across calls, taken in a
// callback); say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS TOVREK_THREAD_ANNOTATION(no_thread_safety_analysis)
