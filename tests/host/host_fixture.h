// tovrek-host as the tests run it: the built program in a child process with its standard error
// joined to its standard output, and a test that installs it into its own install root. Included
// by one source file of a test program: it registers the child "Host".
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovrek::test {

inline std::string HostPath() {
    return BuiltProgram("host/tovrek-host/tovrek-host");
}

TOVREK_CHILD(Host) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    return ExecProgram(HostPath(), args);
}

class HostFixture : public IsolatedTest {
protected:
    using Result = ProgramResult;

    Result Host(const std::vector<std::string> &args, int timeoutMs = 60000) {
        return RunChild("Host", args, timeoutMs);
    }

    // 'install --root' the test's install root, with the web server off.
    void Install() {
        const Result result = Host({"install", "--root", installRoot});
        ASSERT_EQ(result.code, 0) << result.output;
        // Hosts of tests running side by side would all ask for the web server's port.
        const Result noWeb = Host({"comm", "set", "web.port=0"});
        ASSERT_EQ(noWeb.code, 0) << noWeb.output;
    }

    // 'comm set' of these assignments, which must be taken.
    void Comm(const std::vector<std::string> &assignments) {
        std::vector<std::string> args = {"comm", "set"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        const Result result = Host(args);
        ASSERT_EQ(result.code, 0) << result.output;
    }

    // 'run' with these flags, once it is ready for control; what it printed up to then in seen.
    ChildProcess StartRunningHost(const std::vector<std::string> &flags, std::string *seen) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        ChildProcess run = ChildProcess::Start("Host", args);
        EXPECT_TRUE(WaitForLine(run, "control from another shell", seen)) << *seen;
        return run;
    }
    ChildProcess StartRunningHost(std::string *seen) { return StartRunningHost({}, seen); }
};

}  // namespace tovrek::test
