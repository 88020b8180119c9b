// The mutexes, scoped lockers and condition variable the code locks with: the standard ones,
// annotated so that clang's -Wthread-safety knows what is held where (thread_annotations.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace tovrek::platform {

class ConditionVariable;

// std::mutex as a capability. Lock it through a MutexLocker; lock()/unlock() are for the rare
// lock whose holding spans calls.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mutex.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    template <typename>
    friend class BasicMutexLocker;
    std::mutex mutex;
};

// std::recursive_mutex as a capability, for the few locks a thread takes again while holding
// them (the registry's hive, the module's call lock). The analysis does not count recursion: a
// function that may run with the lock already held takes it all the same and is marked
// EXCLUDES only where it never does.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    void lock() ACQUIRE() { mutex.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    template <typename>
    friend class BasicMutexLocker;
    std::recursive_mutex mutex;
};

// Holds a Mutex (or RecursiveMutex) from construction to destruction, like std::unique_lock:
// it can be unlocked and locked again inside its scope, and a ConditionVariable waits on it.
// Movable so that a lock can be taken in one function and kept by its caller; the analysis
// follows a locker only within the scope it was made in, so a moved locker's holder must say
// what it holds itself.
template <typename MutexType>
class SCOPED_CAPABILITY BasicMutexLocker {
public:
    explicit BasicMutexLocker(MutexType &m) ACQUIRE(m) : held(m.mutex) {}
    // Does not lock: for a lock taken later with lock(), or never.
    BasicMutexLocker(MutexType &m, std::defer_lock_t) EXCLUDES(m)
        : held(m.mutex, std::defer_lock) {}
    BasicMutexLocker() = default;
    BasicMutexLocker(BasicMutexLocker &&other) noexcept = default;
    BasicMutexLocker &operator=(BasicMutexLocker &&other) noexcept = default;
    ~BasicMutexLocker() RELEASE() {}

    void lock() ACQUIRE() { held.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return held.try_lock(); }
    void unlock() RELEASE() { held.unlock(); }
    bool owns_lock() const { return held.owns_lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<decltype(MutexType::mutex)> held;
};

using MutexLocker = BasicMutexLocker<Mutex>;
using RecursiveMutexLocker = BasicMutexLocker<RecursiveMutex>;

// std::condition_variable waiting with a MutexLocker. A predicate that reads guarded members is
// a lambda marked REQUIRES(thatMutex): the wait calls it with the mutex held.
class ConditionVariable {
public:
    void notify_one() noexcept { condition.notify_one(); }
    void notify_all() noexcept { condition.notify_all(); }

    // Unbounded: each caller says why it may wait for ever.
    void wait(MutexLocker &locker) { condition.wait(locker.held); }
    template <typename Predicate>
    void wait(MutexLocker &locker, Predicate predicate) {
        condition.wait(locker.held, std::move(predicate));
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(MutexLocker &locker, const std::chrono::duration<Rep, Period> &time) {
        return condition.wait_for(locker.held, time);
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLocker &locker, const std::chrono::duration<Rep, Period> &time,
                  Predicate predicate) {
        return condition.wait_for(locker.held, time, std::move(predicate));
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLocker &locker,
                              const std::chrono::time_point<Clock, Duration> &deadline) {
        return condition.wait_until(locker.held, deadline);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLocker &locker, const std::chrono::time_point<Clock, Duration> &deadline,
                    Predicate predicate) {
        return condition.wait_until(locker.held, deadline, std::move(predicate));
    }

private:
    std::condition_variable condition;
};

}  // namespace tovrek::platform
