// Helpers of the kernel tests: telling when a thread or process sleeps in a wait.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovrek::test {

// True once the task (a thread id of this process, or a process id) is blocked in a futex
// wait, which is where every wait of the layer sleeps; false after the timeout.
bool WaitUntilBlockedInFutex(const std::string &procTaskDir, int timeoutMilliseconds = 30000);
std::string ThreadTaskDir(pid_t threadId);
std::string ProcessTaskDir(pid_t processId);

}  // namespace tovrek::test
