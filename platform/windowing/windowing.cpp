// Top-level windows, their per-thread message queues, and SendMessage/PostMessage within a
// thread, between threads and between processes.
//
// Every thread that owns windows (or waits in GetMessageA/PumpWindowMessages) has one queue:
// an epoll descriptor that watches the queue's wake-up eventfd, the listening sockets of the
// thread's windows and connections whose request has not arrived yet. Event loops other than
// GetMessageA (Qt) watch that one descriptor and call PumpWindowMessages(0) when it is readable.
#include "platform/windowing/windowing.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/message_sending.h"
#include "platform/windowing/thread_queue.h"
#include "platform/windowing/window_table.h"
#include "platform/windowing/windowing_internal.h"

using namespace platform::windowing;

HWND platform::windowing::FindWindowOfThisThread(const char *title) {
    WindowTable &windows = TheWindowTable();
    MutexLocker guard(windows.tableLock);
    for (const auto &[id, record] : windows.locals) {
        if (!record->destroyed && record->title == title &&
            record->ownerThread == std::this_thread::get_id()) {
            return HandleOf(id);
        }
    }
    return nullptr;
}

HWND CreateTopLevelWindow(LPCSTR title, WindowProcedure procedure) {
    if (title == nullptr || !procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadQueue &queue = CurrentQueue();
    WindowTable &windows = TheWindowTable();
    uint64_t id;
    {
        MutexLocker guard(windows.tableLock);
        id = windows.nextId++;
    }
    DWORD error = ERROR_SUCCESS;
    auto record = std::make_shared<WindowRecord>();
    record->endpoint = PublishedEndpoint::Publish(title, id, &error);
    if (!record->endpoint) {
        SetLastError(error);
        return nullptr;
    }
    record->id = id;
    record->title = title;
    record->procedure = std::move(procedure);
    record->queue = SharedCurrentQueue();
    record->ownerThread = std::this_thread::get_id();
    queue.AddListener(id, record->endpoint->ListenFd());
    {
        MutexLocker guard(windows.tableLock);
        windows.locals[id] = record;
    }
    return HandleOf(id);
}

namespace {

// The window of this process that the calling thread owns, looked up under windows.tableLock;
// null with the last error set when it is another process's, gone, or another thread's.
std::shared_ptr<WindowRecord> OwnLiveWindow(WindowTable &windows, HWND window)
    REQUIRES(windows.tableLock) {
    auto it = windows.locals.find(IdOf(window));
    if (it == windows.locals.end() || it->second->destroyed) {
        SetLastError(windows.remotes.count(IdOf(window)) ? ERROR_ACCESS_DENIED
                                                         : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (it->second->ownerThread != std::this_thread::get_id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return it->second;
}

}  // namespace

BOOL DestroyWindow(HWND window) {
    WindowTable &windows = TheWindowTable();
    std::shared_ptr<WindowRecord> record;
    {
        MutexLocker guard(windows.tableLock);
        record = OwnLiveWindow(windows, window);
        if (record == nullptr) {
            return FALSE;
        }
    }
    // The procedure still sees its window during WM_DESTROY.
    record->procedure(window, WM_DESTROY, 0, 0);
    {
        MutexLocker guard(windows.tableLock);
        record->destroyed = true;
        windows.locals.erase(record->id);
    }
    CurrentQueue().RemoveWindow(record->id);
    record->endpoint.reset();
    return TRUE;
}

BOOL SetWindowTextA(HWND window, LPCSTR title) {
    if (title == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WindowTable &windows = TheWindowTable();
    std::shared_ptr<WindowRecord> record;
    uint64_t serial = 0;
    {
        MutexLocker guard(windows.tableLock);
        record = OwnLiveWindow(windows, window);
        if (record == nullptr) {
            return FALSE;
        }
        if (record->title == title) {
            return TRUE;
        }
        // A serial of its own, so that the new endpoint's files never meet the old one's.
        serial = windows.nextId++;
    }
    DWORD error = ERROR_SUCCESS;
    std::unique_ptr<PublishedEndpoint> endpoint = PublishedEndpoint::Publish(title, serial, &error);
    if (!endpoint) {
        SetLastError(error);
        return FALSE;
    }
    CurrentQueue().ReplaceListener(record->id, endpoint->ListenFd());
    {
        MutexLocker guard(windows.tableLock);
        record->title = title;
        std::swap(record->endpoint, endpoint);
    }
    endpoint.reset();  // the old title's files go
    return TRUE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    if (className != nullptr || windowName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string title = windowName;
    WindowTable &windows = TheWindowTable();
    {
        MutexLocker guard(windows.tableLock);
        for (const auto &[id, record] : windows.locals) {
            if (!record->destroyed && record->title == title) {
                return HandleOf(id);
            }
        }
    }
    std::vector<platform::windowing::FoundEndpoint> found = FindEndpoints(title);
    MutexLocker guard(windows.tableLock);
    // Handles of remote windows that have gone are dropped here, so the table stays small.
    for (auto it = windows.remotes.begin(); it != windows.remotes.end();) {
        struct stat st {};
        if (::stat(it->second.titlePath.c_str(), &st) != 0) {
            windows.remoteBySocket.erase(it->second.socketPath);
            it = windows.remotes.erase(it);
        } else {
            ++it;
        }
    }
    if (found.empty()) {
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    const platform::windowing::FoundEndpoint &endpoint = found.front();
    auto known = windows.remoteBySocket.find(endpoint.socketPath);
    if (known != windows.remoteBySocket.end()) {
        return HandleOf(known->second);
    }
    uint64_t id = windows.nextId++;
    windows.remotes[id] = RemoteWindow{endpoint.socketPath, endpoint.titlePath, endpoint.pid};
    windows.remoteBySocket[endpoint.socketPath] = id;
    return HandleOf(id);
}

BOOL IsWindow(HWND window) {
    Target target;
    if (!ResolveTarget(window, &target)) {
        return FALSE;
    }
    return !target.isRemote || EndpointAlive(target.remote.titlePath) ? TRUE : FALSE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!ValidCopyData(message, lParam)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Target target;
    if (!ResolveTarget(window, &target)) {
        return 0;
    }
    LRESULT result = 0;
    if (target.isRemote) {
        SendToRemote(target.remote, message, wParam, lParam, -1, true, &result);
    } else {
        SendToLocal(target.local, window, message, wParam, lParam, -1, true, false, &result);
    }
    return result;
}

LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMilliseconds, DWORD_PTR *result) {
    if (result != nullptr) {
        *result = 0;
    }
    if (!ValidCopyData(message, lParam)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Target target;
    if (!ResolveTarget(window, &target)) {
        return 0;
    }
    const int64_t deadline = NowMs() + timeoutMilliseconds;
    const bool pumpOwn = (flags & SMTO_BLOCK) == 0;
    const bool abortIfHung = (flags & SMTO_ABORTIFHUNG) != 0;
    LRESULT answer = 0;
    bool answered;
    if (target.isRemote) {
        if (abortIfHung && ProcessStopped(target.remote.pid)) {
            // Left for the window if that takes no waiting; it sees it once resumed.
            SendRequest(target.remote, RequestKind::Send, message, wParam, lParam, false);
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        answered = SendToRemote(target.remote, message, wParam, lParam, deadline, pumpOwn, &answer);
    } else {
        answered = SendToLocal(target.local, window, message, wParam, lParam, deadline, pumpOwn,
                               abortIfHung, &answer);
    }
    if (!answered) {
        return 0;
    }
    if (result != nullptr) {
        *result = static_cast<DWORD_PTR>(answer);
    }
    return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        // Its data lives only as long as a sender waits.
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    Target target;
    if (!ResolveTarget(window, &target)) {
        return FALSE;
    }
    if (target.isRemote) {
        return SendRequest(target.remote, RequestKind::Post, message, wParam, lParam).IsValid()
                   ? TRUE
                   : FALSE;
    }
    std::shared_ptr<ThreadQueue> queue = target.local->queue.lock();
    if (!queue || !queue->EnqueuePosted(MSG{window, message, wParam, lParam})) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetMessageA(MSG *msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadQueue &queue = CurrentQueue();
    queue.Collect(0);
    for (;;) {
        queue.DispatchSent();
        if (queue.TakePosted(msg, window, filterMin, filterMax)) {
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        queue.Collect(-1);
    }
}

LRESULT DispatchMessageA(const MSG *msg) {
    if (msg == nullptr || msg->hwnd == nullptr) {
        return 0;
    }
    std::shared_ptr<WindowRecord> record = FindLocal(IdOf(msg->hwnd));
    if (!record || record->ownerThread != std::this_thread::get_id()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return record->procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
    CurrentQueue().EnqueuePosted(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

int PumpWindowMessages(DWORD timeoutMilliseconds) {
    ThreadQueue &queue = CurrentQueue();
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    int waitMs = 0;  // the first round only takes what is already there
    for (;;) {
        queue.Collect(waitMs);
        int delivered = queue.DispatchSent();
        delivered += queue.DispatchPosted();
        if (delivered > 0) {
            return delivered;
        }
        if (timeoutMilliseconds == INFINITE) {
            waitMs = -1;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return 0;
        }
        waitMs = static_cast<int>(left);
    }
}

int WindowMessageQueueDescriptor() {
    return CurrentQueue().Descriptor();
}
