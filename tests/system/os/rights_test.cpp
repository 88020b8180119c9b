// The identity checks, their failure messages and the securing of shared objects.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "system/os_version.h"
#include "tests/support/test_support.h"

namespace tovrek::system {
namespace {

// Checks the answers about the process's identity, the message boxes shown when a system call
// fails, and the access given to shared objects. The fixture collects each message box instead of
// showing it, and the tests install identity hooks that change what the token says or make a named
// call fail. What the hooks cannot show is tested with real processes and files: a child drops its
// privileges, and file modes are read under the test's platform directory.
class Rights : public tovrek::test::IsolatedTest {
protected:
    // The platform directory is set up first. The responder answers IDOK at once, so no box waits
    // for a user.
    void SetUp() override {
        IsolatedTest::SetUp();
        platform::SetMessageBoxResponder([this](const platform::MessageBoxRequest &request) {
            boxes.push_back(request);
            return IDOK;
        });
    }
    // The responder holds a pointer to this fixture, so it must be removed before the fixture is
    // destroyed. The hooks are reset as well, so that they do not reach the next test.
    void TearDown() override {
        platform::SetIdentityTestHooks({});
        platform::SetMessageBoxResponder(nullptr);
        IsolatedTest::TearDown();
    }
    // Starts from default hooks, so a call made to fail here is not combined with settings of an
    // earlier SetIdentityTestHooks.
    void Hook(const char *failingCall, DWORD error) {
        platform::IdentityTestHooks hooks;
        hooks.failingCall = failingCall;
        hooks.failingError = error;
        platform::SetIdentityTestHooks(hooks);
    }
    // The requests in the order they were shown; empty means that no check reported a failure.
    std::vector<platform::MessageBoxRequest> boxes;
};

TEST_F(Rights, ChecksFollowTheToken) {
    platform::IdentityTestHooks hooks;
    hooks.poseAsLocalSystem = true;
    platform::SetIdentityTestHooks(hooks);
    EXPECT_TRUE(IsLocalSystem());
    // Posing as the local system account must be enough to count as an administrator.
    EXPECT_TRUE(IsAdministrator());

    // Clears the pose first; otherwise the account, not forceAdministrator, could be what makes
    // the next check true.
    hooks = {};
    hooks.forceAdministrator = 1;
    platform::SetIdentityTestHooks(hooks);
    EXPECT_TRUE(IsAdministrator());
    hooks.forceAdministrator = 0;
    platform::SetIdentityTestHooks(hooks);
    EXPECT_FALSE(IsAdministrator());
    // The Administrators group only as deny-only does not make an administrator.
    hooks.forceAdministrator = 1;
    hooks.administratorsDenyOnly = true;
    platform::SetIdentityTestHooks(hooks);
    EXPECT_FALSE(IsAdministrator());

    EXPECT_EQ(GetSessionId(), platform::CurrentLogonSession());
    EXPECT_TRUE(boxes.empty());
}

// Drops to the unprivileged "nobody" ids and prints what the checks answer.
TOVREK_CHILD(ChecksAsNobody) {
    // The user id goes last: once it is dropped, the process may no longer change its groups. Exit
    // code 2 tells a failed drop from a wrong answer.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return 2;
    }
    std::printf("local %d admin %d\n", IsLocalSystem() ? 1 : 0, IsAdministrator() ? 1 : 0);
    return 0;
}

TEST_F(Rights, RootIsTheLocalSystemAccountOthersAreNot) {
    // Without root only the negative answer can be checked, since dropping to another user needs
    // privileges.
    if (::geteuid() != 0) {
        EXPECT_FALSE(IsLocalSystem());
        return;
    }
    EXPECT_TRUE(IsLocalSystem());
    EXPECT_TRUE(IsAdministrator());
    // The drop cannot be undone, so it happens in a child and the test process stays root for the
    // tests after it.
    tovrek::test::ChildProcess child = tovrek::test::ChildProcess::Start("ChecksAsNobody");
    std::string line;
    // A child that could not drop its ids prints nothing, so this read meets end of output and
    // stops the test here.
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "local 0 admin 0");
    EXPECT_EQ(child.Wait(), 0);
}

// One system call made to fail inside one check. The failure value is false for the two account
// checks and 0 for GetSessionId, so the row carries its own test for it.
struct FailureCase {
    const char *label;
    const char *failingCall;
    DWORD error;
    std::function<bool()> check;  // true when the check answered its failure value
    const char *message;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.label; }

// Rights already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FailingCall : public Rights, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingCall, ShowsTheFailureAndAnswersFalse) {
    const FailureCase &c = GetParam();
    Hook(c.failingCall, c.error);
    EXPECT_TRUE(c.check());
    // Exactly one box: the failure must be neither silent nor reported twice. The assertion also
    // guards the indexing below.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.message);
    // The low four bits of the type select the buttons; the icon bits are left out of the
    // comparison.
    EXPECT_EQ(boxes[0].type & 0xF, MB_OK);
}

// IsLocalSystem and IsAdministrator each fail at opening the token, reading it and building the
// SID; GetSessionId has only the first two steps. The text after "failed: " is the system's
// message, or the code as eight hex digits when there is none, so 0xDEAD shows as 0x0000DEAD.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCall,
    ::testing::Values(
        FailureCase{"OpenTokenLocalSystem", "OpenProcessToken", ERROR_ACCESS_DENIED,
                    [] { return !IsLocalSystem(); },
                    "OpenProcessToken failed: Access was refused."},
        FailureCase{"ReadUser", "GetTokenInformation", 0xDEAD, [] { return !IsLocalSystem(); },
                    "GetTokenInformation failed: 0x0000DEAD"},
        FailureCase{"BuildSystemSid", "AllocateAndInitializeSid", ERROR_NOT_ENOUGH_MEMORY,
                    [] { return !IsLocalSystem(); },
                    "AllocateAndInitializeSid failed: Not enough memory is left to carry out the "
                    "request."},
        FailureCase{"OpenTokenAdministrator", "OpenProcessToken", ERROR_ACCESS_DENIED,
                    [] { return !IsAdministrator(); },
                    "OpenProcessToken failed: Access was refused."},
        FailureCase{"ReadGroups", "GetTokenInformation", ERROR_INVALID_HANDLE,
                    [] { return !IsAdministrator(); },
                    "GetTokenInformation failed: The handle is not a valid one."},
        FailureCase{"BuildAdministratorsSid", "AllocateAndInitializeSid", 0xC0000001,
                    [] { return !IsAdministrator(); },
                    "AllocateAndInitializeSid failed: 0xC0000001"},
        FailureCase{"OpenTokenSession", "OpenProcessToken", ERROR_ACCESS_DENIED,
                    [] { return GetSessionId() == 0; },
                    "OpenProcessToken failed: Access was refused."},
        FailureCase{"ReadSession", "GetTokenInformation", ERROR_INVALID_SID,
                    [] { return GetSessionId() == 0; },
                    "GetTokenInformation failed: The security ID is malformed."}),
    [](const ::testing::TestParamInfo<FailureCase> &testCase) { return testCase.param.label; });

// The checks run once normally and once with the read failing after the token was opened, the path
// where an early return could skip closing it. The count is compared with its starting value
// because other handles may be open.
TEST_F(Rights, ChecksLeaveNoHandleOpen) {
    size_t before = OpenKernelHandleCount();
    IsLocalSystem();
    IsAdministrator();
    GetSessionId();
    Hook("GetTokenInformation", ERROR_ACCESS_DENIED);
    IsLocalSystem();
    IsAdministrator();
    GetSessionId();
    EXPECT_EQ(OpenKernelHandleCount(), before);
}

TEST_F(Rights, SecondMessageFormShowsTheSystemTextAsInformation) {
    ShowSystemErrorMessage(kMutexErrorCaption, ERROR_ACCESS_DENIED);
    // ShowLastErrorMessage gets no code as an argument, so the last error is set directly before
    // the call.
    SetLastError(ERROR_INVALID_NAME);
    ShowLastErrorMessage(kSecureErrorCaption);
    ShowSystemErrorMessage(kSecureErrorCaption, 0xBEEF);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, "Mutex Error");
    EXPECT_EQ(boxes[0].text, platform::SystemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(boxes[1].caption, "Secure Error");
    EXPECT_EQ(boxes[1].text, platform::SystemErrorText(ERROR_INVALID_NAME));
    // A code without text still names the error instead of showing nothing.
    EXPECT_EQ(boxes[2].text, "System error 0x0000BEEF");
}

// Backing files anyone may read and write, anywhere under the platform directory.
int WorldWritableFiles(const std::string &root) {
    int count = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        // The mode must be exactly 0666: files with 0660 or 0777 are not counted. A file that stat
        // cannot read is passed over.
        struct stat st {};
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0 &&
            (st.st_mode & 0777) == 0666) {
            ++count;
        }
    }
    return count;
}

TEST_F(Rights, SharedObjectsAreOpenedUpOnlyOnTheNtFamily) {
    struct Case {
        OsVersion version;
        bool opensUp;
    };
    int index = 0;
    // Windows XP and NT 4 open the object up; Windows 98 and the unknown version 2.10.0 leave it
    // alone.
    for (const Case &c : {Case{OsVersion(2, 5, 1), true}, Case{OsVersion(2, 4, 0), true},
                          Case{OsVersion(1, 4, 10), false}, Case{OsVersion(2, 10, 0), false}}) {
        // A new name for each case gives a new object, so an earlier case cannot already have
        // opened its file up.
        std::string name = "Global\\SecureCase" + std::to_string(index++);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        int before = WorldWritableFiles(platformDir);
        // The call must succeed in all four cases, also where it leaves the access unchanged.
        EXPECT_TRUE(SecureSharedObject(c.version, mutex)) << c.version.code;
        // The count is compared with the one taken just before, so world-writable files already
        // there do not affect the result.
        EXPECT_EQ(WorldWritableFiles(platformDir) > before, c.opensUp) << c.version.code;
        CloseHandle(mutex);
    }
    // A failure is reported to the caller on the NT family.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7777));
    EXPECT_FALSE(SecureSharedObject(OsVersion(2, 5, 1), bogus));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace tovrek::system
