// The Qt application of a process that shows this system's windows, created on first need.
#pragma once

#include <string>

namespace ui {

// Whether Qt can show a window here: a display (DISPLAY or WAYLAND_DISPLAY) or a platform
// asked for that needs none (QT_QPA_PLATFORM, for example "offscreen"). Without either, Qt
// would abort the process.
bool DisplayAvailable();
// The error-log text for a window that cannot be shown for want of a display.
std::string NoDisplayText(const char *what);

// Creates the QApplication on the calling thread unless one exists; false when there is no
// display to show windows on. The application lives as long as the process.
bool EnsureApplication();

}  // namespace ui
