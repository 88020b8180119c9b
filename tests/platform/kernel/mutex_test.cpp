// Named mutexes: recursive thread ownership, release rules, timed waits and abandonment.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "tests/platform/kernel/kernel_test_util.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// Takes the mutex, says "held" and sleeps until killed.
TOVREK_CHILD(HoldMutex) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Record");
    // Creation with FALSE takes no ownership; this wait does. "held" is printed only after it
    // succeeds, so the parent may rely on that line.
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
        return 2;
    }
    std::printf("held\n");
    // Output that does not go to a terminal is buffered; unflushed, the line would stay in this
    // process while it sleeps.
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

// Waits for the mutex without time-out and reports how it got it; then checks that the mutex
// works normally again (consistent) by releasing and taking it once more.
TOVREK_CHILD(WaitForMutex) {
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\Record");
    if (mutex == nullptr) {
        return 2;
    }
    // WAIT_ABANDONED grants ownership just as WAIT_OBJECT_0 does, so the release that follows is
    // due in both cases.
    DWORD first = WaitForSingleObject(mutex, INFINITE);
    // Stops at the first failure. The second wait must give plain WAIT_OBJECT_0, so abandonment
    // reported twice counts as broken; the last release leaves the mutex free for the parent's own
    // check.
    bool usable = ReleaseMutex(mutex) && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 &&
                  ReleaseMutex(mutex);
    std::printf("%s %s\n", first == WAIT_ABANDONED ? "abandoned" : std::to_string(first).c_str(),
                usable ? "usable" : "broken");
    return 0;
}

class Mutexes : public tovrek::test::IsolatedTest {};

TEST_F(Mutexes, OwnershipIsRecursivePerThreadAndOnlyTheOwnerReleases) {
    // TRUE makes the creating thread the owner at once. With the wait below it has taken the mutex
    // twice, so two releases succeed later and the third fails.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Global\\Owned");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner takes it again";

    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherReleaseError = 0;
    // Ownership goes by thread, not by process or handle: a second thread with its own handle can
    // neither take nor release the mutex.
    std::thread other([&] {
        HANDLE own = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\Owned");
        auto start = std::chrono::steady_clock::now();
        otherWait = WaitForSingleObject(own, 50);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        otherRelease = ReleaseMutex(own);
        // Read in this thread and before the next call, since the last error is kept per thread
        // and may be replaced.
        otherReleaseError = GetLastError();
        CloseHandle(own);
    });
    other.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherReleaseError, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex)) << "released more often than taken";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    DWORD freeWait = 0;
    std::thread taker([&] {
        // Succeeds only if the two releases freed the mutex completely. The thread releases it
        // before ending, as it would otherwise leave it abandoned.
        freeWait = WaitForSingleObject(mutex, 30000);
        ReleaseMutex(mutex);
    });
    taker.join();
    EXPECT_EQ(freeWait, WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST_F(Mutexes, AKilledHolderLeavesItAbandonedToTheWaiterInAnotherProcess) {
    HANDLE mine = CreateMutexA(nullptr, FALSE, "Global\\Record");
    ASSERT_NE(mine, nullptr);
    ChildProcess holder = ChildProcess::Start("HoldMutex");
    std::string line;
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "held");
    ChildProcess waiter = ChildProcess::Start("WaitForMutex");
    // The kill must find the waiter already asleep; if it came earlier, the waiter might just meet
    // an abandoned mutex, and waking a sleeper in another process would go untested.
    ASSERT_TRUE(tovrek::test::WaitUntilBlockedInFutex(tovrek::test::ProcessTaskDir(waiter.Pid())));
    // SIGKILL cannot be caught, so the holder gets no chance to release the mutex itself.
    holder.Kill(SIGKILL);
    ASSERT_TRUE(waiter.ReadOutputLine(&line));
    EXPECT_EQ(line, "abandoned usable");
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0) << "abandonment is reported once";
    ReleaseMutex(mine);
    CloseHandle(mine);
}

TEST_F(Mutexes, AThreadEndingWhileOwningAbandonsItEvenAfterClosingItsHandle) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Left");
    ASSERT_NE(mutex, nullptr);
    std::thread owner([] {
        // Two mutexes held at once, the first one's handle closed before the second is
        // released: the thread's list of held mutexes must stay intact.
        HANDLE first = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\Left");
        HANDLE second = CreateMutexA(nullptr, FALSE, "Global\\Other");
        EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        CloseHandle(first);
        EXPECT_TRUE(ReleaseMutex(second));
        CloseHandle(second);
    });
    owner.join();
    // Closing the handle did not release the mutex, so the thread's end abandoned it. The handle
    // held here kept the object alive, which is why the abandonment can still be reported.
    EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

}  // namespace
}  // namespace tovrek::platform
