// Makes a Qt top-level window a window of the windowing layer: other processes find it by its
// title and send it WM_COPYDATA, which is handled on the GUI thread inside Qt's event loop
// (modal loops included). WM_CLOSE closes the window as its close button would.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/windowing/windowing.h"

namespace tovrek::ui {

// Created, used and destroyed on the GUI thread.
class WindowBridge {
public:
    // Answers a WM_COPYDATA; data is valid during the call only.
    using CopyDataHandler =
        std::function<LRESULT(ULONG_PTR dwData, const void *data, DWORD cbData)>;

    // Registers the window under title; Registered() says whether that worked. Titles are
    // 8-bit Latin-1 text, as camera names are stored; the Qt window shows them decoded so.
    WindowBridge(QWidget &window, const std::string &title, CopyDataHandler onCopyData);
    ~WindowBridge();
    WindowBridge(const WindowBridge &) = delete;
    WindowBridge &operator=(const WindowBridge &) = delete;

    bool Registered() const { return handle != nullptr; }
    HWND Handle() const { return handle; }
    // Retitles the Qt window and its registration; false when the registration could not
    // follow (the Qt window is retitled all the same).
    bool SetTitle(const std::string &title);

private:
    LRESULT Procedure(UINT message, WPARAM wParam, LPARAM lParam);

    QPointer<QWidget> window;
    CopyDataHandler onCopyData;
    HWND handle = nullptr;
};

// Delivers the windowing layer's messages for the GUI thread from Qt's event loop. Called by
// every bridge; safe to call again.
void EnsureWindowMessagePump();

}  // namespace tovrek::ui
