// Events and the wait functions.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "tests/platform/kernel/kernel_test_util.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ThreadTaskDir;
using tovrek::test::WaitUntilBlockedInFutex;

// Waits up to 60 s for the manual-reset event "Global\\Frame"; exit code 0 when it was set.
TOVREK_CHILD(WaitForFrame) {
    // Opens by name and never creates, so the parent must have created the event before it starts
    // this child. Exit code 2 separates a missing event from a wait that ran out.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Frame");
    if (event == nullptr) {
        return 2;
    }
    return WaitForSingleObject(event, 60000) == WAIT_OBJECT_0 ? 0 : 1;
}

// Plays the other side of a ping-pong: waits for "Global\\Ping" and answers on "Global\\Pong",
// args[0] times. Exit code 1 when a wait ran out (a lost wake).
TOVREK_CHILD(Pong) {
    HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Ping");
    HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Pong");
    if (ping == nullptr || pong == nullptr) {
        return 2;
    }
    // The count must equal the parent's number of rounds; with one more, this side would wait for
    // a ping that never comes.
    for (int i = std::stoi(args.at(0)); i > 0; --i) {
        if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) {
            return 1;
        }
        SetEvent(pong);
    }
    return 0;
}

// The kernel's thread id, not the pthread handle, because that is what names a thread's task
// directory.
pid_t ThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class Events : public tovrek::test::IsolatedTest {};

TEST_F(Events, SettingAManualResetEventWakesAWaiterInAnotherProcess) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\Frame");
    ASSERT_NE(event, nullptr);
    ChildProcess waiter = ChildProcess::Start("WaitForFrame");
    // Setting the event only once the child sleeps makes this a test of the wake across processes;
    // earlier, the child could find the event already set and never sleep.
    ASSERT_TRUE(WaitUntilBlockedInFutex(tovrek::test::ProcessTaskDir(waiter.Pid())));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "manual reset stays set";
    // This child starts after the set, so it succeeds only because the first waiter did not use up
    // the event.
    EXPECT_EQ(ChildProcess::Start("WaitForFrame").Wait(), 0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(Events, AnAutoResetEventReleasesExactlyOneWaiterPerSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\Auto");
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 3;
    std::atomic<int> released{0};
    // The elements start at 0, which the loop below reads as "not started yet". The size is fixed
    // up front because atomics cannot be moved.
    std::vector<std::atomic<pid_t>> ids(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The index is captured by value, since the loop changes it while the threads start.
        waiters.emplace_back([&, i] {
            ids[i] = ThreadId();
            if (WaitForSingleObject(event, 60000) == WAIT_OBJECT_0) {
                released.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < kWaiters; ++i) {
        while (ids[i].load() == 0) {
            std::this_thread::yield();
        }
        // All three threads must be asleep before the first set; otherwise a late one could take a
        // set without being woken.
        ASSERT_TRUE(WaitUntilBlockedInFutex(ThreadTaskDir(ids[i].load())));
    }
    // After round n exactly n threads may have been released: fewer means a lost wake, more means
    // one set released several.
    for (int round = 1; round <= kWaiters; ++round) {
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(tovrek::test::Eventually([&] { return released.load() >= round; }));
        // Give a wrongly woken second waiter the chance to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(released.load(), round);
    }
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "every set was consumed";
    // With nobody waiting, a set is kept until the next wait takes it, and only that one wait.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "taking it reset it";
    CloseHandle(event);
}

// A set wakes only when somebody sleeps on the event; each side goes to sleep right after its
// own set, so a set that missed a waiter counting itself would stall the exchange.
TEST_F(Events, PingPongBetweenProcessesLosesNoWake) {
    constexpr int kRounds = 3000;
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Global\\Ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Global\\Pong");
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    ChildProcess other = ChildProcess::Start("Pong", {std::to_string(kRounds)});
    int answered = 0;
    // Stops at the first pong that fails to arrive in time, so the count shows the round in which
    // a wake was lost.
    for (; answered < kRounds; ++answered) {
        ASSERT_TRUE(SetEvent(ping));
        if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
            break;
        }
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(other.Wait(), 0);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST_F(Events, SetThenResetStillReleasesWaitersOfAManualResetEvent) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<pid_t> id{0};
    // A plain variable is enough: it is read only after join, which orders the thread's write
    // before the read.
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        id = ThreadId();
        result = WaitForSingleObject(event, 60000);
    });
    while (id.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(WaitUntilBlockedInFutex(ThreadTaskDir(id.load())));
    // The waiter may not run until the event is already reset. It must be released all the same,
    // so it cannot rely on finding the event still set when it wakes.
    SetEvent(event);
    ResetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(Events, TimedWaitsTimeOut) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    std::thread holder([&] { WaitForSingleObject(mutex, INFINITE); });
    holder.join();  // the mutex is now abandoned by an ended thread; take it, keep it here
    // WAIT_ABANDONED still hands over ownership, so this thread now holds the mutex until the
    // ReleaseMutex below.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    for (DWORD timeout : {DWORD{0}, DWORD{30}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(event, timeout), WAIT_TIMEOUT);
        HANDLE both[] = {event, event};
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, timeout), WAIT_TIMEOUT);
        // Two waits ran one after the other, so at least twice the timeout must have passed: 60 ms
        // for 30, and nothing for 0.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * timeout));
    }
    DWORD otherThread = 0;
    // Needs a thread of its own because the owner of a mutex may take it again, so the same wait
    // on the main thread would succeed at once.
    std::thread other([&] {
        HANDLE pair[] = {mutex, event};
        otherThread = WaitForMultipleObjects(2, pair, FALSE, 30);
    });
    other.join();
    EXPECT_EQ(otherThread, WAIT_TIMEOUT) << "a mutex owned elsewhere does not satisfy the wait";
    ReleaseMutex(mutex);
    CloseHandle(event);
    CloseHandle(mutex);
}

TEST_F(Events, WaitForMultipleObjectsAnyAndAll) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE events[] = {first, second};

    // Any: the lowest signalled index wins, also when woken from sleep.
    std::atomic<pid_t> id{0};
    DWORD woken = WAIT_FAILED;
    std::thread waiter([&] {
        id = ThreadId();
        woken = WaitForMultipleObjects(2, events, FALSE, 60000);
    });
    while (id.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(WaitUntilBlockedInFutex(ThreadTaskDir(id.load())));
    SetEvent(second);
    waiter.join();
    // Only the event at index 1 was set, and the result is WAIT_OBJECT_0 plus the index.
    EXPECT_EQ(woken, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "the auto-reset event was taken";
    SetEvent(first);
    SetEvent(second);
    // Both events are set and index 0 wins. The auto-reset event at index 1 must stay set, because
    // the next wait counts on it.
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_OBJECT_0);
    HANDLE withMutex[] = {second, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, withMutex, FALSE, 0), WAIT_OBJECT_0);
    // The wait before consumed the auto-reset event, so the free mutex at index 1 now satisfies
    // this one and belongs to this thread.
    EXPECT_EQ(WaitForMultipleObjects(2, withMutex, FALSE, 0), WAIT_OBJECT_0 + 1);
    ReleaseMutex(mutex);

    // All: nothing is taken unless everything can be.
    ResetEvent(first);
    SetEvent(second);
    HANDLE all[] = {mutex, second, first};
    // The mutex is free and the second event is set, but the first is not, so the wait must time
    // out without taking either of the others.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "a failed wait for all kept the mutex";
    std::thread setter([&] {
        Sleep(10);
        SetEvent(first);
    });
    // Succeeds only if the second event survived the failed wait above, since nothing sets it
    // again. Once it succeeds, the mutex is owned and the auto-reset event is used up, as the next
    // checks show.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 60000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);

    // The first event is still set, yet one unknown handle makes the whole wait fail instead of
    // being skipped.
    HANDLE bad[] = {first, reinterpret_cast<HANDLE>(0x4444)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A valid handle of the wrong kind, unlike the unknown and null handles above.
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, nullptr);
    EXPECT_EQ(WaitForSingleObject(mapping, 0), WAIT_FAILED) << "a mapping is not waitable";
    for (HANDLE h : {first, second, mutex, mapping}) {
        CloseHandle(h);
    }
}

}  // namespace
}  // namespace tovrek::platform
