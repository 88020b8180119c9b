// The Qt application of a process that shows this system's windows, created on first need.
#pragma once

namespace tovrek::ui {

// Whether Qt can show a window here (platform::DisplayAvailable).
bool DisplayAvailable();

// Creates the QApplication on the calling thread unless one exists; false when there is no
// display to show windows on. The application lives as long as the process.
bool EnsureApplication();

}  // namespace tovrek::ui
