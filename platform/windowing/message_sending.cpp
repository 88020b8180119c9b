// Sending to windows: requests to other processes' endpoints, calls queued for other threads of
// this process, and the wait for their answers that keeps taking messages sent to the waiter.
#include "platform/windowing/message_sending.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/windowing/thread_queue.h"

namespace tovrek::platform::windowing {

namespace {

// Waits until `ready` says the answer is there, or until deadlineMs (NowMs clock; -1: no
// limit); whether the answer came. Meanwhile, when pumpOwn, messages sent to this thread's own
// windows are delivered, so two threads (or processes) sending to each other do not deadlock.
template <typename Ready>
bool WaitForAnswer(int answerFd, Ready ready, int64_t deadlineMs, bool pumpOwn) {
    ThreadQueue *own = pumpOwn ? CurrentQueueIfAny() : nullptr;
    while (!ready()) {
        int waitMs = -1;
        if (deadlineMs >= 0) {
            const int64_t left = deadlineMs - NowMs();
            if (left <= 0) {
                return false;
            }
            waitMs = static_cast<int>(std::min<int64_t>(left, 60000));
        }
        pollfd fds[2] = {{answerFd, POLLIN, 0},
                         {own != nullptr ? own->Descriptor() : -1, POLLIN, 0}};
        if (own != nullptr) {
            own->SetWaitingForMessages(true);
        }
        const int polled = ::poll(fds, own != nullptr ? 2 : 1, waitMs);
        if (own != nullptr) {
            own->SetWaitingForMessages(false);
        }
        if (polled < 0 && errno != EINTR) {
            return false;
        }
        if (own != nullptr && polled > 0 && (fds[1].revents & POLLIN)) {
            own->Collect(0);
            own->DispatchSent();
        }
    }
    return true;
}

}  // namespace

bool ProcessStopped(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may hold anything; the state follows its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    const char state = text[close + 2];
    return state == 'T' || state == 't';
}

bool ValidCopyData(UINT message, LPARAM lParam) {
    if (message != WM_COPYDATA) {
        return true;
    }
    const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
    return data != nullptr && (data->cbData == 0 || data->lpData != nullptr);
}

UniqueFd SendRequest(const RemoteWindow &remote, RequestKind kind, UINT message, WPARAM wParam,
                     LPARAM lParam, bool mayWait, int64_t deadlineMs) {
    RequestHeader header{kRequestMagic,
                         static_cast<uint32_t>(kind),
                         message,
                         0,
                         static_cast<uint64_t>(wParam),
                         static_cast<int64_t>(lParam),
                         0};
    iovec parts[2] = {{&header, sizeof header}, {nullptr, 0}};
    if (message == WM_COPYDATA) {
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (data->cbData > kMaxCopyDataBytes) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return UniqueFd();
        }
        header.lParam = 0;
        header.dwData = static_cast<uint64_t>(data->dwData);
        header.cbData = data->cbData;
        parts[1] = {data->lpData, data->cbData};
    }
    UniqueFd connection = ConnectEndpoint(remote.socketPath, mayWait);
    while (!connection.IsValid() && errno == EAGAIN && deadlineMs >= 0 && NowMs() < deadlineMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        connection = ConnectEndpoint(remote.socketPath, false);
    }
    if (!connection.IsValid()) {
        SetLastError(errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
        return UniqueFd();
    }
    msghdr packet{};
    packet.msg_iov = parts;
    packet.msg_iovlen = header.cbData > 0 ? 2 : 1;
    ssize_t sent;
    do {
        sent = ::sendmsg(connection.Get(), &packet, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof header + header.cbData)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return UniqueFd();
    }
    return connection;
}

// Sends and waits until deadlineMs (-1: no limit); whether the window answered, its answer in
// *result. A window that goes away hangs up and answers 0.
bool SendToRemote(const RemoteWindow &remote, UINT message, WPARAM wParam, LPARAM lParam,
                  int64_t deadlineMs, bool pumpOwn, LRESULT *result) {
    *result = 0;
    UniqueFd connection =
        SendRequest(remote, RequestKind::Send, message, wParam, lParam, deadlineMs < 0, deadlineMs);
    if (!connection.IsValid()) {
        return false;
    }
    bool hungUp = false;
    const bool answered = WaitForAnswer(
        connection.Get(),
        [&] {
            ReplyFrame reply{};
            ssize_t n = ::recv(connection.Get(), &reply, sizeof reply, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return false;
            }
            hungUp = n != static_cast<ssize_t>(sizeof reply);
            *result = hungUp ? 0 : static_cast<LRESULT>(reply.result);
            return true;
        },
        deadlineMs, pumpOwn);
    if (!answered) {
        // The request stays with the window; closing our end only drops its answer.
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (hungUp && deadlineMs >= 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

// Sends to a window of this process and waits until deadlineMs (-1: no limit); whether it
// answered, its answer in *result. With abortIfHung a hung window's thread gets the message
// but nobody waits for it.
bool SendToLocal(const std::shared_ptr<WindowRecord> &record, HWND window, UINT message,
                 WPARAM wParam, LPARAM lParam, int64_t deadlineMs, bool pumpOwn, bool abortIfHung,
                 LRESULT *result) {
    *result = 0;
    if (record->ownerThread == std::this_thread::get_id()) {
        *result = record->procedure(window, message, wParam, lParam);
        return true;
    }
    std::shared_ptr<ThreadQueue> queue = record->queue.lock();
    auto call = std::make_shared<SentCall>();
    call->window = window;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    if (message == WM_COPYDATA) {
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        const auto *bytes = static_cast<const BYTE *>(data->lpData);
        call->payload.assign(bytes, bytes + data->cbData);
        call->copyData = COPYDATASTRUCT{data->dwData, data->cbData,
                                        call->payload.empty() ? nullptr : call->payload.data()};
        call->lParam = reinterpret_cast<LPARAM>(&call->copyData);
    }
    const bool hung = abortIfHung && queue && queue->Hung();
    if (!queue || !call->doneFd.IsValid() || !queue->EnqueueSent(call)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    queue.reset();  // the window's thread may end while we wait; it answers 0 then
    if (hung) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (!WaitForAnswer(
            call->doneFd.Get(), [&] { return call->done.load(std::memory_order_acquire); },
            deadlineMs, pumpOwn)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    *result = call->result;
    return true;
}

bool ResolveTarget(HWND window, Target *target) {
    WindowTable &windows = TheWindowTable();
    MutexLocker guard(windows.tableLock);
    uint64_t id = IdOf(window);
    auto local = windows.locals.find(id);
    if (local != windows.locals.end() && !local->second->destroyed) {
        target->local = local->second;
        return true;
    }
    auto remote = windows.remotes.find(id);
    if (remote != windows.remotes.end()) {
        target->remote = remote->second;
        target->isRemote = true;
        return true;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace tovrek::platform::windowing
