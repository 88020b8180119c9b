// Threads as waitable handles, thread and process ids, sleeping and the tick count.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/kernel/kernel.h"
#include "platform/kernel/waitable.h"

namespace tovrek::platform::kernel_detail {
namespace {

// Shared by the thread itself and every handle to it; the thread writes, handles read.
struct ThreadState {
    // CreateThread fills start and parameter before pthread_create, and neither changes
    // afterwards, so they need no atomics. The other three fields are written by the running
    // thread while handles may be reading them.
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    std::atomic<uint32_t> threadId{0};
    std::atomic<uint32_t> exitCode{STILL_ACTIVE};
    // Goes from 0 to 1 once and never back, so a finished thread stays signalled for every later
    // wait.
    std::atomic<uint32_t> finished{0};
};

class ThreadObject : public Waitable {
public:
    explicit ThreadObject(std::shared_ptr<ThreadState> shared) : state(std::move(shared)) {}
    // WaiterCount stays null for threads, which promises that every change wakes sleepers;
    // ThreadEntry keeps that promise by calling FutexWakeAll unconditionally.
    std::atomic<uint32_t> *ChangeWord() override { return &state->finished; }
    // Acquiring consumes nothing: any number of waiters succeed once finished is set, the snapshot
    // is irrelevant, and the inherited empty Undo is enough.
    Acquire TryAcquire(uint32_t) override {
        return state->finished.load(std::memory_order_acquire) != 0 ? Acquire::Acquired
                                                                    : Acquire::NotReady;
    }
    DWORD ExitCode() const { return state->exitCode.load(std::memory_order_acquire); }

private:
    // Closing the last handle drops only this reference; a thread still running keeps its own and
    // can store its result.
    std::shared_ptr<ThreadState> state;
};

// Takes over the heap-allocated shared_ptr from CreateThread and frees it before user code runs,
// so a start routine that never returns leaks no wrapper.
void *ThreadEntry(void *argument) {
    auto *owned = static_cast<std::shared_ptr<ThreadState> *>(argument);
    std::shared_ptr<ThreadState> state = std::move(*owned);
    delete owned;
    // CreateThread sleeps until this word leaves 0, so it must be stored and woken before the
    // start routine, which may run for a long time.
    state->threadId.store(win32::GetCurrentThreadId(), std::memory_order_release);
    FutexWakeAll(&state->threadId);
    DWORD code = state->start(state->parameter);
    // The exit code goes in before finished is set: a waiter that sees finished as 1 with acquire
    // order then reads the final code, not STILL_ACTIVE.
    state->exitCode.store(code, std::memory_order_release);
    state->finished.store(1, std::memory_order_release);
    FutexWakeAll(&state->finished);
    return nullptr;
}

}  // namespace
}  // namespace tovrek::platform::kernel_detail

namespace tovrek::platform::win32 {

using kernel_detail::ThreadEntry;
using kernel_detail::ThreadObject;
using kernel_detail::ThreadState;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    // The new thread begins running at once, so a suspended start is refused rather than ignored.
    if ((creationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->start = start;
    state->parameter = parameter;

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Zero keeps the pthread default. Other sizes are raised to the minimum and rounded up to
    // whole pages: with 4096-byte pages, 20000 becomes 24095 / 4096 * 4096 = 20480.
    if (stackSize != 0) {
        size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < minimum ? minimum : stackSize;
        ::pthread_attr_setstacksize(&attributes, (size + page - 1) / page * page);
    }
    // The new thread gets its own reference through this allocation. ThreadEntry deletes it on
    // success; if pthread_create fails nobody else will, so the error branch must.
    auto *argument = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attributes, ThreadEntry, argument);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete argument;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the thread's own GetCurrentThreadId, known only once it runs.
    while (state->threadId.load(std::memory_order_acquire) == 0) {
        // A default Deadline is infinite. The loop absorbs interrupted waits, and if the id
        // arrives between the load and the wait, the word no longer equals 0 and the call returns
        // at once.
        kernel_detail::FutexWait(&state->threadId, 0, kernel_detail::Deadline{});
    }
    if (threadId != nullptr) {
        *threadId = state->threadId.load(std::memory_order_acquire);
    }
    // The thread may already have finished here; the handle still works, since it reads the result
    // from the shared state.
    return InsertHandle(std::make_shared<ThreadObject>(std::move(state)));
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto object = ReferenceHandleAs<kernel_detail::ThreadObject>(thread);
    // A bad handle is reported ahead of a null exitCode when both are wrong.
    if (!object || exitCode == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

// The kernel's task id is never 0 for a running thread, which lets ThreadState use 0 for "not
// started yet".
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        // pause returns after each handled signal, so an infinite sleep has to call it again.
        for (;;) {
            ::pause();
        }
    }
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    // 1500 ms splits into 1 s and 500000000 ns, keeping the nanoseconds below one second as
    // nanosleep requires.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the unslept time back into left, so a signal does not
    // restart the full delay.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Computed in 64 bits so that only the final cast wraps: 5 s and 250000000 ns give 5250.
    uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u +
                            static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(milliseconds);  // wraps after 49.7 days, as the system expects
}

}  // namespace tovrek::platform::win32
