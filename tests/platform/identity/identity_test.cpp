// The emulated version, the process token and its test hooks, SIDs, error texts, the computer
// name and message boxes.
#include <grp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// Holds the SID as text, not as a pointer, so an entry stays valid after the token buffer it was
// read from is reused.
struct GroupEntry {
    std::string sid;
    DWORD attributes;
};

// Checks the size protocol of one information class; answers the size it reported.
DWORD CheckSizeProtocol(HANDLE token, TOKEN_INFORMATION_CLASS infoClass) {
    DWORD needed = 0;
    // A null buffer of size 0 is the size query: the call fails, yet it stores the number of bytes
    // needed.
    EXPECT_FALSE(GetTokenInformation(token, infoClass, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The division rounds down and the extra element covers the rest: 4 bytes give one element (8
    // bytes), 44 bytes give six (48 bytes).
    std::vector<uint64_t> buffer(needed / 8 + 1);  // pointer-aligned, as a heap buffer is
    DWORD length = 0;
    // One byte too few must fail like the size query and report the same size again.
    EXPECT_FALSE(GetTokenInformation(token, infoClass, buffer.data(), needed - 1, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, needed);
    // Cleared so that the successful call has to store the length itself; the failed call above
    // left the right value here.
    length = 0;
    EXPECT_TRUE(GetTokenInformation(token, infoClass, buffer.data(), needed, &length));
    EXPECT_EQ(length, needed);
    return needed;
}

struct TokenView {
    std::string user;
    std::vector<GroupEntry> groups;
    DWORD session = 0;
};

// Reads user, groups and session through one stack buffer. Each query overwrites the one before,
// so SIDs are turned into strings before the next call. A user or group query that fails leaves
// its field empty, and the caller's checks then see the missing data.
TokenView ReadOwnToken() {
    TokenView view;
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The token structures contain pointers, so the bytes they are laid over need pointer
    // alignment.
    alignas(8) BYTE buffer[4096];
    DWORD length = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        view.user = SidToString(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
    }
    if (GetTokenInformation(token, TokenGroups, buffer, sizeof buffer, &length)) {
        auto *groups = reinterpret_cast<TOKEN_GROUPS *>(buffer);
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            view.groups.push_back(
                {SidToString(groups->Groups[i].Sid), groups->Groups[i].Attributes});
        }
    }
    GetTokenInformation(token, TokenSessionId, &view.session, sizeof view.session, &length);
    CloseHandle(token);
    return view;
}

// The result points into view.groups, so it is valid only while that view lives and its vector is
// unchanged. Null means that the token has no such group.
const GroupEntry *FindGroup(const TokenView &view, const std::string &sid) {
    for (const GroupEntry &group : view.groups) {
        if (group.sid == sid) {
            return &group;
        }
    }
    return nullptr;
}

constexpr char kAdministrators[] = "S-1-5-32-544";

// Drops to the unprivileged "nobody" ids and prints the token as this layer sees it.
TOVREK_CHILD(TokenAsNobody) {
    // The order matters: dropping the extra groups and changing the group id need privileges that
    // are gone once setuid has succeeded. Exit code 2 tells the parent that the drop itself
    // failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return 2;
    }
    TokenView view = ReadOwnToken();
    // One line per item, each ended by a newline. The parent searches for whole lines including
    // that newline, so an id that merely starts with the expected digits does not match.
    std::printf("user %s\n", view.user.c_str());
    for (const GroupEntry &group : view.groups) {
        std::printf("group %s %u\n", group.sid.c_str(), group.attributes);
    }
    return 0;
}

class Identity : public tovrek::test::IsolatedTest {
protected:
    // Hooks, responder and environment variables belong to the whole process and would reach the
    // next test run in it. They are reset here, before the base fixture's own teardown.
    void TearDown() override {
        SetIdentityTestHooks({});
        SetMessageBoxResponder(nullptr);
        for (const char *name : {"TOVREK_WINDOWS_VERSION", "TOVREK_TEST_TOKEN_FAIL",
                                 "TOVREK_TEST_ADMIN_DENY_ONLY", "TOVREK_TEST_LOCAL_SYSTEM",
                                 "TOVREK_TEST_ADMINISTRATOR"}) {
            ::unsetenv(name);
        }
        IsolatedTest::TearDown();
    }
};

struct VersionCase {
    const char *setting;  // null: unset
    DWORD platformId, major, minor;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The null check is
// needed because streaming a null char pointer is undefined.
void PrintTo(const VersionCase &c, std::ostream *out) {
    *out << (c.setting != nullptr ? c.setting : "(unset)");
}

// Adds the parameter through WithParamInterface because Identity already derives from the
// GoogleTest base class; TestWithParam would bring in a second one.
class ReportedVersion : public Identity, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ReportedVersion, FollowsTheSettingOrFallsBackToANewerVersion) {
    const VersionCase &c = GetParam();
    // The null case relies on the variable being unset already, which Identity::TearDown ensures
    // after each case.
    if (c.setting != nullptr) {
        ::setenv("TOVREK_WINDOWS_VERSION", c.setting, 1);
    }
    OSVERSIONINFOA info{};
    // The caller must fill in the size before the call; VersionInfoMustHaveItsSize covers a wrong
    // one.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, c.platformId);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.szCSDVersion[0], '\0');
}

// A setting is three numbers, platform id, major and minor: "1.4.10" gives 1, 4 and 10. Anything
// else falls back as a whole to 2, 10, 0, with no part of it kept: too few or too many parts, an
// empty part, a letter, a leading space, or a number beyond 32 bits such as 99999999999.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReportedVersion,
    ::testing::Values(VersionCase{"2.5.1", 2, 5, 1}, VersionCase{"1.4.10", 1, 4, 10},
                      VersionCase{"2.4.0", 2, 4, 0}, VersionCase{"0.3.11", 0, 3, 11},
                      VersionCase{nullptr, 2, 10, 0}, VersionCase{"", 2, 10, 0},
                      VersionCase{"2.5", 2, 10, 0}, VersionCase{"2.5.1.0", 2, 10, 0},
                      VersionCase{"2..1", 2, 10, 0}, VersionCase{"x.5.1", 2, 10, 0},
                      VersionCase{" 2.5.1", 2, 10, 0}, VersionCase{"2.5.99999999999", 2, 10, 0}));

TEST_F(Identity, VersionInfoMustHaveItsSize) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = 156;
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Identity, TokenQueriesReportTheNeededSizeAndTheTokenIsAKernelHandle) {
    // Compared as a difference, since the process may already hold other kernel handles.
    size_t before = OpenKernelHandleCount();
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(OpenKernelHandleCount(), before + 1);
    for (TOKEN_INFORMATION_CLASS infoClass : {TokenUser, TokenGroups, TokenSessionId}) {
        EXPECT_GT(CheckSizeProtocol(token, infoClass), 0u) << infoClass;
    }
    // Starts at 99 so that a query which succeeds without writing anything is not mistaken for
    // session 0.
    DWORD session = 99;
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length));
    EXPECT_EQ(session, CurrentLogonSession());
    // A session id is a single DWORD, hence 4 bytes.
    EXPECT_EQ(length, 4u);

    EXPECT_TRUE(CloseHandle(token));
    EXPECT_EQ(OpenKernelHandleCount(), before);
    // The variable still holds the old handle value; after CloseHandle that value must be refused,
    // not answered from a stale token.
    EXPECT_FALSE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // An arbitrary value that is not the current process handle. No token is opened for it.
    HANDLE other = reinterpret_cast<HANDLE>(static_cast<intptr_t>(1234));
    EXPECT_FALSE(OpenProcessToken(other, TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Identity, RootIsTheLocalSystemAccountAndAnAdministrator) {
    // The account is derived from the effective user id, so this mapping can only be seen when
    // running as root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TokenView view = ReadOwnToken();
    EXPECT_EQ(view.user, "S-1-5-18");
    const GroupEntry *admins = FindGroup(view, kAdministrators);
    ASSERT_NE(admins, nullptr);
    EXPECT_TRUE(admins->attributes & SE_GROUP_ENABLED);
    EXPECT_FALSE(admins->attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    // A Unix group appears as S-1-22-2- followed by its group id, here group 0.
    EXPECT_NE(FindGroup(view, "S-1-22-2-0"), nullptr);
}

TEST_F(Identity, OrdinaryUserMapsToUnixSidsWithoutAdministrators) {
    // A Unix user appears as S-1-22-1- followed by the user id, so user 1000 would be
    // S-1-22-1-1000.
    std::string expectedUser = "S-1-22-1-" + std::to_string(::geteuid());
    std::string output;
    // Root has to give up its ids to show this case. That happens in a child because it cannot be
    // undone, and the later tests would lose their privileges.
    if (::geteuid() == 0) {
        ChildProcess child = ChildProcess::Start("TokenAsNobody");
        output = child.ReadAllOutput();
        ASSERT_EQ(child.Wait(), 0);
        expectedUser = "S-1-22-1-65534";
        // 7 is mandatory (1), enabled by default (2) and enabled (4) together, the same bits as
        // kEnabledGroup.
        EXPECT_NE(output.find("group S-1-22-2-65534 7\n"), std::string::npos) << output;
        EXPECT_EQ(output.find(kAdministrators), std::string::npos) << output;
    } else {
        TokenView view = ReadOwnToken();
        // Builds the line the child would have printed, so that one check below serves both
        // branches.
        output = "user " + view.user + "\n";
    }
    EXPECT_NE(output.find("user " + expectedUser + "\n"), std::string::npos) << output;
}

// One hook setting and the token it must produce. A null user leaves the user SID unchecked,
// because it then depends on the account running the test.
struct HookCase {
    const char *name;
    IdentityTestHooks hooks;
    const char *user;       // expected user SID
    DWORD adminAttributes;  // 0: no Administrators entry
};

void PrintTo(const HookCase &c, std::ostream *out) { *out << c.name; }

class TokenHooks : public Identity, public ::testing::WithParamInterface<HookCase> {};

TEST_P(TokenHooks, ShapeTheToken) {
    const HookCase &c = GetParam();
    SetIdentityTestHooks(c.hooks);
    TokenView view = ReadOwnToken();
    if (c.user != nullptr) {
        EXPECT_EQ(view.user, c.user);
    }
    const GroupEntry *admins = FindGroup(view, kAdministrators);
    // 0 stands for an absent entry, not for an entry without attributes, so the two outcomes need
    // different checks.
    if (c.adminAttributes == 0) {
        EXPECT_EQ(admins, nullptr);
    } else {
        ASSERT_NE(admins, nullptr);
        EXPECT_EQ(admins->attributes, c.adminAttributes);
    }
}

// In the cases below, force 0 removes the Administrators entry and 1 adds it as an enabled group;
// -1 is passed where another hook decides.
IdentityTestHooks Hooks(bool denyOnly, bool localSystem, int force) {
    IdentityTestHooks hooks;
    hooks.administratorsDenyOnly = denyOnly;
    hooks.poseAsLocalSystem = localSystem;
    hooks.forceAdministrator = force;
    return hooks;
}

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// DenyOnlyBeatsForced sets two hooks that contradict each other and fixes which one wins: the
// entry is present, but only for denying. LocalSystem also brings an enabled Administrators entry
// without being forced to.
INSTANTIATE_TEST_SUITE_P(
    Hooks, TokenHooks,
    ::testing::Values(
        HookCase{"DenyOnly", Hooks(true, false, -1), nullptr, SE_GROUP_USE_FOR_DENY_ONLY},
        HookCase{"DenyOnlyBeatsForced", Hooks(true, false, 1), nullptr, SE_GROUP_USE_FOR_DENY_ONLY},
        HookCase{"LocalSystem", Hooks(false, true, -1), "S-1-5-18", kEnabledGroup},
        HookCase{"ForcedUser", Hooks(false, false, 0), nullptr, 0},
        HookCase{"ForcedAdministrator", Hooks(false, false, 1), nullptr, kEnabledGroup}),
    [](const ::testing::TestParamInfo<HookCase> &testCase) { return testCase.param.name; });

TEST_F(Identity, EnvironmentHooksReachTheProcessAndAddToInstalledOnes) {
    ::setenv("TOVREK_TEST_ADMIN_DENY_ONLY", "1", 1);
    // The temporary view lives until the end of the full expression, so the pointer into it is
    // still valid when the attributes are read.
    EXPECT_EQ(FindGroup(ReadOwnToken(), kAdministrators)->attributes, SE_GROUP_USE_FOR_DENY_ONLY);
    ::unsetenv("TOVREK_TEST_ADMIN_DENY_ONLY");
    ::setenv("TOVREK_TEST_ADMINISTRATOR", "0", 1);
    EXPECT_EQ(FindGroup(ReadOwnToken(), kAdministrators), nullptr);

    ::setenv("TOVREK_TEST_TOKEN_FAIL", "OpenProcessToken:0x5", 1);
    // The variable has the form call:error, and 0x5 is ERROR_ACCESS_DENIED. The named call fails
    // with exactly that code.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A failing call installed by the test replaces the environment's.
    IdentityTestHooks hooks;
    hooks.failingCall = "AllocateAndInitializeSid";
    hooks.failingError = ERROR_INVALID_SID;
    SetIdentityTestHooks(hooks);
    // The environment still names OpenProcessToken as failing here, so success shows that only the
    // installed failing call counts.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    PSID sid = nullptr;
    EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, 1, 18, 0, 0, 0, 0, 0, 0,
                                          0, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    CloseHandle(token);
}

TEST_F(Identity, FailingTokenReadHitsTheDataCallNotTheSizeQuery) {
    IdentityTestHooks hooks;
    hooks.failingCall = "GetTokenInformation";
    // Differs from ERROR_INSUFFICIENT_BUFFER, so the injected failure can be told from the
    // ordinary answer to the size query.
    hooks.failingError = 0xDEAD;
    SetIdentityTestHooks(hooks);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // The size query must behave normally even with the hook installed, since callers need its
    // result to reach the second call, where the injected error appears.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint64_t> buffer(needed / 8 + 1);
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
    EXPECT_EQ(GetLastError(), 0xDEADu);
    CloseHandle(token);
}

TEST_F(Identity, SidsCompareAndPrint) {
    PSID system = nullptr;
    PSID admins = nullptr;
    PSID adminsAgain = nullptr;
    // The second argument says how many of the eight numbers after it belong to the SID; the rest
    // are ignored. One number, 18, gives S-1-5-18, and two, 32 and 544, give S-1-5-32-544.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, 1,
                                         SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, 2,
                                         SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                         0, 0, 0, 0, 0, &admins));
    // Spells out the numbers behind the named constants above, so equality is checked between two
    // separate allocations with the same content.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, 2, 32, 544, 0, 0, 0, 0, 0,
                                         0, &adminsAgain));
    EXPECT_EQ(SidToString(system), "S-1-5-18");
    EXPECT_EQ(SidToString(admins), "S-1-5-32-544");
    EXPECT_TRUE(EqualSid(admins, adminsAgain));
    EXPECT_FALSE(EqualSid(admins, system));
    EXPECT_FALSE(EqualSid(admins, nullptr));
    FreeSid(system);
    FreeSid(admins);
    FreeSid(adminsAgain);

    PSID sid = nullptr;
    // A SID made by this call has 1 to 8 numbers; 0 and 9 lie just outside on either side.
    for (BYTE count : {0, 9}) {
        EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, count, 1, 2, 3, 4, 5,
                                              6, 7, 8, &sid));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(Identity, FormatMessageGivesTextsForCommonCodesOnly) {
    for (DWORD code : {2u, 3u, 5u, 6u, 8u, 32u, 87u, 122u, 183u, 1332u, 1337u}) {
        char text[256] = {};
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text,
                                      sizeof text, nullptr);
        EXPECT_GT(length, 0u) << code;
        // The returned length leaves out the terminating null.
        EXPECT_EQ(length, std::strlen(text)) << code;
        EXPECT_EQ(text, SystemErrorText(code));
    }
    char text[256] = "untouched";
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, text, sizeof text,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // The code has a text, but it does not fit in 4 bytes. The call must fail with nothing
    // returned instead of cutting the text short.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, text,
                             4, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the text argument is really the address of a pointer,
    // hence the cast. The function stores its own allocation there, and the caller must release it
    // with LocalFree, which returns null on success.
    LPSTR allocated = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, ERROR_ACCESS_DENIED,
                                  MakeLangId(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, length), SystemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(LocalFree(allocated), nullptr);
}

std::string UpperHostName() {
    char host[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // fills the space it was given.
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string name(host);
    for (char &c : name) {
        // toupper is undefined for negative values, and a plain char above 127 may be negative, so
        // it goes through unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

std::string ComputerName() {
    char name[MAX_PATH] = {};
    // Goes in as the capacity and comes back as the length of the name without its terminating
    // null.
    DWORD size = sizeof name;
    EXPECT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(size, std::strlen(name));
    return name;
}

// Two platform directories on one machine act as two computers through the variable; a value
// that could forge a field or a line of what carries the name is not taken.
TEST_F(Identity, ComputerNameFromTheEnvironmentOnlyWhenItIsAHostName) {
    struct NameCase {
        const char *value;
        bool taken;
    };
    // The longest length taken and the first one refused.
    const std::string longest(63, 'a');
    const std::string tooLong(64, 'a');
    // Letters, digits, dots and hyphens pass. An empty value, spaces, control characters, an
    // underscore and non-ASCII bytes do not, and the name then falls back to the host name. The
    // two long strings are declared outside the loop because the cases keep only pointers into
    // them.
    for (const NameCase &c :
         {NameCase{"remote-pc", true}, NameCase{"Lab.2", true}, NameCase{longest.c_str(), true},
          NameCase{"", false}, NameCase{tooLong.c_str(), false}, NameCase{"two words", false},
          NameCase{"line\nforged", false}, NameCase{"tab\t", false}, NameCase{"under_score", false},
          NameCase{"caf\xc3\xa9", false}}) {
        ASSERT_EQ(::setenv("TOVREK_COMPUTER_NAME", c.value, 1), 0);
        std::string expected = c.value;
        for (char &ch : expected) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(ComputerName(), c.taken ? expected : UpperHostName()) << c.value;
    }
    ::unsetenv("TOVREK_COMPUTER_NAME");
    EXPECT_EQ(ComputerName(), UpperHostName());
}

TEST_F(Identity, ComputerNameIsTheUpperCaseHostName) {
    ::unsetenv("TOVREK_COMPUTER_NAME");
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string expected(host);
    for (char &c : expected) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // One byte has no room for any name with its null. The failing call stores the size including
    // the null, the successful one the length without it: a host called "lab" gives 4, then 3.
    DWORD size = 1;
    char small[1];
    EXPECT_FALSE(GetComputerNameA(small, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, expected.size() + 1);
    std::vector<char> name(size);
    EXPECT_TRUE(GetComputerNameA(name.data(), &size));
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(std::string(name.data()), expected);
}

TEST_F(Identity, MessageBoxAsksTheResponderElseTakesTheDefaultButton) {
    struct DefaultCase {
        UINT type;
        int answer;
    };
    // 0x100 makes the second button the default and 0x200 the third. MB_YESNO | 0x100 therefore
    // answers No, while MB_OKCANCEL has no third button and falls back to the first, OK.
    for (DefaultCase c : {DefaultCase{MB_OK, IDOK}, DefaultCase{MB_OKCANCEL, IDOK},
                          DefaultCase{MB_YESNO | MB_ICONQUESTION, IDYES},
                          DefaultCase{MB_YESNO | 0x100, IDNO},
                          DefaultCase{MB_OKCANCEL | 0x200, IDOK}}) {
        EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.answer) << c.type;
    }
    std::vector<MessageBoxRequest> seen;
    // The responder refers to the local vector, so it must not be called once this test body has
    // ended; TearDown removes it.
    SetMessageBoxResponder([&](const MessageBoxRequest &request) {
        seen.push_back(request);
        return IDNO;
    });
    EXPECT_EQ(MessageBoxA(nullptr, "Delete it?", "Cameras", MB_YESNO), IDNO);
    // The responder's answer is passed on as it is, even though an MB_OK box has no No button.
    EXPECT_EQ(MessageBoxA(nullptr, "No caption", nullptr, MB_OK), IDNO);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Delete it?");
    EXPECT_EQ(seen[0].caption, "Cameras");
    EXPECT_EQ(seen[0].type, MB_YESNO);
    // A null caption reaches the responder as "Error", the title Windows uses in that case.
    EXPECT_EQ(seen[1].caption, "Error");
}

}  // namespace
}  // namespace tovrek::platform
