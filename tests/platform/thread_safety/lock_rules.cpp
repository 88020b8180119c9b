// Uses of platform/base/mutex.h, one case compiled at a time (check_lock_rules.cmake): the right
// ones, and the mistakes the analysis must refuse.
#include <chrono>

#include "platform/base/mutex.h"

namespace tovrek::platform {

// Gives the compiler's thread safety analysis one class to judge: built plainly, Counter follows
// the locking rules, and each macro swaps in a single mistake, such as touching count after unlock
// or calling AddLocked without the lock. The two locks guard separate fields, countLock count and
// nestedLock nested.
class Counter {
public:
    void Add() EXCLUDES(countLock) {
#if defined(WRITE_AFTER_UNLOCK)
        MutexLocker guard(countLock);
        guard.unlock();
        ++count;
#elif defined(REQUIRES_WITHOUT_LOCK)
        AddLocked();
#elif defined(EXCLUDES_WITH_LOCK)
        MutexLocker guard(countLock);
        Add();
#else
        MutexLocker guard(countLock);
        ++count;
        // Releasing and retaking through the guard must be tracked, so AddLocked is allowed again
        // afterwards.
        guard.unlock();
        guard.lock();
        AddLocked();
        changed.notify_all();
#endif
    }

    bool WaitFor(int wanted) EXCLUDES(countLock) {
        MutexLocker guard(countLock);
#if defined(PREDICATE_WITHOUT_REQUIRES)
        return changed.wait_for(guard, std::chrono::milliseconds(1),
                                [&] { return count >= wanted; });
#else
        // The analysis judges a lambda as a function of its own, so the predicate has to state
        // that wait_for runs it with countLock held.
        return changed.wait_for(guard, std::chrono::milliseconds(1),
                                [&]() REQUIRES(countLock) { return count >= wanted; });
#endif
    }

    int Read() EXCLUDES(countLock) {
#if defined(READ_WITHOUT_LOCK)
        return count;
#else
        MutexLocker guard(countLock);
        return count;
#endif
    }

    int ReadNested() {
#if defined(RECURSIVE_READ_WITHOUT_LOCK)
        return nested;
#else
        RecursiveMutexLocker outer(nestedLock);
        return nested;
#endif
    }

private:
    void AddLocked() REQUIRES(countLock) {
        ++count;
    }

    Mutex countLock;
    ConditionVariable changed;
    int count GUARDED_BY(countLock) = 0;
    RecursiveMutex nestedLock;
    int nested GUARDED_BY(nestedLock) = 0;
};

}  // namespace tovrek::platform

int main() {
    tovrek::platform::Counter counter;
    counter.Add();
    return counter.WaitFor(1) && counter.Read() == 1 && counter.ReadNested() == 0 ? 0 : 1;
}
