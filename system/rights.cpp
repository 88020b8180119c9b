// Identity checks of the process token and the reporting of failing security calls.
#include "system/rights.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "system/os_version.h"

namespace tovrek::system {

namespace {

// The camera server's message boxes carry the module's name as their caption.
constexpr char kModuleCaption[] = "tovrek";

// SIDs from AllocateAndInitializeSid must go back through FreeSid, so the owner carries this
// deleter instead of the default delete.
struct SidDeleter {
    void operator()(SID *sid) const { FreeSid(sid); }
};
using SidOwner = std::unique_ptr<SID, SidDeleter>;

// Asks for query rights only, which is all that the checks below need. A failure is reported here,
// so a caller just returns its negative answer.
bool OpenOwnToken(platform::UniqueHandle &token) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
        ReportApiFailure("OpenProcessToken", GetLastError());
        return false;
    }
    return true;
}

// Only the first count sub-authorities enter the SID. IsLocalSystem passes 1, so its second value
// is ignored; IsAdministrator passes 2 and gets S-1-5-32-544. A null result has already been
// reported.
SidOwner BuildNtSid(BYTE count, DWORD sub0, DWORD sub1) {
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, count, sub0, sub1, 0, 0, 0, 0, 0, 0,
                                  &sid)) {
        ReportApiFailure("AllocateAndInitializeSid", GetLastError());
        return nullptr;
    }
    return SidOwner(sid);
}

}  // namespace

bool IsLocalSystem() {
    platform::UniqueHandle token;
    if (!OpenOwnToken(token)) {
        return false;
    }
    // TOKEN_USER holds a pointer, so the buffer must be aligned for one.
    alignas(alignof(TOKEN_USER)) BYTE buffer[256];
    DWORD length = 0;
    // The SID that TOKEN_USER points to lies in the same buffer, behind the structure. The buffer
    // must therefore live until EqualSid has run; a SID takes at most 68 bytes, so 256 are enough.
    if (!GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &length)) {
        ReportApiFailure("GetTokenInformation", GetLastError());
        return false;
    }
    SidOwner system = BuildNtSid(1, SECURITY_LOCAL_SYSTEM_RID, 0);
    if (!system) {
        return false;
    }
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer);
    return EqualSid(system.get(), user->User.Sid) != FALSE;
}

bool IsAdministrator() {
    platform::UniqueHandle token;
    if (!OpenOwnToken(token)) {
        return false;
    }
    DWORD needed = 0;
    // This call is expected to fail: with no buffer it only puts the required size into needed,
    // because the group list has no fixed length.
    GetTokenInformation(token.Get(), TokenGroups, nullptr, 0, &needed);
    void *raw = nullptr;
    // Waits for memory instead of giving up. malloc(0) may return null, which would keep the loop
    // going for good, so at least one byte is requested; if needed stayed 0, the query below fails
    // and is reported.
    while ((raw = std::malloc(needed > 0 ? needed : 1)) == nullptr) {
        Sleep(1);
    }
    std::unique_ptr<void, decltype(&std::free)> groupsBuffer(raw, &std::free);
    if (!GetTokenInformation(token.Get(), TokenGroups, raw, needed, &needed)) {
        ReportApiFailure("GetTokenInformation", GetLastError());
        return false;
    }
    SidOwner administrators = BuildNtSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    if (!administrators) {
        return false;
    }
    const auto *groups = static_cast<const TOKEN_GROUPS *>(raw);
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES &group = groups->Groups[i];
        // A deny-only entry only ever restricts access, so it never makes the user an
        // administrator.
        if (EqualSid(administrators.get(), group.Sid) && (group.Attributes & SE_GROUP_ENABLED) &&
            !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
            return true;
        }
    }
    return false;
}

DWORD GetSessionId() {
    platform::UniqueHandle token;
    if (!OpenOwnToken(token)) {
        return 0;
    }
    DWORD session = 0;
    DWORD length = 0;
    GetTokenInformation(token.Get(), TokenSessionId, nullptr, 0, &length);
    if (!GetTokenInformation(token.Get(), TokenSessionId, &session, sizeof session, &length)) {
        ReportApiFailure("GetTokenInformation", GetLastError());
        return 0;
    }
    return session;
}

// The caller reads GetLastError in the argument list, before any call in here can change it. The
// text form is used only if FormatMessageA returns a length; otherwise code 5 would read
// "0x00000005".
void ReportApiFailure(const char *failedCall, DWORD errorCode) {
    char systemText[256] = {};
    char message[512];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, errorCode, 0, systemText,
                       sizeof systemText, nullptr) > 0) {
        std::snprintf(message, sizeof message, "%s failed: %s", failedCall, systemText);
    } else {
        std::snprintf(message, sizeof message, "%s failed: 0x%08X", failedCall, errorCode);
    }
    MessageBoxA(nullptr, message, kModuleCaption, MB_OK);
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in the
// variable, which is why the address of text is passed in place of a buffer.
void ShowSystemErrorMessage(const char *caption, DWORD errorCode) {
    LPSTR text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, errorCode, MakeLangId(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
        MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONINFORMATION);
        // The buffer came from FormatMessageA, so it is released with LocalFree, and only after
        // the modal box has closed.
        LocalFree(text);
        return;
    }
    // A code without system text still gets a readable box instead of an empty one.
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "System error 0x%08X", errorCode);
    MessageBoxA(nullptr, fallback, caption, MB_OK | MB_ICONINFORMATION);
}

// Call this directly after the failing call, since other system calls in between may replace the
// last error.
void ShowLastErrorMessage(const char *caption) {
    ShowSystemErrorMessage(caption, GetLastError());
}

bool SecureSharedObject(const OsVersion &version, HANDLE object) {
    if (!version.IsNtFamily()) {
        return true;
    }
    DWORD result = SetKernelObjectSharedAccess(object);
    // The result is itself an error code. Storing it as the last error lets a caller go straight
    // on to ShowLastErrorMessage.
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return false;
    }
    return true;
}

// The mutex is returned unowned. If another process creates the name between the two calls,
// CreateMutexA hands back a handle to that mutex.
HANDLE OpenOrCreateSharedMutex(const OsVersion &version, const std::string &name) {
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    if (mutex == nullptr) {
        mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        if (mutex != nullptr) {
            SecureSharedObject(version, mutex);
        }
    }
    return mutex;
}

}  // namespace tovrek::system
