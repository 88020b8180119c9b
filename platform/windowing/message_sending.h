// Sending a message to a window of this thread, another thread or another process, and waiting
// for its answer.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/unique_fd.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/window_table.h"

namespace tovrek::platform::windowing {

// Whether a process is stopped by a signal or a debugger: it takes no message until resumed.
bool ProcessStopped(pid_t pid);
// False for a WM_COPYDATA whose data is missing.
bool ValidCopyData(UINT message, LPARAM lParam);
// Opens a connection to a remote window and writes one request; invalid when the window is
// gone. Without mayWait the connection is not waited for: a window whose process takes no
// connections (stopped) and has a full backlog fails with ERROR_TIMEOUT. Until deadlineMs
// (-1: none) such a connection is tried again.
UniqueFd SendRequest(const RemoteWindow &remote, RequestKind kind, UINT message, WPARAM wParam,
                     LPARAM lParam, bool mayWait = true, int64_t deadlineMs = -1);
// Sends and waits until deadlineMs (-1: no limit); whether the window answered, its answer in
// *result. A window that goes away hangs up and answers 0.
bool SendToRemote(const RemoteWindow &remote, UINT message, WPARAM wParam, LPARAM lParam,
                  int64_t deadlineMs, bool pumpOwn, LRESULT *result);
// Sends to a window of this process and waits until deadlineMs (-1: no limit); whether it
// answered, its answer in *result. With abortIfHung a hung window's thread gets the message
// but nobody waits for it.
bool SendToLocal(const std::shared_ptr<WindowRecord> &record, HWND window, UINT message,
                 WPARAM wParam, LPARAM lParam, int64_t deadlineMs, bool pumpOwn, bool abortIfHung,
                 LRESULT *result);

// Where a message goes: a window of this process or of another.
struct Target {
    std::shared_ptr<WindowRecord> local;
    RemoteWindow remote;
    bool isRemote = false;
};

// The target of a handle; false with the last error set when the handle is no window.
bool ResolveTarget(HWND window, Target *target);

}  // namespace tovrek::platform::windowing
