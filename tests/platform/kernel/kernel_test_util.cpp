// Helpers of the kernel tests.
#include "tests/platform/kernel/kernel_test_util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace tovrek::testing {

bool WaitUntilBlockedInFutex(const std::string &procTaskDir, int timeoutMilliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(procTaskDir + "/syscall");
        long number = -1;
        if (in >> number && (number == SYS_futex || number == SYS_futex_waitv)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string ThreadTaskDir(pid_t threadId) {
    return "/proc/self/task/" + std::to_string(threadId);
}

std::string ProcessTaskDir(pid_t processId) { return "/proc/" + std::to_string(processId); }

}  // namespace tovrek::testing
