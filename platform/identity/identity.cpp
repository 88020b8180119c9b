// The emulated Windows version, the process token built from the Linux credentials, SIDs,
// the session id and the computer name.
#include "platform/identity/identity.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/state_dirs.h"

namespace tovrek::platform::win32 {

// A SID is a fixed 8-byte head followed by SubAuthorityCount 32-bit values; the values are
// read and written with memcpy so that no code indexes past a declared array.
struct SID {
    BYTE Revision;
    // How many 32-bit values follow the head; a reader learns the SID's full length from this
    // alone.
    BYTE SubAuthorityCount;
    // Six bytes with the most significant first, so authority 22 sits in the last byte.
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
};
// The first 32-bit value is placed and looked for at sizeof(SID), so padding in the struct would
// shift every SID's layout.
static_assert(sizeof(SID) == 8);

namespace {

constexpr BYTE kSidRevision = 1;
// EqualSid and SidToString refuse larger counts, which limits what they read to 8 + 15 * 4 = 68
// bytes.
constexpr BYTE kMaxSubAuthorities = 15;
// What callers may build with AllocateAndInitializeSid, as on the system.
constexpr BYTE kMaxAllocatedSubAuthorities = 8;

// With the single value 0 this makes S-1-1-0, the group Everyone.
constexpr SID_IDENTIFIER_AUTHORITY kWorldAuthority = {{0, 0, 0, 0, 0, 1}};
// The authority under which Unix users and groups are given SIDs (S-1-22-1-uid, S-1-22-2-gid).
constexpr SID_IDENTIFIER_AUTHORITY kUnixAuthority = {{0, 0, 0, 0, 0, 22}};
// The first value after the Unix authority keeps users and groups apart: uid 1000 is S-1-22-1-1000
// and gid 1000 is S-1-22-2-1000.
constexpr DWORD kUnixUserRid = 1;
constexpr DWORD kUnixGroupRid = 2;
constexpr DWORD kDefaultGroupAttributes =
    SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Groups whose members administer a Linux machine.
constexpr const char *kAdministratorGroupNames[] = {"sudo", "wheel", "admin", "root"};

HANDLE const kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// One SID before it is laid out in bytes. The attributes are not part of those bytes; they go into
// the SID_AND_ATTRIBUTES entry that points to the SID.
struct TokenSid {
    SID_IDENTIFIER_AUTHORITY authority;
    std::vector<DWORD> subAuthorities;
    DWORD attributes = 0;

    // Exactly what WriteTo writes: S-1-22-1-1000 has two values and takes 8 + 2 * 4 = 16 bytes.
    size_t Size() const { return sizeof(SID) + subAuthorities.size() * sizeof(DWORD); }
    // The caller provides Size() bytes at the target. Copying with memcpy means the target needs
    // no particular alignment.
    void WriteTo(BYTE *at) const {
        SID head{kSidRevision, static_cast<BYTE>(subAuthorities.size()), authority};
        std::memcpy(at, &head, sizeof head);
        if (!subAuthorities.empty()) {
            std::memcpy(at + sizeof head, subAuthorities.data(),
                        subAuthorities.size() * sizeof(DWORD));
        }
    }
};

// A snapshot built for one query. Nothing of it is kept with the token handle.
struct TokenContents {
    TokenSid user;
    std::vector<TokenSid> groups;
};

// ---- Test hooks

Mutex hooksLock;
IdentityTestHooks installedHooks GUARDED_BY(hooksLock);

// An unset variable and an empty one give the same result.
std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Installed hooks come first and the environment fills in what they leave open. The environment is
// read again on each call, so a change takes effect at the next one. The lock covers only the
// copy.
IdentityTestHooks EffectiveHooks() {
    IdentityTestHooks hooks;
    {
        MutexLocker guard(hooksLock);
        hooks = installedHooks;
    }
    if (hooks.failingCall.empty()) {
        // The form is call:error, so "OpenProcessToken:5" makes that call fail with error 5. Base
        // 0 also accepts "0x5". Without a colon, or with nothing before it, the value is ignored.
        std::string fail = Env("TOVREK_TEST_TOKEN_FAIL");
        size_t colon = fail.find(':');
        if (colon != std::string::npos && colon > 0) {
            hooks.failingCall = fail.substr(0, colon);
            hooks.failingError =
                static_cast<DWORD>(std::strtoul(fail.c_str() + colon + 1, nullptr, 0));
        }
    }
    // The environment can switch these two on but cannot switch off what a hook has set.
    hooks.administratorsDenyOnly |= Env("TOVREK_TEST_ADMIN_DENY_ONLY") == "1";
    hooks.poseAsLocalSystem |= Env("TOVREK_TEST_LOCAL_SYSTEM") == "1";
    // A negative value means that no hook decided; 0 and 1 force the answer to no or yes.
    if (hooks.forceAdministrator < 0) {
        std::string force = Env("TOVREK_TEST_ADMINISTRATOR");
        if (force == "0" || force == "1") {
            hooks.forceAdministrator = force == "1" ? 1 : 0;
        }
    }
    return hooks;
}

// True (with the hook's error set) when a test asked this call to fail.
bool HookFails(const char *call) {
    IdentityTestHooks hooks = EffectiveHooks();
    if (hooks.failingCall == call) {
        SetLastError(hooks.failingError);
        return true;
    }
    return false;
}

// ---- Token handles: unnamed kernel events, so that CloseHandle releases them and leak checks
// count them; this set tells which handles are tokens.

Mutex tokensLock;
std::set<HANDLE> tokenHandles GUARDED_BY(tokensLock);

// A token's event is created signalled and with manual reset, so a wait of zero succeeds at once
// and changes nothing. On a closed handle the wait does not succeed.
bool HandleStillOpen(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// Being in the set is not enough: closing a token does not remove its entry, which stays until a
// later OpenProcessToken clears it out.
bool IsTokenHandle(HANDLE handle) {
    MutexLocker guard(tokensLock);
    return tokenHandles.count(handle) > 0 && HandleStillOpen(handle);
}

// ---- Credentials

std::vector<gid_t> ProcessGroups() {
    // The effective group is put in first because getgroups may leave it out; where it is reported
    // as well, the search below avoids a second entry.
    std::vector<gid_t> groups{::getegid()};
    int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> supplementary(static_cast<size_t>(count));
        count = ::getgroups(count, supplementary.data());
        // The second call can return fewer groups than the first announced, or fail. Cutting the
        // vector to the real count keeps unfilled zeros from being taken for group 0.
        supplementary.resize(count > 0 ? static_cast<size_t>(count) : 0);
        for (gid_t gid : supplementary) {
            if (std::find(groups.begin(), groups.end(), gid) == groups.end()) {
                groups.push_back(gid);
            }
        }
    }
    return groups;
}

bool IsAdministratorGroup(gid_t gid) {
    // getgrnam_r stores the entry's strings here. One buffer serves all the names because only the
    // numeric id is used, before the next lookup overwrites it.
    std::vector<char> scratch(16384);
    for (const char *name : kAdministratorGroupNames) {
        struct group entry {};
        struct group *found = nullptr;
        // A group that does not exist also returns 0 and is told apart only by the null result, so
        // both tests are needed.
        if (::getgrnam_r(name, &entry, scratch.data(), scratch.size(), &found) == 0 &&
            found != nullptr && found->gr_gid == gid) {
            return true;
        }
    }
    return false;
}

// Builds the token from the effective credentials at the time of the call, so a change of user or
// group shows in the next query, even on a token opened earlier. The list holds Everyone, the
// process's groups, authenticated users and, where it applies, the administrators group last.
TokenContents CurrentToken() {
    IdentityTestHooks hooks = EffectiveHooks();
    uid_t uid = ::geteuid();
    bool localSystem = hooks.poseAsLocalSystem || uid == 0;

    TokenContents token;
    if (localSystem) {
        token.user = {SECURITY_NT_AUTHORITY_VALUE, {SECURITY_LOCAL_SYSTEM_RID}, 0};
    } else {
        token.user = {kUnixAuthority, {kUnixUserRid, static_cast<DWORD>(uid)}, 0};
    }
    token.groups.push_back({kWorldAuthority, {0}, kDefaultGroupAttributes});
    // Local system counts as an administrator without belonging to any of the named groups.
    bool administrator = localSystem;
    for (gid_t gid : ProcessGroups()) {
        token.groups.push_back(
            {kUnixAuthority, {kUnixGroupRid, static_cast<DWORD>(gid)}, kDefaultGroupAttributes});
        // Once one group has matched, the test is cut short and the group database is not asked
        // again.
        administrator = administrator || IsAdministratorGroup(gid);
    }
    token.groups.push_back(
        {SECURITY_NT_AUTHORITY_VALUE, {SECURITY_AUTHENTICATED_USER_RID}, kDefaultGroupAttributes});
    // The forced answer replaces the detected one but leaves the user SID and the Unix groups as
    // they are.
    if (hooks.forceAdministrator >= 0) {
        administrator = hooks.forceAdministrator == 1;
    }
    TokenSid administrators{SECURITY_NT_AUTHORITY_VALUE,
                            {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, 0};
    // This comes before the administrator test, so the deny-only entry appears even when that
    // status is absent or forced off.
    if (hooks.administratorsDenyOnly) {
        // The filtered token of an administrator: the group is listed but only ever denies.
        administrators.attributes = SE_GROUP_USE_FOR_DENY_ONLY;
        token.groups.push_back(administrators);
    } else if (administrator) {
        administrators.attributes = kDefaultGroupAttributes;
        token.groups.push_back(administrators);
    }
    return token;
}

DWORD TokenUserSize(const TokenContents &token) {
    return static_cast<DWORD>(sizeof(TOKEN_USER) + token.user.Size());
}

// The SID lies directly behind the head, and the head's pointer leads into the same buffer. A
// caller that copies the block elsewhere must adjust that pointer, and must not free the SID by
// itself.
void WriteTokenUser(const TokenContents &token, BYTE *buffer) {
    TOKEN_USER head{};
    head.User.Sid = reinterpret_cast<PSID>(buffer + sizeof(TOKEN_USER));
    head.User.Attributes = token.user.attributes;
    std::memcpy(buffer, &head, sizeof head);
    token.user.WriteTo(buffer + sizeof(TOKEN_USER));
}

// Includes any padding between the count and the array: with 8-byte pointers the entries start at
// 8, not at 4.
size_t GroupArrayOffset() { return offsetof(TOKEN_GROUPS, Groups); }

DWORD TokenGroupsSize(const TokenContents &token) {
    size_t size = GroupArrayOffset() + token.groups.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const TokenSid &group : token.groups) {
        size += group.Size();
    }
    // Never less than the declared struct, so a caller may always read the buffer as a
    // TOKEN_GROUPS.
    return static_cast<DWORD>(std::max(size, sizeof(TOKEN_GROUPS)));
}

// Lays out the count, then all entries, then all SIDs in the same order. With 8-byte pointers and
// four groups, the entries start at 8 and take 16 bytes each, so the first SID is at 72. The sizes
// must agree with TokenGroupsSize, which sized the buffer.
void WriteTokenGroups(const TokenContents &token, BYTE *buffer) {
    DWORD count = static_cast<DWORD>(token.groups.size());
    std::memcpy(buffer, &count, sizeof count);
    BYTE *entries = buffer + GroupArrayOffset();
    BYTE *sids = entries + token.groups.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const TokenSid &group : token.groups) {
        SID_AND_ATTRIBUTES entry{reinterpret_cast<PSID>(sids), group.attributes};
        std::memcpy(entries, &entry, sizeof entry);
        group.WriteTo(sids);
        entries += sizeof entry;
        sids += group.Size();
    }
}

// The index must be below the SID's SubAuthorityCount; it is not checked here.
DWORD SubAuthority(const SID *sid, size_t index) {
    DWORD value = 0;
    std::memcpy(&value, reinterpret_cast<const BYTE *>(sid) + sizeof(SID) + index * sizeof value,
                sizeof value);
    return value;
}

bool ParseVersion(const std::string &text, DWORD parts[3]) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // At most nine digits, so the largest value, 999999999, fits a DWORD and stoul cannot
        // throw.
        if (end == at || end - at > 9) {
            return false;
        }
        parts[i] = static_cast<DWORD>(std::stoul(text.substr(at, end - at)));
        if (i < 2) {
            if (end >= text.size() || text[end] != '.') {
                return false;
            }
            at = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The caller fills in dwOSVersionInfoSize before the call; any other size is refused and the
// record stays untouched.
BOOL GetVersionExA(OSVERSIONINFOA *info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Linux is newer than every version the system knows.
    DWORD parts[3] = {VER_PLATFORM_WIN32_NT, 10, 0};
    DWORD parsed[3];
    // The order is platform, major, minor: "2.6.1" reports the NT platform with version 6.1, as
    // Windows 7 does. Text that does not parse leaves the default 10.0.
    if (ParseVersion(Env("TOVREK_WINDOWS_VERSION"), parsed)) {
        std::copy(parsed, parsed + 3, parts);
    }
    info->dwPlatformId = parts[0];
    info->dwMajorVersion = parts[1];
    info->dwMinorVersion = parts[2];
    info->dwBuildNumber = 0;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE *token) {
    (void)desiredAccess;
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Only the pseudo handle from GetCurrentProcess is accepted; no other process can be asked for
    // its token.
    if (process != kCurrentProcessPseudoHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (HookFails("OpenProcessToken")) {
        return FALSE;
    }
    // Manual reset and the signalled start are both needed: HandleStillOpen waits on this event,
    // and with automatic reset the first check would use up the signal and the token would then
    // look closed.
    HANDLE handle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (handle == nullptr) {
        return FALSE;
    }
    MutexLocker guard(tokensLock);
    // Forget tokens closed since the last open, so that the set stays small.
    for (auto it = tokenHandles.begin(); it != tokenHandles.end();) {
        it = HandleStillOpen(*it) ? std::next(it) : tokenHandles.erase(it);
    }
    tokenHandles.insert(handle);
    *token = handle;
    return TRUE;
}

// Meant to be called twice: first with a null buffer to learn the size, then with a buffer of that
// size. For uid 1000 and 8-byte pointers, TokenUser needs 16 + 16 = 32 bytes. User and group data
// are built anew each time, so the size can change between the two calls.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD infoLength, LPDWORD returnLength) {
    if (!IsTokenHandle(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    TokenContents contents;
    DWORD needed = 0;
    switch (infoClass) {
    case TokenUser:
        contents = CurrentToken();
        needed = TokenUserSize(contents);
        break;
    case TokenGroups:
        contents = CurrentToken();
        needed = TokenGroupsSize(contents);
        break;
    case TokenSessionId:
        needed = sizeof(DWORD);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reported before the length is checked, because a size query ends in the failure just below.
    if (returnLength != nullptr) {
        *returnLength = needed;
    }
    if (info == nullptr || infoLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // A failing hook hits the call that would deliver the data, not the size query before it.
    if (HookFails("GetTokenInformation")) {
        return FALSE;
    }
    BYTE *buffer = static_cast<BYTE *>(info);
    if (infoClass == TokenUser) {
        WriteTokenUser(contents, buffer);
    } else if (infoClass == TokenGroups) {
        WriteTokenGroups(contents, buffer);
    } else {
        // Only TokenSessionId arrives here; the switch above has turned away every other class.
        DWORD session = CurrentLogonSession();
        std::memcpy(buffer, &session, sizeof session);
    }
    return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID *sid) {
    // The upper limit also keeps the copy of the values within the eight-element array below.
    if (sid == nullptr || authority == nullptr || subAuthorityCount == 0 ||
        subAuthorityCount > kMaxAllocatedSubAuthorities) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sid = nullptr;
    if (HookFails("AllocateAndInitializeSid")) {
        return FALSE;
    }
    const DWORD subs[kMaxAllocatedSubAuthorities] = {sub0, sub1, sub2, sub3,
                                                     sub4, sub5, sub6, sub7};
    // Only the first subAuthorityCount values are used; the remaining arguments are ignored.
    TokenSid built{*authority,
                   std::vector<DWORD>(subs, subs + subAuthorityCount), 0};
    // The SID is one block that belongs to the caller and is given back with FreeSid.
    void *memory = std::malloc(built.Size());
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    built.WriteTo(static_cast<BYTE *>(memory));
    *sid = static_cast<PSID>(memory);
    return TRUE;
}

// Only for SIDs from AllocateAndInitializeSid or null. SIDs inside a token buffer are part of that
// buffer and go with it.
LPVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// FALSE can mean different or malformed; the last error tells them apart, being ERROR_SUCCESS for
// two valid SIDs that differ. The count of b needs no limit of its own, since values are compared
// only after both counts prove equal.
BOOL EqualSid(PSID a, PSID b) {
    if (a == nullptr || b == nullptr || a->Revision != kSidRevision ||
        b->Revision != kSidRevision || a->SubAuthorityCount > kMaxSubAuthorities) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    if (a->SubAuthorityCount != b->SubAuthorityCount ||
        std::memcmp(a->IdentifierAuthority.Value, b->IdentifierAuthority.Value, 6) != 0) {
        return FALSE;
    }
    size_t bytes = a->SubAuthorityCount * sizeof(DWORD);
    return std::memcmp(reinterpret_cast<const BYTE *>(a) + sizeof(SID),
                       reinterpret_cast<const BYTE *>(b) + sizeof(SID), bytes) == 0
               ? TRUE
               : FALSE;
}

std::string SidToString(PSID sid) {
    if (sid == nullptr || sid->Revision != kSidRevision ||
        sid->SubAuthorityCount > kMaxSubAuthorities) {
        return "";
    }
    const BYTE *value = sid->IdentifierAuthority.Value;
    std::string text = "S-" + std::to_string(sid->Revision) + "-";
    // An authority that fits 32 bits is written in decimal, as in "S-1-22-1-1000". A larger one is
    // written as twelve hex digits, which with "0x" and the terminator take 15 of the 16 bytes.
    if (value[0] == 0 && value[1] == 0) {
        uint32_t authority = (uint32_t(value[2]) << 24) | (uint32_t(value[3]) << 16) |
                             (uint32_t(value[4]) << 8) | uint32_t(value[5]);
        text += std::to_string(authority);
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02X%02X%02X%02X%02X%02X", value[0], value[1],
                      value[2], value[3], value[4], value[5]);
        text += hex;
    }
    for (size_t i = 0; i < sid->SubAuthorityCount; ++i) {
        text += '-';
        text += std::to_string(SubAuthority(sid, i));
    }
    return text;
}

// The caller's own session comes from CurrentLogonSession; that of another process is read from
// its audit session in /proc.
BOOL ProcessIdToSessionId(DWORD processId, DWORD *sessionId) {
    if (sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (processId == static_cast<DWORD>(::getpid())) {
        *sessionId = CurrentLogonSession();
        return TRUE;
    }
    std::ifstream in("/proc/" + std::to_string(processId) + "/sessionid");
    unsigned long long id = 0;
    // A process that does not exist has no such file, so it is reported as a bad parameter, as
    // Windows does for an unknown id.
    if (!(in >> id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // As for the caller's own session: no audit session means the machine-wide session 0.
    *sessionId = id == 0xFFFFFFFFULL ? 0 : static_cast<DWORD>(id);
    return TRUE;
}

namespace {

// TOVREK_COMPUTER_NAME lets two platform directories on one machine act as two computers. Only
// a name a host name could be is taken: the name lands in stored records, log lines and the
// remote side's answers, where a blank or a control character would forge a field or a line.
std::string ComputerNameFromEnvironment() {
    // Unset, too long and malformed names all come back empty, and GetComputerNameA then falls
    // back to the host name.
    const char *value = std::getenv("TOVREK_COMPUTER_NAME");
    if (value == nullptr) {
        return std::string();
    }
    const std::string name(value);
    constexpr size_t kMaxLength = 63;
    if (name.empty() || name.size() > kMaxLength) {
        return std::string();
    }
    for (char c : name) {
        // The ranges are spelled out so that the result does not depend on the locale, as isalnum
        // would.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) {
            return std::string();
        }
    }
    return name;
}

}  // namespace

// On entry *size is the buffer's capacity. For the name "cam-01", a short buffer sets it to 7,
// counting the terminator, and success sets it to 6 without it.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = ComputerNameFromEnvironment();
    if (name.empty()) {
        char host[256] = {};
        // One zeroed byte is held back, so the name is terminated even if gethostname fills all
        // the space it was given.
        if (::gethostname(host, sizeof host - 1) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        name = host;
    }
    for (char &c : name) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed - 1;
    return TRUE;
}

}  // namespace tovrek::platform::win32

namespace tovrek::platform {

// Replaces all hooks at once. A call that has already taken its copy finishes with the old ones.
void SetIdentityTestHooks(const IdentityTestHooks &hooks) {
    MutexLocker guard(hooksLock);
    installedHooks = hooks;
}

}  // namespace tovrek::platform
