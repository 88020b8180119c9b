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

namespace tovrek::platform::windowing {

// Titles must match exactly. The map is ordered by id, so among equal titles the window with the
// lowest id wins.
HWND FindWindowOfThisThread(const char *title) {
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

}  // namespace tovrek::platform::windowing

namespace tovrek::platform::win32 {

HWND CreateTopLevelWindow(LPCSTR title, WindowProcedure procedure) {
    if (title == nullptr || !procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    windowing::ThreadQueue &queue = windowing::CurrentQueue();
    windowing::WindowTable &windows = windowing::TheWindowTable();
    uint64_t id;
    {
        MutexLocker guard(windows.tableLock);
        // Taken in a short lock hold of its own, so that publishing the endpoint does not block
        // the table. If publishing fails the id is skipped; ids are never handed out twice.
        id = windows.nextId++;
    }
    DWORD error = ERROR_SUCCESS;
    auto record = std::make_shared<windowing::WindowRecord>();
    record->endpoint = windowing::PublishedEndpoint::Publish(title, id, &error);
    if (!record->endpoint) {
        SetLastError(error);
        return nullptr;
    }
    record->id = id;
    record->title = title;
    record->procedure = std::move(procedure);
    record->queue = windowing::SharedCurrentQueue();
    record->ownerThread = std::this_thread::get_id();
    // Watched before the window is in the table, which is fine: requests are read and dispatched
    // only when this thread next collects, after the insert below.
    queue.AddListener(id, record->endpoint->ListenFd());
    {
        MutexLocker guard(windows.tableLock);
        // From here other threads can find the window. The record must be complete by now, because
        // fields such as the procedure are later read without the lock.
        windows.locals[id] = record;
    }
    return windowing::HandleOf(id);
}

namespace {

// The window of this process that the calling thread owns, looked up under windows.tableLock;
// null with the last error set when it is another process's, gone, or another thread's.
std::shared_ptr<windowing::WindowRecord> OwnLiveWindow(windowing::WindowTable &windows, HWND window)
    REQUIRES(windows.tableLock) {
    auto it = windows.locals.find(windowing::IdOf(window));
    if (it == windows.locals.end() || it->second->destroyed) {
        // Local and remote handles come from the same counter, so an id is in at most one of the
        // two maps. A handle found among the remotes is real but belongs to another process, hence
        // access denied instead of invalid handle.
        SetLastError(windows.remotes.count(windowing::IdOf(window)) ? ERROR_ACCESS_DENIED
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
    windowing::WindowTable &windows = windowing::TheWindowTable();
    std::shared_ptr<windowing::WindowRecord> record;
    {
        MutexLocker guard(windows.tableLock);
        // The lock covers only the lookup, because the procedure may call functions that take it
        // again. The shared pointer keeps the record valid until the end.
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
        // Hides the window from new lookups before its pending messages are swept, so messages
        // sent or posted by handle from now on no longer resolve to it here.
        windows.locals.erase(record->id);
    }
    // Must come before the endpoint is reset: the endpoint owns the listening socket, and the
    // queue has to unwatch that socket while it is still open.
    windowing::CurrentQueue().RemoveWindow(record->id);
    record->endpoint.reset();
    return TRUE;
}

BOOL SetWindowTextA(HWND window, LPCSTR title) {
    if (title == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    windowing::WindowTable &windows = windowing::TheWindowTable();
    std::shared_ptr<windowing::WindowRecord> record;
    uint64_t serial = 0;
    {
        MutexLocker guard(windows.tableLock);
        record = OwnLiveWindow(windows, window);
        if (record == nullptr) {
            return FALSE;
        }
        // An unchanged title needs no new endpoint, so the sockets and files stay as they are.
        if (record->title == title) {
            return TRUE;
        }
        // A serial of its own, so that the new endpoint's files never meet the old one's.
        serial = windows.nextId++;
    }
    DWORD error = ERROR_SUCCESS;
    // The new endpoint is published before the old one is touched, so a failure leaves the window
    // reachable under its old title.
    std::unique_ptr<windowing::PublishedEndpoint> endpoint =
        windowing::PublishedEndpoint::Publish(title, serial, &error);
    if (!endpoint) {
        SetLastError(error);
        return FALSE;
    }
    // The queue keeps using the window's id, not the serial: a window with id 3 that draws serial
    // 7 is still listener 3 and keeps its handle. Both endpoints are alive here, so the old socket
    // can be drained.
    windowing::CurrentQueue().ReplaceListener(record->id, endpoint->ListenFd());
    {
        MutexLocker guard(windows.tableLock);
        record->title = title;
        // The swap leaves the old endpoint in the local variable, so that it is destroyed after
        // the lock is released.
        std::swap(record->endpoint, endpoint);
    }
    endpoint.reset();  // the old title's files go
    return TRUE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    // Searching by class is not supported: a class name is refused, and so is a missing title.
    if (className != nullptr || windowName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string title = windowName;
    windowing::WindowTable &windows = windowing::TheWindowTable();
    {
        MutexLocker guard(windows.tableLock);
        for (const auto &[id, record] : windows.locals) {
            // Windows of this process, on whatever thread, take precedence over those of other
            // processes.
            if (!record->destroyed && record->title == title) {
                return windowing::HandleOf(id);
            }
        }
    }
    // The search runs without the table lock, which is taken again below for the handles of remote
    // windows.
    std::vector<windowing::FoundEndpoint> found = windowing::FindEndpoints(title);
    MutexLocker guard(windows.tableLock);
    // Handles of remote windows that have gone are dropped here, so the table stays small.
    for (auto it = windows.remotes.begin(); it != windows.remotes.end();) {
        struct stat st {};
        if (::stat(it->second.titlePath.c_str(), &st) != 0) {
            // Both maps are cleaned together to keep them paired. The socket path is read from the
            // remote entry, so this erase has to precede the one that frees the entry.
            windows.remoteBySocket.erase(it->second.socketPath);
            it = windows.remotes.erase(it);
        } else {
            ++it;
        }
    }
    if (found.empty()) {
        // Finding nothing is not an error; clearing the last error lets the caller tell it from a
        // bad argument.
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    const windowing::FoundEndpoint &endpoint = found.front();
    // The socket path identifies a remote window, so repeated searches that find the same endpoint
    // return the same handle instead of filling the table with new ones.
    auto known = windows.remoteBySocket.find(endpoint.socketPath);
    if (known != windows.remoteBySocket.end()) {
        return windowing::HandleOf(known->second);
    }
    uint64_t id = windows.nextId++;
    windows.remotes[id] =
        windowing::RemoteWindow{endpoint.socketPath, endpoint.titlePath, endpoint.pid};
    windows.remoteBySocket[endpoint.socketPath] = id;
    return windowing::HandleOf(id);
}

BOOL IsWindow(HWND window) {
    windowing::Target target;
    if (!windowing::ResolveTarget(window, &target)) {
        return FALSE;
    }
    // A local window that resolves is alive. A remote handle may outlast its window, so its
    // endpoint is checked as well.
    return !target.isRemote || windowing::EndpointAlive(target.remote.titlePath) ? TRUE : FALSE;
}

// A return of 0 may be the window's own answer or a failure to reach it. Callers that must tell
// these apart can use SendMessageTimeoutA.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!windowing::ValidCopyData(message, lParam)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    windowing::Target target;
    if (!windowing::ResolveTarget(window, &target)) {
        return 0;
    }
    LRESULT result = 0;
    if (target.isRemote) {
        windowing::SendToRemote(target.remote, message, wParam, lParam, -1, true, &result);
    } else {
        windowing::SendToLocal(target.local, window, message, wParam, lParam, -1, true, false,
                               &result);
    }
    return result;
}

LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMilliseconds, DWORD_PTR *result) {
    if (result != nullptr) {
        *result = 0;
    }
    if (!windowing::ValidCopyData(message, lParam)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    windowing::Target target;
    if (!windowing::ResolveTarget(window, &target)) {
        return 0;
    }
    // The sum is made in 64 bits, so even the largest timeout cannot overflow it. At 10000 with a
    // timeout of 500, the deadline is 10500.
    const int64_t deadline = windowing::NowMs() + timeoutMilliseconds;
    const bool pumpOwn = (flags & SMTO_BLOCK) == 0;
    const bool abortIfHung = (flags & SMTO_ABORTIFHUNG) != 0;
    LRESULT answer = 0;
    bool answered;
    if (target.isRemote) {
        // For a remote window the hang test is whether its process is stopped; for a local one the
        // flag is handed on to SendToLocal.
        if (abortIfHung && windowing::ProcessStopped(target.remote.pid)) {
            // Left for the window if that takes no waiting; it sees it once resumed.
            windowing::SendRequest(target.remote, windowing::RequestKind::Send, message, wParam,
                                   lParam, false);
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        answered = windowing::SendToRemote(target.remote, message, wParam, lParam, deadline,
                                           pumpOwn, &answer);
    } else {
        answered = windowing::SendToLocal(target.local, window, message, wParam, lParam, deadline,
                                          pumpOwn, abortIfHung, &answer);
    }
    // The return value says whether an answer came, and *result holds the answer. A window that
    // answers 0 therefore yields TRUE with *result 0, while a failure yields 0.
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
    windowing::Target target;
    if (!windowing::ResolveTarget(window, &target)) {
        return FALSE;
    }
    if (target.isRemote) {
        // Only the validity of the returned connection matters. It is dropped at once, since the
        // receiver queues a Post request without replying.
        return windowing::SendRequest(target.remote, windowing::RequestKind::Post, message, wParam,
                                      lParam)
                       .IsValid()
                   ? TRUE
                   : FALSE;
    }
    // The queue may be gone or closed if the owning thread ended after the window was resolved.
    // Both cases are reported as an invalid window.
    std::shared_ptr<windowing::ThreadQueue> queue = target.local->queue.lock();
    if (!queue || !queue->EnqueuePosted(MSG{window, message, wParam, lParam})) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetMessageA(MSG *msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // The result has three values: TRUE for a message, FALSE for WM_QUIT and -1 for a null
        // pointer. A loop that only tests for non-zero would take -1 for a message.
        return -1;
    }
    windowing::ThreadQueue &queue = windowing::CurrentQueue();
    // Takes in what has already arrived, so that waiting requests from other processes are handled
    // before a posted message is returned.
    queue.Collect(0);
    for (;;) {
        // Sent messages are delivered inside this call and are not returned to the caller; each
        // round handles them before it looks at posted ones.
        queue.DispatchSent();
        if (queue.TakePosted(msg, window, filterMin, filterMax)) {
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        // Waits without limit for the next event. The wake-up may be for a sent message or for a
        // posted one that the filter rejects, so the loop checks again; a rejected message stays
        // queued.
        queue.Collect(-1);
    }
}

LRESULT DispatchMessageA(const MSG *msg) {
    // A message without a window, such as WM_QUIT, has no procedure to go to and is passed over
    // without setting an error.
    if (msg == nullptr || msg->hwnd == nullptr) {
        return 0;
    }
    std::shared_ptr<windowing::WindowRecord> record =
        windowing::FindLocal(windowing::IdOf(msg->hwnd));
    // Procedures run only on the thread that owns their window, so a message copied to another
    // thread is refused.
    if (!record || record->ownerThread != std::this_thread::get_id()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return record->procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// The quit message goes to the back of the calling thread's queue, with the exit code in wParam.
// PumpWindowMessages leaves it there until GetMessageA takes it.
void PostQuitMessage(int exitCode) {
    windowing::CurrentQueue().EnqueuePosted(
        MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

// Returns after the first round that delivers something instead of using up the timeout; 0 means
// that the time ran out with nothing delivered.
int PumpWindowMessages(DWORD timeoutMilliseconds) {
    windowing::ThreadQueue &queue = windowing::CurrentQueue();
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
        // No deadline applies here, so the next round blocks until some event arrives.
        if (timeoutMilliseconds == INFINITE) {
            waitMs = -1;
            continue;
        }
        // Recomputed each round, because a wake-up may deliver nothing. With a timeout of 100 and
        // 30 ms used, the next wait is 70. The cast drops fractions, so less than a millisecond
        // left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return 0;
        }
        waitMs = static_cast<int>(left);
    }
}

// Creates the queue if the thread has none yet. The descriptor remains the queue's own and callers
// must not close it; it must be watched for the same thread that pumps, since each thread has a
// different one.
int WindowMessageQueueDescriptor() {
    return windowing::CurrentQueue().Descriptor();
}

}  // namespace tovrek::platform::win32
