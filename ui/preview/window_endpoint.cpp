// Registration of a Qt window with the windowing layer.
#include "ui/preview/window_endpoint.h"

WindowEndpoint::WindowEndpoint(WindowProcedure windowProcedure)
    : procedure(std::move(windowProcedure)) {
    // Messages from other threads and processes wait on the thread's queue; Qt's event loop
    // delivers them when the queue's descriptor becomes readable.
    notifier =
        std::make_unique<QSocketNotifier>(WindowMessageQueueDescriptor(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { PumpWindowMessages(0); });
}

WindowEndpoint::~WindowEndpoint() {
    if (window != nullptr) {
        DestroyWindow(window);
    }
}

bool WindowEndpoint::SetTitle(const std::string &title) {
    HWND replacement = CreateTopLevelWindow(title.c_str(), procedure);
    if (replacement == nullptr) {
        return false;
    }
    if (window != nullptr) {
        DestroyWindow(window);
    }
    window = replacement;
    return true;
}
