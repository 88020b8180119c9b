// Thread handles: ids, exit codes, waits.
#include <atomic>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// Checks a thread's handle while the thread runs and after it has ended. The worker stores its id
// here and blocks on the event, so the test can examine the running state before it sets the
// event, waits for the end and reads the exit code.
struct Work {
    HANDLE go;
    std::atomic<DWORD> seenId{0};
};

DWORD RunWork(LPVOID parameter) {
    auto *work = static_cast<Work *>(parameter);
    work->seenId = GetCurrentThreadId();
    // Holds the thread until the test sets the event, which makes STILL_ACTIVE and the time-out
    // certain instead of a race.
    WaitForSingleObject(work->go, INFINITE);
    return 42;
}

TEST(Threads, HandleIsSignalledAtExitWithTheExitCode) {
    Work work{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 64 * 1024, RunWork, &work, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(work.go);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    // The id is stored before the thread ends, so it is there once the wait has succeeded.
    EXPECT_EQ(work.seenId.load(), id);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    CloseHandle(work.go);
}

TEST(Threads, SuspendedCreationIsRefused) {
    Work work{nullptr};
    EXPECT_EQ(CreateThread(nullptr, 0, RunWork, &work, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

}  // namespace
}  // namespace tovrek::platform
