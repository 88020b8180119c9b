// Whether this process can show windows at all.
#pragma once

#include <string>

namespace tovrek::platform {

// A display (DISPLAY or WAYLAND_DISPLAY), or a window platform asked for that needs none
// (QT_QPA_PLATFORM, for example "offscreen"). Without either, drawing a window would abort the
// process.
bool DisplayAvailable();
// The one line that says why a window (what) is not shown: there is no display.
std::string NoDisplayText(const char *what);

}  // namespace tovrek::platform
