// What the parts of the windowing facility share beyond its public header.
#pragma once

#include "platform/base/win_types.h"

namespace tovrek::platform::windowing {

// The calling thread's own window with exactly this title, or null.
HWND FindWindowOfThisThread(const char *title);

}  // namespace tovrek::platform::windowing
