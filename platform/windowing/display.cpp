// The display check, from the environment only: nothing is connected to.
#include "platform/windowing/display.h"

#include <cstdlib>
#include <cstring>

namespace tovrek::platform {

namespace {

bool Set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool DisplayAvailable() {
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) {
        return true;
    }
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    // xcb and wayland need the display that is missing; offscreen, vnc, linuxfb and eglfs
    // bring their own.
    return platform != nullptr && platform[0] != '\0' && std::strncmp(platform, "xcb", 3) != 0 &&
           std::strncmp(platform, "wayland", 7) != 0;
}

std::string NoDisplayText(const char *what) {
    return std::string(what) +
           " needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set (run it on the desktop, "
           "or with QT_QPA_PLATFORM=offscreen for a window nobody sees)";
}

}  // namespace tovrek::platform
