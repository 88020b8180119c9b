// A debug-only check of the "one thread" rules the classes state: the owner's thread is recorded
// and every checked call made on another thread is reported and stops the process.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// On in builds without NDEBUG and wherever TOVREK_THREAD_CHECKS is defined (the sanitizer build
// types define it); the classes that use it have the same layout in every file of one build.
#if !defined(NDEBUG) || defined(TOVREK_THREAD_CHECKS)
#define TOVREK_THREAD_CHECKS_ON 1
#else
#define TOVREK_THREAD_CHECKS_ON 0
#endif

namespace tovrek::platform {

// Bound to the thread that creates it, or after Detach to the next thread that checks. Safe to
// call from any thread: the check itself is what finds the wrong one.
class ThreadChecker {
public:
    ThreadChecker() : owner(std::this_thread::get_id()) {}
    ThreadChecker(const ThreadChecker &) = delete;
    ThreadChecker &operator=(const ThreadChecker &) = delete;

    // True on the owner's thread; a detached checker takes the calling thread as its owner.
    bool CalledOnOwnerThread() const {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        if (owner.compare_exchange_strong(expected, self)) {
            return true;
        }
        return expected == self;
    }
    // For an object built on one thread and then handed to the thread that owns it.
    void Detach() { owner.store(std::thread::id{}); }
    // Like assert: a report on standard error naming the call, then abort.
    void Check(const char *call) const {
        if (!CalledOnOwnerThread()) {
            std::fprintf(stderr, "thread check failed: %s called off its owner's thread\n", call);
            std::abort();
        }
    }

private:
    mutable std::atomic<std::thread::id> owner;
};

}  // namespace tovrek::platform

// In a class: TOVREK_THREAD_CHECKER(ownerThread); in its calls: TOVREK_CHECK_THREAD(ownerThread).
// Both vanish when the checks are off, member included.
#if TOVREK_THREAD_CHECKS_ON
#define TOVREK_THREAD_CHECKER(name) ::tovrek::platform::ThreadChecker name
#define TOVREK_CHECK_THREAD(name) (name).Check(__func__)
#define TOVREK_DETACH_THREAD(name) (name).Detach()
#else
#define TOVREK_THREAD_CHECKER(name) static_assert(true, "")
#define TOVREK_CHECK_THREAD(name) static_cast<void>(0)
#define TOVREK_DETACH_THREAD(name) static_cast<void>(0)
#endif
