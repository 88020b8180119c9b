// WindowEndpoint: makes a Qt top-level window findable by title from other processes and runs
// the WM_COPYDATA they send on the Qt GUI thread.
#pragma once

#include <memory>
#include <string>

#include <QSocketNotifier>

#include "platform/windowing/windowing.h"

// Owned and used on the GUI thread only. The procedure runs there, inside Qt's event loop.
class WindowEndpoint {
public:
    explicit WindowEndpoint(WindowProcedure procedure);
    ~WindowEndpoint();
    WindowEndpoint(const WindowEndpoint &) = delete;
    WindowEndpoint &operator=(const WindowEndpoint &) = delete;

    // Registers the window under a new title (the old one is no longer found); false when the
    // windowing layer refused it.
    bool SetTitle(const std::string &title);
    HWND Window() const { return window; }

private:
    WindowProcedure procedure;
    HWND window = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
};
