// The process's Qt application.
#include "ui/common/ui_application.h"

#include <QApplication>

#include "platform/windowing/display.h"
#include "ui/common/dialog_units.h"

namespace tovrek::ui {

bool DisplayAvailable() {
    return platform::DisplayAvailable();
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

}  // namespace tovrek::ui
