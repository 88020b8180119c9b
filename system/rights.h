// Identity checks of the process token, the session query, the security of shared kernel
// objects and the two message-box forms that report failing system calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace tovrek::system {

class OsVersion;

// Each check opens the process token afresh (answers are never cached) and may be called from
// any thread. A failing token or SID call shows ReportApiFailure and the check answers false
// (GetSessionId answers 0).
bool IsLocalSystem();
bool IsAdministrator();
DWORD GetSessionId();

// Shows "<name> failed: <system text>", or "<name> failed: 0x%08X" when the code has no text,
// in a modal message box with an OK button.
void ReportApiFailure(const char *failedCall, DWORD errorCode);

inline constexpr char kMutexErrorCaption[] = "Mutex Error";
inline constexpr char kSecureErrorCaption[] = "Secure Error";
// The second form, for a named mutex that cannot be created or secured: the system text of
// errorCode in an information box with the given caption ("Mutex Error" or "Secure Error").
void ShowSystemErrorMessage(const char *caption, DWORD errorCode);
// The same with the calling thread's last error.
void ShowLastErrorMessage(const char *caption);

// On the NT family, grants the local system account, Administrators and Authenticated Users
// full access to the object; elsewhere there is nothing to do and it succeeds. False (with the
// last error set) when the object's security could not be changed.
bool SecureSharedObject(const OsVersion &version, HANDLE object);
// Opens the named mutex, or creates it and shares it as SecureSharedObject does (one that
// exists keeps the rights its creator gave it). Null when neither works.
HANDLE OpenOrCreateSharedMutex(const OsVersion &version, const std::string &name);

}  // namespace tovrek::system
