// Who and where the process is: the emulated Windows version, the token (user, groups, session),
// the computer name, system error texts and the message box.
#pragma once

#include <functional>
#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform::win32 {

// ---- Version: GetVersionExA reports the version named by TOVREK_WINDOWS_VERSION
// ("platform.major.minor", e.g. "2.5.1" for XP, "1.4.10" for 98); unset, a version newer than
// any the system knows (platform 2, major 10, minor 0).
constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // must be 148
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

BOOL GetVersionExA(OSVERSIONINFOA *info);

// ---- Tokens and SIDs. uid 0 is the local system account S-1-5-18; another uid is
// S-1-22-1-uid and each group S-1-22-2-gid. Members of sudo, wheel, admin or root (and uid 0)
// carry the Administrators group S-1-5-32-544, enabled.
struct SID;  // opaque, variable length
using PSID = SID *;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY_VALUE = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries follow
};

constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;

constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenSessionId = 12 };

HANDLE GetCurrentProcess();
// The token handle is closed with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE *token);
// With a null or too small buffer: FALSE, ERROR_INSUFFICIENT_BUFFER, *returnLength = size.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD infoLength, LPDWORD returnLength);
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID *sid);
LPVOID FreeSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
// "S-1-5-18" and the like, for messages and tests.
std::string SidToString(PSID sid);

// The logon session of the process (Terminal Services session id).
BOOL ProcessIdToSessionId(DWORD processId, DWORD *sessionId);

// The host name in upper case, or the name TOVREK_COMPUTER_NAME gives (1 to 63 letters, digits,
// '-' and '.'; anything else is ignored), upper case too. *size is in characters; too small
// gives ERROR_BUFFER_OVERFLOW.
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// ---- Error texts, written in our own words for the common system error codes.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD LANG_NEUTRAL = 0x00;
constexpr DWORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MakeLangId(DWORD primary, DWORD sub) { return (sub << 10) | primary; }

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is a LPSTR* that receives memory to free with
// LocalFree. Returns the number of characters stored, 0 when the code has no text.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, void *arguments);
HLOCAL LocalFree(HLOCAL memory);

// ---- Message boxes. Without a display the text goes to standard error and the answer comes
// from the installed responder, else the default button.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

}  // namespace tovrek::platform::win32

namespace tovrek::platform {

// What a message box showed, for tests and for the Qt form that replaces the text one.
struct MessageBoxRequest {
    std::string text;
    std::string caption;
    UINT type;
};
using MessageBoxResponder = std::function<int(const MessageBoxRequest &)>;
// Installs the answerer of message boxes for this process (null: back to the default).
void SetMessageBoxResponder(MessageBoxResponder responder);

// ---- Test hooks, off unless a test sets them (also through the environment, so that child
// processes inherit them: TOVREK_TEST_TOKEN_FAIL="OpenProcessToken:5",
// TOVREK_TEST_ADMIN_DENY_ONLY=1, TOVREK_TEST_LOCAL_SYSTEM=1, and TOVREK_TEST_ADMINISTRATOR=0 or 1
// for forceAdministrator). Hooks set here and in the environment add up; a failing call set
// here wins over the environment's.
struct IdentityTestHooks {
    // Name of the token call that fails ("OpenProcessToken", "GetTokenInformation",
    // "AllocateAndInitializeSid") and the error it sets; empty for none.
    std::string failingCall;
    DWORD failingError = 0;
    bool administratorsDenyOnly = false;
    bool poseAsLocalSystem = false;
    // -1 keeps the real answer; 0 or 1 forces membership of Administrators.
    int forceAdministrator = -1;
};
void SetIdentityTestHooks(const IdentityTestHooks &hooks);

// Text of an error code without the message-box machinery (empty when it has none).
std::string SystemErrorText(DWORD code);

}  // namespace tovrek::platform
