// Shared test fixtures: a private platform directory and install root per test, and child
// processes for what crosses processes.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tovrek::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "tovrek-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path; }

private:
    std::string path;
};

// Removes a directory tree; no error when it is missing.
void RemoveTree(const std::string &path);
// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);

// Every test that touches platform state derives from this: TOVREK_PLATFORM_DIR points at a
// fresh directory and installRoot is a fresh, existing directory inside it. Child processes
// inherit the environment, so they meet the same objects.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string platformDir;
    std::string installRoot;

private:
    TempDir *platformTree = nullptr;
};

// Entry point of a child process, defined with TOVREK_CHILD(name) in a test file.
using ChildMain = int (*)(const std::vector<std::string> &args);

struct ChildRegistrar {
    ChildRegistrar(const char *name, ChildMain main);
};

#define TOVREK_CHILD(name)                                                               \
    static int name##ChildMain(const std::vector<std::string> &args);                    \
    static ::tovrek::test::ChildRegistrar name##ChildRegistrar(#name, &name##ChildMain); \
    static int name##ChildMain([[maybe_unused]] const std::vector<std::string> &args)

// A child process running this same test binary in the named child mode.
class ChildProcess {
public:
    // Starts the child; the child's standard output is readable with ReadOutputLine.
    static ChildProcess Start(const std::string &name, const std::vector<std::string> &args = {});
    // Starts any program with arguments (argv[0] included), output captured the same way.
    static ChildProcess StartProgram(const std::vector<std::string> &argv);
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ~ChildProcess();  // kills and reaps a child still running

    // Exit code, 128 + signal when killed by one, or -1 when it is still running after the
    // timeout.
    int Wait(int timeoutMilliseconds = 30000);
    void Kill(int signal);
    pid_t Pid() const { return pid; }
    // Next line the child wrote to its standard output (without the newline); false on end of
    // output or timeout.
    bool ReadOutputLine(std::string *line, int timeoutMilliseconds = 30000);
    // All output until the child closes it.
    std::string ReadAllOutput(int timeoutMilliseconds = 30000);

private:
    ChildProcess() = default;
    pid_t pid = -1;
    int outputFd = -1;
    int exitStatus = -1;
    bool reaped = false;
    std::string pending;
};

// How a program run to its end ended, and everything it wrote to its standard output (where
// the child joined its standard error to it, that too).
struct ProgramResult {
    int code = -1;
    std::string output;
};

// Runs the named child mode of this binary to its end within the timeout.
ProgramResult RunChild(const std::string &name, const std::vector<std::string> &args,
                       int timeoutMilliseconds = 60000);

// Reads a running child's lines until one contains text, within the timeout; every line read
// is added to *seen.
bool WaitForLine(ChildProcess &child, const std::string &text, std::string *seen,
                 int timeoutMilliseconds = 60000);

// Polls condition every interval until it holds: true then, false once timeout has passed.
// What a test awaits normally takes milliseconds; the timeout only ends a failing test. A
// condition that costs something (runs a program, reads a log) asks less often.
bool Eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

// Path of a program built by this project (from the TOVREK_BUILD_DIR the tests are given).
std::string BuiltProgram(const std::string &relativePath);

// Replaces the calling child process with program, given args; answers 127 only when that
// fails. Children that run one of the project's programs end with it.
int ExecProgram(const std::string &program, const std::vector<std::string> &args);

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0), for a
// server a test starts; -1 when none could be had.
int FreeLoopbackPort();

// Kills every process whose command line names program and whose environment holds
// TOVREK_PLATFORM_DIR=platformDir, and waits until each has ended; answers how many there were.
// Servers that a test's programs start on demand outlive those programs.
int KillServersOfPlatform(const std::string &program, const std::string &platformDir);

}  // namespace tovrek::test
