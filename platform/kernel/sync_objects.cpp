// Mutexes, events and the wait functions.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/object_backing.h"
#include "platform/kernel/waitable.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace tovrek::platform::kernel_detail {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr DWORD kLongestPollMilliseconds = 10;

timespec Now(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return now;
}

timespec AddNanoseconds(timespec base, int64_t nanoseconds) {
    base.tv_sec += static_cast<time_t>(nanoseconds / kNanosPerSecond);
    base.tv_nsec += static_cast<long>(nanoseconds % kNanosPerSecond);
    if (base.tv_nsec >= kNanosPerSecond) {
        base.tv_sec += 1;
        base.tv_nsec -= kNanosPerSecond;
    }
    return base;
}

int64_t NanosecondsBetween(const timespec &from, const timespec &to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * kNanosPerSecond +
           (to.tv_nsec - from.tv_nsec);
}

// The layout the multi-word futex wait of the kernel expects (one entry per word).
struct FutexWaitEntry {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};
constexpr uint32_t kFutexSize32 = 2;

// An event's state word: bit 0 is "signalled", the other bits count the sets, so that a waiter
// of a manual-reset event that was set and reset again while it slept still sees the set.
// `waiters` counts the threads sleeping on it anywhere, so that a set nobody waits for costs no
// system call; a waiter that died asleep leaves it too high, which only costs wakes again.
struct EventState {
    std::atomic<uint32_t> word;
    uint32_t manualReset;
    std::atomic<uint32_t> waiters;
};

class EventObject : public Waitable, public BackedObject {
public:
    explicit EventObject(std::shared_ptr<ObjectBacking> shared)
        : backing(std::move(shared)), state(static_cast<EventState *>(backing->State())) {}

    ObjectBacking &Backing() override { return *backing; }
    void AbandonInForkedChild() override { backing->AbandonInForkedChild(); }
    std::atomic<uint32_t> *ChangeWord() override { return &state->word; }
    std::atomic<uint32_t> *WaiterCount() override { return &state->waiters; }

    Acquire TryAcquire(uint32_t snapshot) override {
        uint32_t word = state->word.load(std::memory_order_acquire);
        if (state->manualReset != 0) {
            return (word & 1) != 0 || (word >> 1) != (snapshot >> 1) ? Acquire::Acquired
                                                                     : Acquire::NotReady;
        }
        while ((word & 1) != 0) {
            if (state->word.compare_exchange_weak(word, word & ~1u, std::memory_order_acq_rel)) {
                return Acquire::Acquired;
            }
        }
        return Acquire::NotReady;
    }

    void Undo() override {
        if (state->manualReset == 0) {
            Set();
        }
    }

    void Set() {
        uint32_t word = state->word.load(std::memory_order_relaxed);
        while (
            !state->word.compare_exchange_weak(word, (word | 1u) + 2u, std::memory_order_seq_cst)) {
        }
        // Every waiter wakes, also for an auto-reset event: exactly one wins the exchange in
        // TryAcquire, and a waiter that died after being woken cannot swallow the wake. A
        // waiter counts itself before it reads the word it sleeps on, and both sides order
        // their write before their read: either this sees the count or the waiter sees the set.
        if (state->waiters.load(std::memory_order_seq_cst) != 0) {
            FutexWakeAll(&state->word);
        }
    }

    void Reset() { state->word.fetch_and(~1u, std::memory_order_acq_rel); }

private:
    std::shared_ptr<ObjectBacking> backing;
    EventState *state;
};

// Mutexes whose handle was closed while a thread of this process still owned them. Their
// memory stays mapped: the owning thread's robust list runs through it, and the kernel needs
// it to mark the mutex abandoned when that thread ends.
Mutex parkedLock;
std::vector<std::shared_ptr<ObjectBacking>> *parkedMutexes GUARDED_BY(parkedLock) = nullptr;

// The robust-futex protocol keeps the owner's thread id in the lock word; 0 when free.
pid_t OwnerThread(pthread_mutex_t *mutex) {
    return static_cast<pid_t>(
        std::atomic_ref<int>(mutex->__data.__lock).load(std::memory_order_relaxed) &
        FUTEX_TID_MASK);
}

bool OwnedByThisProcess(pthread_mutex_t *mutex) {
    const pid_t owner = OwnerThread(mutex);
    if (owner == 0) {
        return false;
    }
    std::string task = "/proc/self/task/" + std::to_string(owner);
    return ::access(task.c_str(), F_OK) == 0;
}

class MutexObject : public Waitable, public BackedObject {
public:
    explicit MutexObject(std::shared_ptr<ObjectBacking> shared)
        : backing(std::move(shared)), mutex(static_cast<pthread_mutex_t *>(backing->State())) {}

    ~MutexObject() override {
        if (OwnedByThisProcess(mutex)) {
            MutexLocker guard(parkedLock);
            if (parkedMutexes == nullptr) {
                // Without memory for the list the mutex is unmapped after all: the kernel then
                // cannot mark it abandoned, which is all that is lost.
                parkedMutexes = new (std::nothrow) std::vector<std::shared_ptr<ObjectBacking>>();
            }
            if (parkedMutexes != nullptr) {
                parkedMutexes->push_back(std::move(backing));
            }
        }
    }

    ObjectBacking &Backing() override { return *backing; }
    void AbandonInForkedChild() override { backing->AbandonInForkedChild(); }

    Acquire TryAcquire(uint32_t) override { return Result(::pthread_mutex_trylock(mutex)); }

    void Undo() override { ::pthread_mutex_unlock(mutex); }

    Acquire WaitAlone(const Deadline &deadline) override {
        if (deadline.infinite) {
            return Result(::pthread_mutex_lock(mutex));
        }
        if (deadline.Passed()) {
            return Result(::pthread_mutex_trylock(mutex));
        }
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer records neither the monotonic timed lock nor an abandoned
        // mutex taken by a timed lock, so its builds poll with try-locks, which it follows.
        DWORD pollMilliseconds = 1;
        for (;;) {
            Acquire result = Result(::pthread_mutex_trylock(mutex));
            if (result != Acquire::NotReady || deadline.Passed()) {
                return result;
            }
            int64_t left = deadline.RemainingMilliseconds();
            win32::Sleep(static_cast<DWORD>(left < pollMilliseconds ? left : pollMilliseconds));
            pollMilliseconds = pollMilliseconds < kLongestPollMilliseconds ? pollMilliseconds * 2
                                                                           : pollMilliseconds;
        }
#else
        return Result(::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline.at));
#endif
    }

    BOOL Release() {
        // Checked here rather than left to the unlock, which would also serve a non-owner's
        // unlock attempt to the thread sanitizer as a fault of this layer.
        if (OwnerThread(mutex) != static_cast<pid_t>(win32::GetCurrentThreadId())) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        int rc = ::pthread_mutex_unlock(mutex);
        if (rc != 0) {
            SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(rc));
            return FALSE;
        }
        return TRUE;
    }

    static void Initialise(void *state, bool initialOwner) {
        auto *mutex = static_cast<pthread_mutex_t *>(state);
        pthread_mutexattr_t attributes;
        ::pthread_mutexattr_init(&attributes);
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        ::pthread_mutex_init(mutex, &attributes);
        ::pthread_mutexattr_destroy(&attributes);
        if (initialOwner) {
            ::pthread_mutex_lock(mutex);
        }
    }

private:
    Acquire Result(int rc) {
        switch (rc) {
        case 0: return Acquire::Acquired;
        case EBUSY:
        case ETIMEDOUT: return Acquire::NotReady;
        case EOWNERDEAD:
            // The holder died: this thread owns the mutex now and must mark it consistent, or
            // the next unlock leaves it unusable for everybody.
            ::pthread_mutex_consistent(mutex);
            return Acquire::Abandoned;
        default: SetLastError(ErrorFromErrno(rc)); return Acquire::Failed;
        }
    }

    std::shared_ptr<ObjectBacking> backing;
    pthread_mutex_t *mutex;
};

// Without the lock: a forked child has one thread.
void ForgetParkedMutexes() NO_THREAD_SAFETY_ANALYSIS {
    if (parkedMutexes != nullptr) {
        for (auto &backing : *parkedMutexes) {
            backing->AbandonInForkedChild();
        }
        parkedMutexes->clear();
    }
}

void InstallForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lock is held across fork, from the first handler to the other two: beyond what
        // the analysis follows.
        ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { parkedLock.lock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS { parkedLock.unlock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS {
                             parkedLock.unlock();
                             ForgetParkedMutexes();
                         });
    });
}

template <typename Object>
HANDLE OpenObject(const ObjectBacking::Request &request) {
    InstallForkHandlers();
    ObjectBacking::Result opened = ObjectBacking::OpenOrCreate(request);
    if (!opened.backing) {
        SetLastError(opened.error);
        return nullptr;
    }
    DWORD error = opened.error;
    HANDLE handle = InsertHandle(std::make_shared<Object>(std::move(opened.backing)));
    SetLastError(error);
    return handle;
}

Acquire WaitOn(const std::vector<Waitable *> &objects, const Deadline &deadline,
               size_t *index) {
    const size_t count = objects.size();
    std::vector<std::atomic<uint32_t> *> words(count);
    std::vector<uint32_t> snapshot(count);
    std::vector<uint32_t> current(count);
    // Counted as a waiter of every object that keeps a count, before the first read of a word.
    struct Counted {
        std::vector<std::atomic<uint32_t> *> counts;
        ~Counted() {
            for (std::atomic<uint32_t> *waiters : counts) {
                waiters->fetch_sub(1, std::memory_order_seq_cst);
            }
        }
    } counted;
    for (Waitable *object : objects) {
        if (std::atomic<uint32_t> *waiters = object->WaiterCount()) {
            waiters->fetch_add(1, std::memory_order_seq_cst);
            counted.counts.push_back(waiters);
        }
    }
    bool canSleepOnWords = true;
    for (size_t i = 0; i < count; ++i) {
        words[i] = objects[i]->ChangeWord();
        canSleepOnWords = canSleepOnWords && words[i] != nullptr;
        snapshot[i] = words[i] != nullptr ? words[i]->load(std::memory_order_seq_cst) : 0;
    }
    DWORD pollMilliseconds = 1;
    for (;;) {
        // Read the words before trying, so that a change between the try and the sleep makes
        // the sleep return at once instead of being lost.
        for (size_t i = 0; i < count; ++i) {
            current[i] = words[i] != nullptr ? words[i]->load(std::memory_order_seq_cst) : 0;
        }
        for (size_t i = 0; i < count; ++i) {
            Acquire result = objects[i]->TryAcquire(snapshot[i]);
            if (result != Acquire::NotReady) {
                *index = i;
                return result;
            }
        }
        if (deadline.Passed()) {
            return Acquire::NotReady;
        }
        if (canSleepOnWords) {
            int rc = count == 1 ? FutexWait(words[0], current[0], deadline)
                                : FutexWaitAny(words.data(), current.data(), count, deadline);
            if (rc != ENOSYS) {
                continue;
            }
            canSleepOnWords = false;
        }
        int64_t left = deadline.infinite ? kLongestPollMilliseconds
                                         : deadline.RemainingMilliseconds();
        win32::Sleep(static_cast<DWORD>(left < pollMilliseconds ? left : pollMilliseconds));
        pollMilliseconds = pollMilliseconds * 2 > kLongestPollMilliseconds
                               ? kLongestPollMilliseconds
                               : pollMilliseconds * 2;
    }
}

// Waits until every object can be taken at the same moment. A plain polling loop: take all,
// and give everything back when one of them is not ready.
Acquire WaitOnAll(const std::vector<Waitable *> &objects, const Deadline &deadline,
                  size_t *abandonedIndex) {
    DWORD pollMilliseconds = 1;
    for (;;) {
        size_t taken = 0;
        bool abandoned = false;
        Acquire failure = Acquire::Acquired;
        for (; taken < objects.size(); ++taken) {
            std::atomic<uint32_t> *word = objects[taken]->ChangeWord();
            uint32_t now = word != nullptr ? word->load(std::memory_order_acquire) : 0;
            Acquire result = objects[taken]->TryAcquire(now);
            if (result == Acquire::NotReady || result == Acquire::Failed) {
                failure = result;
                break;
            }
            if (result == Acquire::Abandoned && !abandoned) {
                abandoned = true;
                *abandonedIndex = taken;
            }
        }
        if (taken == objects.size()) {
            return abandoned ? Acquire::Abandoned : Acquire::Acquired;
        }
        while (taken > 0) {
            objects[--taken]->Undo();
        }
        if (failure == Acquire::Failed) {
            return failure;
        }
        if (deadline.Passed()) {
            return Acquire::NotReady;
        }
        int64_t left = deadline.infinite ? kLongestPollMilliseconds
                                         : deadline.RemainingMilliseconds();
        win32::Sleep(static_cast<DWORD>(left < pollMilliseconds ? left : pollMilliseconds));
        pollMilliseconds = pollMilliseconds * 2 > kLongestPollMilliseconds
                               ? kLongestPollMilliseconds
                               : pollMilliseconds * 2;
    }
}

}  // namespace

Deadline Deadline::After(DWORD milliseconds) {
    Deadline deadline;
    if (milliseconds != INFINITE) {
        deadline.infinite = false;
        deadline.at = AddNanoseconds(Now(CLOCK_MONOTONIC), int64_t{milliseconds} * 1000000);
    }
    return deadline;
}

bool Deadline::Passed() const {
    return !infinite && NanosecondsBetween(Now(CLOCK_MONOTONIC), at) <= 0;
}

int64_t Deadline::RemainingMilliseconds() const {
    if (infinite) {
        return INT64_MAX;
    }
    int64_t nanoseconds = NanosecondsBetween(Now(CLOCK_MONOTONIC), at);
    return nanoseconds <= 0 ? 0 : (nanoseconds + 999999) / 1000000;
}

int FutexWait(std::atomic<uint32_t> *word, uint32_t expected, const Deadline &deadline) {
    // Not FUTEX_PRIVATE_FLAG: the word may live in memory shared with other processes.
    long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET,
                        expected, deadline.infinite ? nullptr : &deadline.at, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
    return rc == 0 ? 0 : errno;
}

void FutexWakeAll(std::atomic<uint32_t> *word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}

int FutexWaitAny(std::atomic<uint32_t> *const *words, const uint32_t *expected, size_t count,
                 const Deadline &deadline) {
    std::vector<FutexWaitEntry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        entries[i] = {expected[i], reinterpret_cast<uint64_t>(words[i]), kFutexSize32, 0};
    }
    long rc = ::syscall(SYS_futex_waitv, entries.data(), static_cast<unsigned>(count), 0u,
                        deadline.infinite ? nullptr : &deadline.at, CLOCK_MONOTONIC);
    return rc >= 0 ? 0 : errno;
}

Acquire Waitable::WaitAlone(const Deadline &deadline) {
    std::vector<Waitable *> objects{this};
    size_t index = 0;
    return WaitOn(objects, deadline, &index);
}

}  // namespace tovrek::platform::kernel_detail

namespace tovrek::platform::win32 {

using kernel_detail::Acquire;
using kernel_detail::Deadline;
using kernel_detail::EventObject;
using kernel_detail::EventState;
using kernel_detail::MutexObject;
using kernel_detail::ObjectBacking;
using kernel_detail::ObjectKind;
using kernel_detail::Waitable;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Mutex, name, true, sizeof(pthread_mutex_t),
        [initialOwner](void *state) { MutexObject::Initialise(state, initialOwner != FALSE); }};
    return kernel_detail::OpenObject<MutexObject>(request);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Mutex, name, false, sizeof(pthread_mutex_t), {}};
    return kernel_detail::OpenObject<MutexObject>(request);
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto object = ReferenceHandleAs<MutexObject>(mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Release();
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Event, name, true, sizeof(EventState),
        [manualReset, initialState](void *state) {
            auto *event = static_cast<EventState *>(state);
            new (&event->word) std::atomic<uint32_t>(initialState != FALSE ? 1u : 0u);
            event->manualReset = manualReset != FALSE ? 1u : 0u;
            new (&event->waiters) std::atomic<uint32_t>(0u);
        }};
    return kernel_detail::OpenObject<EventObject>(request);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Event, name, false, sizeof(EventState), {}};
    return kernel_detail::OpenObject<EventObject>(request);
}

BOOL SetEvent(HANDLE event) {
    auto object = ReferenceHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto object = ReferenceHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = ReferenceHandleAs<kernel_detail::Waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    switch (object->WaitAlone(kernel_detail::Deadline::After(milliseconds))) {
        case Acquire::Acquired:
            return WAIT_OBJECT_0;
        case Acquire::Abandoned:
            return WAIT_ABANDONED;
        case Acquire::NotReady:
            return WAIT_TIMEOUT;
        case Acquire::Failed:
            break;
    }
    return WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                             DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the wait, even if a handle is closed.
    std::vector<std::shared_ptr<kernel_detail::Waitable>> references;
    std::vector<kernel_detail::Waitable *> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = ReferenceHandleAs<kernel_detail::Waitable>(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(object.get());
        references.push_back(std::move(object));
    }
    kernel_detail::Deadline deadline = kernel_detail::Deadline::After(milliseconds);
    size_t index = 0;
    Acquire result = Acquire::Failed;
    if (waitAll != FALSE && count > 1) {
        result = kernel_detail::WaitOnAll(objects, deadline, &index);
    } else if (count == 1) {
        result = objects[0]->WaitAlone(deadline);
    } else {
        result = kernel_detail::WaitOn(objects, deadline, &index);
    }
    switch (result) {
    case Acquire::Acquired:
        return waitAll != FALSE ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + static_cast<DWORD>(index);
    case Acquire::Abandoned: return WAIT_ABANDONED_0 + static_cast<DWORD>(index);
    case Acquire::NotReady: return WAIT_TIMEOUT;
    case Acquire::Failed: break;
    }
    return WAIT_FAILED;
}

}  // namespace tovrek::platform::win32
