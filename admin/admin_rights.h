// bremlint's own administrator check, session query, failure message and shared-object
// security.
#pragma once

#include "platform/base/win_types.h"

namespace tovrek::admin {

class OsVersion;

// The process token holds the Administrators group enabled and not deny-only. A failing token
// or SID call is reported with ReportApiFailure and answers false.
bool IsAdministrator();
// The session of the process token; 0 after a reported failure.
DWORD GetSessionId();
// "<call> failed: <system text>", or "<call> failed: 0x%08X" without one, in an OK box.
void ReportApiFailure(const char *failedCall, DWORD errorCode);
// On the NT family, opens the object to the local system account, Administrators and
// Authenticated Users; elsewhere nothing to do.
bool SecureSharedObject(const OsVersion &version, HANDLE object);

}  // namespace tovrek::admin
