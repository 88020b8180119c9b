// The bridge between Qt windows and the windowing layer's message queue of the GUI thread.
#include "ui/common/window_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace tovrek::ui {

namespace {

// How often the pump also runs without a waiting message: the windowing layer counts a window
// thread that takes no message for a few seconds as hung, and Qt's loop otherwise waits in
// its own poll, not in the layer's.
constexpr int kPumpKeepAliveMs = 1000;

}  // namespace

void EnsureWindowMessagePump() {
    QCoreApplication *application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        return;
    }
    if (application->property("tovrekWindowPump").toBool()) {
        return;
    }
    application->setProperty("tovrekWindowPump", true);
    auto *notifier =
        new QSocketNotifier(WindowMessageQueueDescriptor(), QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application,
                     [] { PumpWindowMessages(0); });
    auto *keepAlive = new QTimer(application);
    QObject::connect(keepAlive, &QTimer::timeout, application, [] { PumpWindowMessages(0); });
    keepAlive->start(kPumpKeepAliveMs);
}

WindowBridge::WindowBridge(QWidget &qtWindow, const std::string &title,
                           CopyDataHandler copyDataHandler)
    : window(&qtWindow), onCopyData(std::move(copyDataHandler)) {
    qtWindow.setWindowTitle(QString::fromLatin1(title.c_str()));
    EnsureWindowMessagePump();
    handle = CreateTopLevelWindow(title.c_str(),
                                  [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
                                      return Procedure(message, wParam, lParam);
                                  });
}

WindowBridge::~WindowBridge() {
    if (handle != nullptr) {
        DestroyWindow(handle);
    }
}

bool WindowBridge::SetTitle(const std::string &title) {
    if (window) {
        window->setWindowTitle(QString::fromLatin1(title.c_str()));
    }
    return handle != nullptr && SetWindowTextA(handle, title.c_str()) != FALSE;
}

LRESULT WindowBridge::Procedure(UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_COPYDATA && onCopyData) {
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        return onCopyData(data->dwData, data->lpData, data->cbData);
    }
    if (message == WM_CLOSE && window) {
        // Queued: the sender is answered at once and the window closes from Qt's own loop,
        // which may be a modal loop of a dialog it opened.
        QMetaObject::invokeMethod(window.data(), "close", Qt::QueuedConnection);
        return 0;
    }
    return 0;
}

}  // namespace tovrek::ui
