// What the wait functions need of mutexes, events and threads, and the futex primitives.
// Private to platform/kernel.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform::kernel_detail {

// An absolute CLOCK_MONOTONIC deadline, or none for INFINITE.
struct Deadline {
    bool infinite = true;
    timespec at{};

    static Deadline After(DWORD milliseconds);
    bool Passed() const;
    // Milliseconds left, rounded up; 0 when passed.
    int64_t RemainingMilliseconds() const;
};

// Sleeps while *word == expected, until woken or the deadline passes. Works across processes
// when word lies in shared memory. Returns 0, ETIMEDOUT, EAGAIN (word differed) or EINTR.
int FutexWait(std::atomic<uint32_t> *word, uint32_t expected, const Deadline &deadline);
void FutexWakeAll(std::atomic<uint32_t> *word);
// Sleeps until any words[i] differs from expected[i] (or a wake), or the deadline passes.
// Returns 0, ETIMEDOUT, EAGAIN, EINTR, or ENOSYS when the kernel has no multi-word wait.
int FutexWaitAny(std::atomic<uint32_t> *const *words, const uint32_t *expected, size_t count,
                 const Deadline &deadline);

enum class Acquire { NotReady, Acquired, Abandoned, Failed };

// A handle the wait functions accept. Shared by the threads that wait on it.
class Waitable : public HandleObject {
public:
    // The word whose change means the state may have changed, for sleeping on several objects
    // at once; null when the object can only be polled (mutexes).
    virtual std::atomic<uint32_t> *ChangeWord() { return nullptr; }
    // The count of threads sleeping on the change word, when its setter wakes only while it is
    // not zero; null when every change wakes.
    virtual std::atomic<uint32_t> *WaiterCount() { return nullptr; }
    // Takes the object if it is signalled now. snapshot is the change word's value when the
    // wait began (a manual-reset event set and reset again since then counts as signalled).
    virtual Acquire TryAcquire(uint32_t snapshot) = 0;
    // Gives back what TryAcquire took, when a wait for all objects cannot complete.
    virtual void Undo() {}
    // Waits on this object alone; the default sleeps on the change word.
    virtual Acquire WaitAlone(const Deadline &deadline);
};

}  // namespace tovrek::platform::kernel_detail
