// The process's Qt application.
#include "ui/common/ui_application.h"

#include <QApplication>

#include <cstdlib>
#include <cstring>

#include "ui/common/dialog_units.h"

namespace ui {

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
    // xcb and wayland need the display that is missing; others (offscreen, vnc, linuxfb,
    // eglfs) bring their own.
    return platform != nullptr && platform[0] != '\0' && std::strncmp(platform, "xcb", 3) != 0 &&
           std::strncmp(platform, "wayland", 7) != 0;
}

std::string NoDisplayText(const char *what) {
    return std::string(what) +
           " needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set (run it on the desktop, "
           "or with QT_QPA_PLATFORM=offscreen for a window nobody sees)";
}

bool EnsureApplication() {
    if (QApplication::instance() != nullptr) {
        return true;
    }
    if (!DisplayAvailable()) {
        return false;
    }
    // Qt keeps argc and argv for the application's life.
    static int argc = 1;
    static char name[] = "tovrek";
    static char *argv[] = {name, nullptr};
    // Never deleted: Qt's platform plugin cannot be unloaded and loaded again in one process,
    // so the application stays for the next Edit.
    auto *application = new QApplication(argc, argv);
    application->setQuitOnLastWindowClosed(false);
    application->setFont(DialogFont());
    return true;
}

}  // namespace ui
