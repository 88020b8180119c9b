// Top-level windows, their per-thread message queues, and SendMessage/PostMessage within a
// thread, between threads and between processes.
//
// Every thread that owns windows (or waits in GetMessageA/PumpWindowMessages) has one queue:
// an epoll descriptor that watches the queue's wake-up eventfd, the listening sockets of the
// thread's windows and connections whose request has not arrived yet. Event loops other than
// GetMessageA (Qt) watch that one descriptor and call PumpWindowMessages(0) when it is readable.
#include "platform/windowing/windowing.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/windowing_internal.h"

namespace {

using platform::windowing::ConnectEndpoint;
using platform::windowing::EndpointAlive;
using platform::windowing::FindEndpoints;
using platform::windowing::kMaxCopyDataBytes;
using platform::windowing::kRequestMagic;
using platform::windowing::PublishedEndpoint;
using platform::windowing::ReplyFrame;
using platform::windowing::RequestHeader;
using platform::windowing::RequestKind;

// What an epoll event of a queue refers to: the kind in the top byte, an id or fd below.
enum class Source : uint64_t { Wake = 1, Listener = 2, Connection = 3 };
constexpr int kSourceShift = 56;
constexpr uint64_t kSourceValueMask = (uint64_t(1) << kSourceShift) - 1;

uint64_t Tag(Source source, uint64_t value) {
    return (static_cast<uint64_t>(source) << kSourceShift) | value;
}

// A thread that owns windows and has taken no message for this long, while not waiting for one,
// is hung.
constexpr int64_t kHungAfterMs = 5000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t IdOf(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}
HWND HandleOf(uint64_t id) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

// A SendMessage between threads of this process. Shared by sender and receiver so that the
// receiver's final write never hits a descriptor the sender already closed.
struct SentCall {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    std::atomic<bool> done{false};
    UniqueFd doneFd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    // WM_COPYDATA travels as a copy, so that a sender that stopped waiting may free its data.
    COPYDATASTRUCT copyData{};
    std::vector<BYTE> payload;

    void Complete(LRESULT value) {
        result = value;
        done.store(true, std::memory_order_release);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(doneFd.Get(), &one, sizeof one);
    }
};

// A message from another process, received and waiting for the window's thread.
struct RemoteCall {
    UniqueFd connection;
    uint64_t windowId = 0;
    RequestHeader header{};
    std::vector<BYTE> payload;
};

class ThreadQueue;

// A window of this process. `destroyed`, `title` and `endpoint` are guarded by the registry
// lock; the other fields do not change after creation.
struct WindowRecord {
    uint64_t id = 0;
    std::string title;
    WindowProcedure procedure;
    std::weak_ptr<ThreadQueue> queue;
    std::thread::id ownerThread;
    std::unique_ptr<PublishedEndpoint> endpoint;
    bool destroyed = false;
};

// A window of another process, as FindWindowA found it.
struct RemoteWindow {
    std::string socketPath;
    std::string titlePath;
    pid_t pid = 0;
};

// Every handle this process gave out. Never destroyed, so that thread-exit cleanup at process
// exit still finds it.
struct Registry {
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<WindowRecord>> locals;
    std::map<uint64_t, RemoteWindow> remotes;
    std::map<std::string, uint64_t> remoteBySocket;
    uint64_t nextId = 1;
};

Registry &TheRegistry() {
    static Registry *registry = new Registry;
    return *registry;
}

std::shared_ptr<WindowRecord> FindLocal(uint64_t id) {
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.locals.find(id);
    if (it == registry.locals.end() || it->second->destroyed) {
        return nullptr;
    }
    return it->second;
}

bool SendAll(int fd, const void *data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
}

// The message queue of one thread. The public enqueue functions may be called from any thread;
// everything else only on the owning thread.
class ThreadQueue {
public:
    ThreadQueue()
        : epollFd(::epoll_create1(EPOLL_CLOEXEC)),
          wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = Tag(Source::Wake, 0);
        ::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, wakeFd.Get(), &event);
    }

    int Descriptor() const { return epollFd.Get(); }

    // Any thread: whether the owning thread has stopped taking messages.
    bool Hung() const {
        return !waitingForMessages.load(std::memory_order_relaxed) &&
               NowMs() - lastServicedMs.load(std::memory_order_relaxed) > kHungAfterMs;
    }
    // The owning thread waits in a way that takes messages sent to it as they come.
    void SetWaitingForMessages(bool waiting) {
        waitingForMessages.store(waiting, std::memory_order_relaxed);
        lastServicedMs.store(NowMs(), std::memory_order_relaxed);
    }

    bool EnqueueSent(std::shared_ptr<SentCall> call) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed) {
                return false;
            }
            sentCalls.push_back(std::move(call));
        }
        Wake();
        return true;
    }

    bool EnqueuePosted(const MSG &msg) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed) {
                return false;
            }
            posted.push_back(msg);
        }
        Wake();
        return true;
    }

    void AddListener(uint64_t windowId, int fd) {
        listeners[windowId] = fd;
        Watch(fd, Tag(Source::Listener, windowId));
    }

    // The window's listening socket changes (a new title): connections already waiting at the
    // old one are taken first, so no sender loses its message.
    void ReplaceListener(uint64_t windowId, int fd) {
        auto listener = listeners.find(windowId);
        if (listener != listeners.end()) {
            AcceptFrom(windowId);
            ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, listener->second, nullptr);
            listeners.erase(listener);
        }
        AddListener(windowId, fd);
    }

    // Forgets everything addressed to a window that is being destroyed. Senders waiting for it
    // get 0 at once.
    void RemoveWindow(uint64_t windowId) {
        auto listener = listeners.find(windowId);
        if (listener != listeners.end()) {
            ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, listener->second, nullptr);
            listeners.erase(listener);
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second.windowId == windowId) {
                ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, it->first, nullptr);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(remoteCalls, [&](const RemoteCall &c) { return c.windowId == windowId; });
        std::vector<std::shared_ptr<SentCall>> orphans;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = sentCalls.begin(); it != sentCalls.end();) {
                if (IdOf((*it)->window) == windowId) {
                    orphans.push_back(std::move(*it));
                    it = sentCalls.erase(it);
                } else {
                    ++it;
                }
            }
            std::erase_if(posted, [&](const MSG &m) { return IdOf(m.hwnd) == windowId; });
        }
        for (auto &call : orphans) {
            call->Complete(0);
        }
    }

    // Takes in whatever the watched descriptors have, waiting up to timeoutMs (-1: no limit)
    // for the first event.
    void Collect(int timeoutMs) {
        epoll_event events[32];
        SetWaitingForMessages(timeoutMs != 0);
        int count = ::epoll_wait(epollFd.Get(), events, 32, timeoutMs);
        SetWaitingForMessages(false);
        for (int i = 0; i < count; ++i) {
            uint64_t value = events[i].data.u64 & kSourceValueMask;
            switch (static_cast<Source>(events[i].data.u64 >> kSourceShift)) {
                case Source::Wake: {
                    uint64_t ignored;
                    [[maybe_unused]] ssize_t n = ::read(wakeFd.Get(), &ignored, sizeof ignored);
                    break;
                }
                case Source::Listener:
                    AcceptFrom(value);
                    break;
                case Source::Connection:
                    ReadRequest(static_cast<int>(value));
                    break;
            }
        }
    }

    // Delivers every sent message waiting, from this process and others; returns how many.
    int DispatchSent() {
        int delivered = 0;
        for (;;) {
            std::shared_ptr<SentCall> call;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!sentCalls.empty()) {
                    call = std::move(sentCalls.front());
                    sentCalls.pop_front();
                }
            }
            if (call) {
                call->Complete(Deliver(call->window, call->message, call->wParam, call->lParam));
                ++delivered;
                continue;
            }
            if (remoteCalls.empty()) {
                return delivered;
            }
            RemoteCall remote = std::move(remoteCalls.front());
            remoteCalls.pop_front();
            LRESULT result = 0;
            if (remote.header.message == WM_COPYDATA) {
                COPYDATASTRUCT data{static_cast<ULONG_PTR>(remote.header.dwData),
                                    remote.header.cbData,
                                    remote.payload.empty() ? nullptr : remote.payload.data()};
                result = Deliver(HandleOf(remote.windowId), WM_COPYDATA,
                                 static_cast<WPARAM>(remote.header.wParam),
                                 reinterpret_cast<LPARAM>(&data));
            } else {
                result = Deliver(HandleOf(remote.windowId), remote.header.message,
                                 static_cast<WPARAM>(remote.header.wParam),
                                 static_cast<LPARAM>(remote.header.lParam));
            }
            ReplyFrame reply{static_cast<int64_t>(result)};
            SendAll(remote.connection.Get(), &reply, sizeof reply);
            ++delivered;
        }
    }

    // The first posted message that passes the filter; WM_QUIT passes every filter.
    bool TakePosted(MSG *msg, HWND window, UINT filterMin, UINT filterMax) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = posted.begin(); it != posted.end(); ++it) {
            bool inRange = (filterMin == 0 && filterMax == 0) ||
                           (it->message >= filterMin && it->message <= filterMax);
            bool forWindow = window == nullptr || it->hwnd == window;
            if (it->message == WM_QUIT || (inRange && forWindow)) {
                *msg = *it;
                posted.erase(it);
                return true;
            }
        }
        return false;
    }

    // Dispatches posted messages, leaving WM_QUIT for GetMessageA; returns how many.
    int DispatchPosted() {
        int delivered = 0;
        for (;;) {
            MSG msg{};
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = std::find_if(posted.begin(), posted.end(),
                                       [](const MSG &m) { return m.message != WM_QUIT; });
                if (it == posted.end()) {
                    return delivered;
                }
                msg = *it;
                posted.erase(it);
            }
            Deliver(msg.hwnd, msg.message, msg.wParam, msg.lParam);
            ++delivered;
        }
    }

    // The thread ends: its windows go away and everybody waiting on it is answered 0.
    void Shutdown() {
        std::vector<std::shared_ptr<WindowRecord>> owned;
        {
            Registry &registry = TheRegistry();
            std::lock_guard<std::mutex> guard(registry.lock);
            for (auto it = registry.locals.begin(); it != registry.locals.end();) {
                if (it->second->queue.lock().get() == this) {
                    it->second->destroyed = true;
                    owned.push_back(std::move(it->second));
                    it = registry.locals.erase(it);
                } else {
                    ++it;
                }
            }
        }
        owned.clear();  // unpublishes the endpoints
        std::deque<std::shared_ptr<SentCall>> orphans;
        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
            orphans.swap(sentCalls);
            posted.clear();
        }
        for (auto &call : orphans) {
            call->Complete(0);
        }
        remoteCalls.clear();
        connections.clear();
        listeners.clear();
    }

private:
    struct PendingConnection {
        UniqueFd fd;
        uint64_t windowId;
    };

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd.Get(), &one, sizeof one);
    }

    void Watch(int fd, uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        ::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd, &event);
    }

    // Calls the window's procedure when the window lives and belongs to this thread.
    LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        std::shared_ptr<WindowRecord> record = FindLocal(IdOf(window));
        if (!record || record->ownerThread != std::this_thread::get_id()) {
            return 0;
        }
        return record->procedure(window, message, wParam, lParam);
    }

    void AcceptFrom(uint64_t windowId) {
        auto listener = listeners.find(windowId);
        if (listener == listeners.end()) {
            return;
        }
        for (;;) {
            int fd = ::accept4(listener->second, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // EAGAIN: all taken; anything else: the sender sees its connect fail
            }
            connections[fd] = PendingConnection{UniqueFd(fd), windowId};
            Watch(fd, Tag(Source::Connection, static_cast<uint64_t>(fd)));
        }
    }

    void ReadRequest(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end()) {
            return;
        }
        std::vector<BYTE> packet(sizeof(RequestHeader) + kMaxCopyDataBytes);
        ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, fd, nullptr);
        PendingConnection connection = std::move(it->second);
        connections.erase(it);

        RequestHeader header{};
        if (n < static_cast<ssize_t>(sizeof header) || static_cast<size_t>(n) > packet.size()) {
            return;  // closed, truncated or oversized: the sender is answered 0
        }
        std::memcpy(&header, packet.data(), sizeof header);
        size_t payloadBytes = static_cast<size_t>(n) - sizeof header;
        if (header.magic != kRequestMagic || header.cbData != payloadBytes ||
            (header.message != WM_COPYDATA && payloadBytes != 0)) {
            return;
        }
        if (header.kind == static_cast<uint32_t>(RequestKind::Post)) {
            if (header.message != WM_COPYDATA) {
                EnqueuePosted(MSG{HandleOf(connection.windowId), header.message,
                                  static_cast<WPARAM>(header.wParam),
                                  static_cast<LPARAM>(header.lParam)});
            }
            return;
        }
        if (header.kind != static_cast<uint32_t>(RequestKind::Send)) {
            return;
        }
        RemoteCall call;
        call.connection = std::move(connection.fd);
        call.windowId = connection.windowId;
        call.header = header;
        call.payload.assign(packet.begin() + sizeof header,
                            packet.begin() + static_cast<ptrdiff_t>(n));
        remoteCalls.push_back(std::move(call));
    }

    UniqueFd epollFd;
    UniqueFd wakeFd;
    std::atomic<bool> waitingForMessages{false};
    std::atomic<int64_t> lastServicedMs{NowMs()};

    std::mutex lock;  // guards sentCalls, posted and closed
    std::deque<std::shared_ptr<SentCall>> sentCalls;
    std::deque<MSG> posted;
    bool closed = false;

    // Owning thread only.
    std::map<uint64_t, int> listeners;  // window id -> listening socket (owned by the endpoint)
    std::map<int, PendingConnection> connections;
    std::deque<RemoteCall> remoteCalls;
};

// Ends the thread's queue when the thread ends.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) {
            queue->Shutdown();
        }
    }
};
thread_local QueueHolder currentQueue;

ThreadQueue &CurrentQueue() {
    if (!currentQueue.queue) {
        currentQueue.queue = std::make_shared<ThreadQueue>();
    }
    return *currentQueue.queue;
}

// Waits until `ready` says the answer is there, or until deadlineMs (NowMs clock; -1: no
// limit); whether the answer came. Meanwhile, when pumpOwn, messages sent to this thread's own
// windows are delivered, so two threads (or processes) sending to each other do not deadlock.
template <typename Ready>
bool WaitForAnswer(int answerFd, Ready ready, int64_t deadlineMs, bool pumpOwn) {
    ThreadQueue *own = pumpOwn ? currentQueue.queue.get() : nullptr;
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

// Whether a process is stopped by a signal or a debugger: it takes no message until resumed.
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

// Opens a connection to a remote window and writes one request; invalid when the window is
// gone. Without mayWait the connection is not waited for: a window whose process takes no
// connections (stopped) and has a full backlog fails with ERROR_TIMEOUT. Until deadlineMs
// (-1: none) such a connection is tried again.
UniqueFd SendRequest(const RemoteWindow &remote, RequestKind kind, UINT message, WPARAM wParam,
                     LPARAM lParam, bool mayWait = true, int64_t deadlineMs = -1) {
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

struct Target {
    std::shared_ptr<WindowRecord> local;
    RemoteWindow remote;
    bool isRemote = false;
};

bool ResolveTarget(HWND window, Target *target) {
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    uint64_t id = IdOf(window);
    auto local = registry.locals.find(id);
    if (local != registry.locals.end() && !local->second->destroyed) {
        target->local = local->second;
        return true;
    }
    auto remote = registry.remotes.find(id);
    if (remote != registry.remotes.end()) {
        target->remote = remote->second;
        target->isRemote = true;
        return true;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace

HWND platform::windowing::FindWindowOfThisThread(const char *title) {
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto &[id, record] : registry.locals) {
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
    Registry &registry = TheRegistry();
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        id = registry.nextId++;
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
    record->queue = currentQueue.queue;
    record->ownerThread = std::this_thread::get_id();
    queue.AddListener(id, record->endpoint->ListenFd());
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.locals[id] = record;
    }
    return HandleOf(id);
}

namespace {

// The window of this process that the calling thread owns, looked up under registry.lock;
// null with the last error set when it is another process's, gone, or another thread's.
std::shared_ptr<WindowRecord> OwnLiveWindow(Registry &registry, HWND window) {
    auto it = registry.locals.find(IdOf(window));
    if (it == registry.locals.end() || it->second->destroyed) {
        SetLastError(registry.remotes.count(IdOf(window)) ? ERROR_ACCESS_DENIED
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
    Registry &registry = TheRegistry();
    std::shared_ptr<WindowRecord> record;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        record = OwnLiveWindow(registry, window);
        if (record == nullptr) {
            return FALSE;
        }
    }
    // The procedure still sees its window during WM_DESTROY.
    record->procedure(window, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        record->destroyed = true;
        registry.locals.erase(record->id);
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
    Registry &registry = TheRegistry();
    std::shared_ptr<WindowRecord> record;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        record = OwnLiveWindow(registry, window);
        if (record == nullptr) {
            return FALSE;
        }
        if (record->title == title) {
            return TRUE;
        }
        // A serial of its own, so that the new endpoint's files never meet the old one's.
        serial = registry.nextId++;
    }
    DWORD error = ERROR_SUCCESS;
    std::unique_ptr<PublishedEndpoint> endpoint = PublishedEndpoint::Publish(title, serial, &error);
    if (!endpoint) {
        SetLastError(error);
        return FALSE;
    }
    CurrentQueue().ReplaceListener(record->id, endpoint->ListenFd());
    {
        std::lock_guard<std::mutex> guard(registry.lock);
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
    Registry &registry = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        for (const auto &[id, record] : registry.locals) {
            if (!record->destroyed && record->title == title) {
                return HandleOf(id);
            }
        }
    }
    std::vector<platform::windowing::FoundEndpoint> found = FindEndpoints(title);
    std::lock_guard<std::mutex> guard(registry.lock);
    // Handles of remote windows that have gone are dropped here, so the table stays small.
    for (auto it = registry.remotes.begin(); it != registry.remotes.end();) {
        struct stat st {};
        if (::stat(it->second.titlePath.c_str(), &st) != 0) {
            registry.remoteBySocket.erase(it->second.socketPath);
            it = registry.remotes.erase(it);
        } else {
            ++it;
        }
    }
    if (found.empty()) {
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    const platform::windowing::FoundEndpoint &endpoint = found.front();
    auto known = registry.remoteBySocket.find(endpoint.socketPath);
    if (known != registry.remoteBySocket.end()) {
        return HandleOf(known->second);
    }
    uint64_t id = registry.nextId++;
    registry.remotes[id] = RemoteWindow{endpoint.socketPath, endpoint.titlePath, endpoint.pid};
    registry.remoteBySocket[endpoint.socketPath] = id;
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
