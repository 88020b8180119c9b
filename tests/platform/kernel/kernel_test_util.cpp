// Helpers of the kernel tests.
#include "tests/platform/kernel/kernel_test_util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/support/test_support.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace tovrek::test {

bool WaitUntilBlockedInFutex(const std::string &procTaskDir, int timeoutMilliseconds) {
    return tovrek::test::Eventually(
        [&] {
            // Opened anew on each poll. The kernel puts the number of the system call a task is
            // blocked in first; a running task shows a word instead, so reading a number fails and
            // polling goes on.
            std::ifstream in(procTaskDir + "/syscall");
            long number = -1;
            return in >> number && (number == SYS_futex || number == SYS_futex_waitv);
        },
        std::chrono::milliseconds(timeoutMilliseconds));
}

std::string ThreadTaskDir(pid_t threadId) {
    return "/proc/self/task/" + std::to_string(threadId);
}

// Its syscall file describes the main thread only.
std::string ProcessTaskDir(pid_t processId) {
    return "/proc/" + std::to_string(processId);
}

}  // namespace tovrek::test
