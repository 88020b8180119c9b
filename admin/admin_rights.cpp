// The token checks of bremlint and the message shown when one of their calls fails.
#include "admin/admin_rights.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "admin/admin_os_version.h"
#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::admin {
namespace {

// The program's message boxes carry its name as their caption.
constexpr char kProgramCaption[] = "bremlint";

// Shows the failure itself, so callers only have to return their fallback value.
bool OpenOwnToken(platform::UniqueHandle &token) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
        ReportApiFailure("OpenProcessToken", GetLastError());
        return false;
    }
    return true;
}

}  // namespace

bool IsAdministrator() {
    platform::UniqueHandle token;
    if (!OpenOwnToken(token)) {
        return false;
    }
    DWORD needed = 0;
    // Called without a buffer only to learn the size: it is expected to fail, and needed receives
    // the byte count for the second call.
    GetTokenInformation(token.Get(), TokenGroups, nullptr, 0, &needed);
    void *raw = nullptr;
    // Waits for memory instead of failing. At least 1 byte is requested because malloc(0) may
    // return null, which would keep this loop running forever.
    while ((raw = std::malloc(needed > 0 ? needed : 1)) == nullptr) {
        Sleep(1);
    }
    std::unique_ptr<void, decltype(&std::free)> groupsBuffer(raw, &std::free);
    if (!GetTokenInformation(token.Get(), TokenGroups, raw, needed, &needed)) {
        ReportApiFailure("GetTokenInformation", GetLastError());
        return false;
    }
    PSID administrators = nullptr;
    // Builds S-1-5-32-544, the well-known SID of the local Administrators group, from its two
    // subauthorities, 32 and 544.
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY_VALUE, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        ReportApiFailure("AllocateAndInitializeSid", GetLastError());
        return false;
    }
    bool found = false;
    const auto *groups = static_cast<const TOKEN_GROUPS *>(raw);
    // The filtered token of an administrator running unelevated still lists the group, but as
    // deny-only, so a matching SID alone is not enough.
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i) {
        const SID_AND_ATTRIBUTES &group = groups->Groups[i];
        found = EqualSid(administrators, group.Sid) && (group.Attributes & SE_GROUP_ENABLED) &&
                !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    }
    FreeSid(administrators);
    return found;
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

void ReportApiFailure(const char *failedCall, DWORD errorCode) {
    char systemText[256] = {};
    char message[512];
    // A result of 0 means no system text was produced; error 5 would then read "OpenProcessToken
    // failed: 0x00000005".
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, errorCode, 0, systemText,
                       sizeof systemText, nullptr) > 0) {
        std::snprintf(message, sizeof message, "%s failed: %s", failedCall, systemText);
    } else {
        std::snprintf(message, sizeof message, "%s failed: 0x%08X", failedCall, errorCode);
    }
    MessageBoxA(nullptr, message, kProgramCaption, MB_OK);
}

bool SecureSharedObject(const OsVersion &version, HANDLE object) {
    // An unrecognised version (code 0) is not in the NT family either, so its object is left as
    // created and the answer is true.
    if (!version.IsNtFamily()) {
        return true;
    }
    DWORD result = SetKernelObjectSharedAccess(object);
    if (result != ERROR_SUCCESS) {
        // The helper returns its error code; storing it as the last error lets callers use
        // GetLastError after a false answer.
        SetLastError(result);
        return false;
    }
    return true;
}

}  // namespace tovrek::admin
