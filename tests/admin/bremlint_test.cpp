// bremlint run as a real process against a host stand-in (this test) that creates the tray
// mapping and the start event, for the versions and identities the program distinguishes.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::admin {
namespace {

using tovrek::test::ChildProcess;

constexpr DWORD kTrayBytes = 136;

// Starts bremlint with standard error joined to standard output, so the test sees its message
// boxes. With "new-session" it first moves into a logon session of its own where the kernel
// allows it (root with audit support), so that the session id it reports is distinguishable
// from 0. The first output line is the session the program starts in.
TOVREK_CHILD(RunBremlint) {
    // An ordinary user with no group of its own: what the token shows is the real identity.
    if (!args.empty() && args[0] == "as-nobody" &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return 126;
    }
    if (!args.empty() && args[0] == "new-session") {
        int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t n = ::write(fd, "0", 1);
            ::close(fd);
        }
    }
    std::printf("session %u\n", platform::CurrentLogonSession());
    std::fflush(stdout);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::string program = TOVREK_BREMLINT_PATH;
    char *argv[] = {program.data(), nullptr};
    ::execv(argv[0], argv);
    return 127;
}

struct RunResult {
    unsigned startSession = 0;
    std::string messages;
    int exitCode = -1;
};

RunResult RunBremlint(bool newSession, const char *mode = nullptr) {
    std::vector<std::string> args;
    if (mode != nullptr) {
        args.emplace_back(mode);
    } else if (newSession) {
        args.emplace_back("new-session");
    }
    ChildProcess child = ChildProcess::Start("RunBremlint", args);
    RunResult result;
    std::string line;
    if (child.ReadOutputLine(&line)) {
        std::sscanf(line.c_str(), "session %u", &result.startSession);
    }
    result.messages = child.ReadAllOutput();
    result.exitCode = child.Wait();
    return result;
}

int CountOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The host's side: the mapping and the start event, made before the program starts.
class HostStandIn {
public:
    HostStandIn(const std::string &mappingName, const std::string &eventName, bool withEvent) {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kTrayBytes,
                                     mappingName.c_str());
        view = static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        // Recognisable bytes everywhere, so that anything the program must not touch shows.
        for (DWORD i = 0; i < kTrayBytes; ++i) {
            view[i] = static_cast<uint8_t>(0xA0 + i);
        }
        if (withEvent) {
            event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        }
    }
    ~HostStandIn() {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    uint32_t Word(size_t offset) const {
        uint32_t value;
        std::memcpy(&value, view + offset, sizeof value);
        return value;
    }
    bool HostFieldsUntouched() const {
        for (DWORD i = 12; i < kTrayBytes; ++i) {
            if (view[i] != static_cast<uint8_t>(0xA0 + i)) {
                return false;
            }
        }
        return true;
    }
    bool Signalled() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    HANDLE mapping = nullptr;
    HANDLE event = nullptr;
    uint8_t *view = nullptr;
};

class Bremlint : public tovrek::test::IsolatedTest {
protected:
    void TearDown() override {
        for (const char *name : {"TOVREK_WINDOWS_VERSION", "TOVREK_TEST_TOKEN_FAIL",
                                 "TOVREK_TEST_ADMIN_DENY_ONLY", "TOVREK_TEST_ADMINISTRATOR"}) {
            ::unsetenv(name);
        }
        IsolatedTest::TearDown();
    }
};

struct SignalCase {
    const char *label;
    const char *version;  // TOVREK_WINDOWS_VERSION; null: unset
    std::vector<std::pair<const char *, const char *>> hooks;
    const char *mappingName;
    const char *eventName;
    bool reportsSession;  // sessionId is the program's session (else 0)
    uint32_t isAdministrator;
    uint32_t notAdministrator;
    const char *failure;  // the failure message the program shows, or null
    int failureCount;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.label; }

class SignalsTheHost : public Bremlint, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalsTheHost, WithTheRecordOfItsVersionAndUser) {
    const SignalCase &c = GetParam();
    if (c.version != nullptr) {
        ::setenv("TOVREK_WINDOWS_VERSION", c.version, 1);
    }
    for (const auto &[name, value] : c.hooks) {
        ::setenv(name, value, 1);
    }
    HostStandIn host(c.mappingName, c.eventName, true);
    ASSERT_NE(host.view, nullptr);
    ASSERT_NE(host.event, nullptr);

    // Only global names reach a program in another logon session.
    bool newSession = std::string(c.mappingName).rfind("Global\\", 0) == 0;
    RunResult run = RunBremlint(newSession);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(host.Signalled());
    EXPECT_EQ(host.Word(0), c.reportsSession ? run.startSession : 0u);
    EXPECT_EQ(host.Word(4), c.isAdministrator);
    EXPECT_EQ(host.Word(8), c.notAdministrator);
    EXPECT_TRUE(host.HostFieldsUntouched());
    if (c.failure == nullptr) {
        EXPECT_EQ(run.messages, "");
    } else {
        EXPECT_EQ(CountOf(run.messages, std::string("[bremlint] ") + c.failure + "\n"),
                  c.failureCount)
            << run.messages;
    }
}

using Hooks = std::vector<std::pair<const char *, const char *>>;

INSTANTIATE_TEST_SUITE_P(
    Versions, SignalsTheHost,
    ::testing::Values(
        SignalCase{"XpAdministrator", "2.5.1", Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 1, 0, nullptr,
                   0},
        SignalCase{"XpUser", "2.5.1", Hooks{{"TOVREK_TEST_ADMINISTRATOR", "0"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 0, 1, nullptr,
                   0},
        SignalCase{"XpDenyOnlyAdministrators", "2.5.1",
                   Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"}, {"TOVREK_TEST_ADMIN_DENY_ONLY", "1"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 0, 1, nullptr,
                   0},
        SignalCase{"Server2003", "2.5.2", Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 1, 0, nullptr,
                   0},
        // The 9x family has neither sessions nor Administrators: fixed answers, plain names.
        SignalCase{"Win98", "1.4.10", Hooks{{"TOVREK_TEST_ADMINISTRATOR", "0"}}, "KORVABufferTray",
                   "KORVAStartAdminEvent", false, 1, 0, nullptr, 0},
        // NT 4: a plain mapping, but the event carries the prefix.
        SignalCase{"Nt4", "2.4.0", Hooks{{"TOVREK_TEST_ADMINISTRATOR", "0"}}, "KORVABufferTray",
                   "Global\\KORVAStartAdminEvent", true, 0, 1, nullptr, 0},
        // A version newer than the table (Linux unless told otherwise) keeps the names of
        // code 0 but has sessions and Administrators: the user is checked, not assumed.
        SignalCase{"UnknownVersionUser", nullptr, Hooks{{"TOVREK_TEST_ADMINISTRATOR", "0"}},
                   "KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 0, 1, nullptr, 0},
        SignalCase{"UnknownVersionAdministrator", "2.6.1",
                   Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"}}, "KORVABufferTray",
                   "Global\\KORVAStartAdminEvent", true, 1, 0, nullptr, 0},
        SignalCase{"UnknownVersionDenyOnly", nullptr,
                   Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"}, {"TOVREK_TEST_ADMIN_DENY_ONLY", "1"}},
                   "KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 0, 1, nullptr, 0},
        // The session query and both administrator checks each report the failure.
        SignalCase{"XpTokenRefused", "2.5.1",
                   Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"},
                         {"TOVREK_TEST_TOKEN_FAIL", "OpenProcessToken:5"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", false, 0, 1,
                   "OpenProcessToken failed: Access was refused.", 3},
        SignalCase{"XpSidFails", "2.5.1",
                   Hooks{{"TOVREK_TEST_ADMINISTRATOR", "1"},
                         {"TOVREK_TEST_TOKEN_FAIL", "AllocateAndInitializeSid:0xDEAD"}},
                   "Global\\KORVABufferTray", "Global\\KORVAStartAdminEvent", true, 0, 1,
                   "AllocateAndInitializeSid failed: 0x0000DEAD", 2}),
    [](const ::testing::TestParamInfo<SignalCase> &testCase) { return testCase.param.label; });

// No hooks and no chosen version: the answer comes from the real identity of the process.
// root is an administrator; "nobody" with no groups is not.
TEST_F(Bremlint, DefaultVersionReportsTheRealUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as an unprivileged user";
    }
    struct Case {
        const char *mode;  // how the child runs the program
        uint32_t isAdministrator;
        uint32_t notAdministrator;
    };
    ASSERT_EQ(::chmod(platformDir.c_str(), 0711), 0);
    const std::string rootPlatform = platformDir;
    const std::string nobodyPlatform = platformDir + "/nobody";
    ASSERT_EQ(::mkdir(nobodyPlatform.c_str(), 0700), 0);
    ASSERT_EQ(::chown(nobodyPlatform.c_str(), 65534, 65534), 0);
    for (const Case &c : {Case{nullptr, 1, 0}, Case{"as-nobody", 0, 1}}) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "root");
        // The host and the program that asks it belong to one user: nobody's host stand-in is
        // made with nobody's effective ids, in nobody's own platform directory.
        const bool asNobody = c.mode != nullptr;
        ::setenv("TOVREK_PLATFORM_DIR", (asNobody ? nobodyPlatform : rootPlatform).c_str(), 1);
        ASSERT_TRUE(!asNobody || (::setegid(65534) == 0 && ::seteuid(65534) == 0));
        auto host =
            std::make_unique<HostStandIn>("KORVABufferTray", "Global\\KORVAStartAdminEvent", true);
        ASSERT_TRUE(!asNobody || (::seteuid(0) == 0 && ::setegid(0) == 0));
        ASSERT_NE(host->view, nullptr);
        ASSERT_NE(host->event, nullptr);
        ASSERT_EQ(SetKernelObjectSharedAccess(host->mapping), ERROR_SUCCESS);
        ASSERT_EQ(SetKernelObjectSharedAccess(host->event), ERROR_SUCCESS);

        RunResult run = RunBremlint(false, c.mode);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.messages, "");
        EXPECT_TRUE(host->Signalled());
        EXPECT_EQ(host->Word(0), run.startSession);
        EXPECT_EQ(host->Word(4), c.isAdministrator);
        EXPECT_EQ(host->Word(8), c.notAdministrator);
        EXPECT_TRUE(host->HostFieldsUntouched());
        host.reset();
    }
    ::setenv("TOVREK_PLATFORM_DIR", rootPlatform.c_str(), 1);

    // Another user's program never reaches the objects of root's host: its namespace is root's
    // alone, whatever modes the objects themselves have.
    HostStandIn rootHost("KORVABufferTray", "Global\\KORVAStartAdminEvent", true);
    ASSERT_EQ(SetKernelObjectSharedAccess(rootHost.mapping), ERROR_SUCCESS);
    ASSERT_EQ(SetKernelObjectSharedAccess(rootHost.event), ERROR_SUCCESS);
    RunResult refused = RunBremlint(false, "as-nobody");
    EXPECT_FALSE(rootHost.Signalled()) << refused.messages;
    EXPECT_EQ(rootHost.Word(4), 0xA7A6A5A4u) << refused.messages;
}

// "--version" is for people checking an installation; every other invocation is the normal
// run, which shows nothing and exits 0 (here without a host: nothing to signal).
TEST_F(Bremlint, VersionIsTheOnlyArgumentItAnswers) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const Case cases[] = {
        {{"--version"},
         std::string("bremlint ") + TOVREK_VERSION + " (" + TOVREK_BUILD_TYPE + " build)\n"},
        {{}, ""},
        {{"--help"}, ""},
        {{"--version", "extra"}, ""},
        {{"-V"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{TOVREK_BREMLINT_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no arguments");
        ChildProcess child = ChildProcess::StartProgram(argv);
        EXPECT_EQ(child.ReadAllOutput(), c.output);
        EXPECT_EQ(child.Wait(), 0);
    }
}

TEST_F(Bremlint, HostNotRunningLeavesTheRecordAndShowsNothing) {
    ::setenv("TOVREK_WINDOWS_VERSION", "2.5.1", 1);
    // The host's mapping exists but its event does not.
    {
        HostStandIn host("Global\\KORVABufferTray", "", false);
        RunResult run = RunBremlint(false);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.messages, "");
        EXPECT_EQ(host.Word(0), 0xA3A2A1A0u);
        EXPECT_EQ(host.Word(4), 0xA7A6A5A4u);
        EXPECT_EQ(host.Word(8), 0xABAAA9A8u);
        EXPECT_TRUE(host.HostFieldsUntouched());
    }
    // Nothing of the host exists: the mapping the program created goes away with it.
    size_t before = OpenKernelHandleCount();
    RunResult run = RunBremlint(false);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.messages, "");
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\KORVABufferTray"), nullptr);
    EXPECT_EQ(OpenKernelHandleCount(), before);
}

}  // namespace
}  // namespace tovrek::admin
