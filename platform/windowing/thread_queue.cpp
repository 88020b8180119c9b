// A thread's message queue: an epoll descriptor that watches the queue's wake-up eventfd, the
// listening sockets of the thread's windows and connections whose request has not arrived yet.
#include "platform/windowing/thread_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/windowing/window_table.h"

namespace tovrek::platform::windowing {

namespace {

// What an epoll event of a queue refers to: the kind in the top byte, an id or fd below.
enum class Source : uint64_t { Wake = 1, Listener = 2, Connection = 3 };
// With a shift of 56, Tag(Source::Listener, 5) gives 0x0200000000000005: shifting right by 56
// recovers 2, and the mask recovers 5.
constexpr int kSourceShift = 56;
constexpr uint64_t kSourceValueMask = (uint64_t(1) << kSourceShift) - 1;

// The value has to fit in 56 bits, or its upper bits would change the kind that Collect reads
// back.
uint64_t Tag(Source source, uint64_t value) {
    return (static_cast<uint64_t>(source) << kSourceShift) | value;
}

// Makes one attempt without blocking and counts a partial send as failure. MSG_NOSIGNAL turns a
// peer that has already closed into an error return instead of a SIGPIPE that could end the
// process.
bool SendAll(int fd, const void *data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
}

// Ends the thread's queue when the thread ends.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    // Runs on the ending thread itself, which Shutdown needs because it touches containers that
    // have no lock. Senders may still hold the queue through a shared_ptr afterwards, so Shutdown
    // also marks it closed.
    ~QueueHolder() {
        if (queue) {
            queue->Shutdown();
        }
    }
};
thread_local QueueHolder currentQueue;

}  // namespace

ThreadQueue::ThreadQueue()
    : epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(Source::Wake, 0);
    ::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, wakeFd.Get(), &event);
}

// A thread blocked in Collect is never hung, however long it waits. Otherwise the limit is
// exclusive: last serviced at 10000, it is not hung at 15000 but is at 15001.
bool ThreadQueue::Hung() const {
    return !waitingForMessages.load(std::memory_order_relaxed) &&
           NowMs() - lastServicedMs.load(std::memory_order_relaxed) > kHungAfterMs;
}

// The time is stamped on entering and on leaving a wait, so the hang limit counts from the end of
// the last wait and not from its start.
void ThreadQueue::SetWaitingForMessages(bool waiting) {
    waitingForMessages.store(waiting, std::memory_order_relaxed);
    lastServicedMs.store(NowMs(), std::memory_order_relaxed);
}

bool ThreadQueue::EnqueueSent(std::shared_ptr<SentCall> call) {
    {
        // The closed check and the push share one lock hold. A call therefore either gets in
        // before Shutdown swaps the queue out and is completed there, or is refused here; none is
        // left without an answer.
        MutexLocker guard(queueLock);
        if (closed) {
            return false;
        }
        sentCalls.push_back(std::move(call));
    }
    // Done after the lock is released, so that the woken thread does not run straight into it.
    Wake();
    return true;
}

bool ThreadQueue::EnqueuePosted(const MSG &msg) {
    {
        MutexLocker guard(queueLock);
        if (closed) {
            return false;
        }
        posted.push_back(msg);
    }
    Wake();
    return true;
}

// The event carries the window id and not the descriptor, so AcceptFrom looks up whichever socket
// the window has now. The descriptor is only borrowed and must stay open until it is taken out of
// the epoll set.
void ThreadQueue::AddListener(uint64_t windowId, int fd) {
    listeners[windowId] = fd;
    Watch(fd, Tag(Source::Listener, windowId));
}

void ThreadQueue::ReplaceListener(uint64_t windowId, int fd) {
    auto listener = listeners.find(windowId);
    if (listener != listeners.end()) {
        AcceptFrom(windowId);
        ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, listener->second, nullptr);
        listeners.erase(listener);
    }
    AddListener(windowId, fd);
}

void ThreadQueue::RemoveWindow(uint64_t windowId) {
    auto listener = listeners.find(windowId);
    if (listener != listeners.end()) {
        ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, listener->second, nullptr);
        listeners.erase(listener);
    }
    // Connections accepted for the window whose request has not been read yet. Each is unwatched
    // before the erase drops its descriptor.
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.windowId == windowId) {
            ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, it->first, nullptr);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(remoteCalls, [&](const RemoteCall &c) { return c.windowId == windowId; });
    // Calls are moved out under the lock and completed after it, so waking the senders does not
    // lengthen the lock hold.
    std::vector<std::shared_ptr<SentCall>> orphans;
    {
        MutexLocker guard(queueLock);
        for (auto it = sentCalls.begin(); it != sentCalls.end();) {
            if (IdOf((*it)->window) == windowId) {
                orphans.push_back(std::move(*it));
                it = sentCalls.erase(it);
            } else {
                ++it;
            }
        }
        // A WM_QUIT from PostQuitMessage has a null window, hence id 0. Window ids start at 1, so
        // it survives the removal of any window.
        std::erase_if(posted, [&](const MSG &m) { return IdOf(m.hwnd) == windowId; });
    }
    for (auto &call : orphans) {
        call->Complete(0);
    }
}

// Only takes input in: requests go to the queues and no window procedure runs from here. Callers
// follow up with DispatchSent and, where wanted, posted messages. A failed wait gives a count of
// -1, which skips the loop.
void ThreadQueue::Collect(int timeoutMs) {
    epoll_event events[32];
    SetWaitingForMessages(timeoutMs != 0);
    // The watches are level-triggered, so anything beyond 32 ready descriptors is reported again
    // by the next call.
    int count = ::epoll_wait(epollFd.Get(), events, 32, timeoutMs);
    SetWaitingForMessages(false);
    for (int i = 0; i < count; ++i) {
        uint64_t value = events[i].data.u64 & kSourceValueMask;
        switch (static_cast<Source>(events[i].data.u64 >> kSourceShift)) {
            case Source::Wake: {
                uint64_t ignored;
                // One read resets the eventfd to zero however many wake-ups were written. Nothing
                // is lost by that, as the messages themselves sit in the queues.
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

// Calls from this process go first, and their queue is checked again after every delivery. The
// lock is free while a procedure runs, so the procedure may send, post or dispatch again.
int ThreadQueue::DispatchSent() {
    int delivered = 0;
    for (;;) {
        std::shared_ptr<SentCall> call;
        {
            MutexLocker guard(queueLock);
            if (!sentCalls.empty()) {
                call = std::move(sentCalls.front());
                sentCalls.pop_front();
            }
        }
        if (call) {
            // Deliver returns 0 when the window is gone, so the sender is released in that case
            // too.
            call->Complete(Deliver(call->window, call->message, call->wParam, call->lParam));
            ++delivered;
            continue;
        }
        if (remoteCalls.empty()) {
            return delivered;
        }
        // Taken out of the deque before delivery, because the procedure may dispatch again or
        // destroy a window and so change the deque.
        RemoteCall remote = std::move(remoteCalls.front());
        remoteCalls.pop_front();
        LRESULT result = 0;
        // The sender's lParam would be an address in another process. The structure is rebuilt
        // around the received bytes and is valid only until the procedure returns.
        if (remote.header.message == WM_COPYDATA) {
            COPYDATASTRUCT data{static_cast<ULONG_PTR>(remote.header.dwData), remote.header.cbData,
                                remote.payload.empty() ? nullptr : remote.payload.data()};
            result =
                Deliver(HandleOf(remote.windowId), WM_COPYDATA,
                        static_cast<WPARAM>(remote.header.wParam), reinterpret_cast<LPARAM>(&data));
        } else {
            result = Deliver(HandleOf(remote.windowId), remote.header.message,
                             static_cast<WPARAM>(remote.header.wParam),
                             static_cast<LPARAM>(remote.header.lParam));
        }
        ReplyFrame reply{static_cast<int64_t>(result)};
        // The outcome is ignored: a sender that stopped waiting has no use for the reply, and the
        // message has been delivered.
        SendAll(remote.connection.Get(), &reply, sizeof reply);
        ++delivered;
    }
}

bool ThreadQueue::TakePosted(MSG *msg, HWND window, UINT filterMin, UINT filterMax) {
    MutexLocker guard(queueLock);
    for (auto it = posted.begin(); it != posted.end(); ++it) {
        // Two zero bounds mean no range; otherwise both ends count, so 0x100 to 0x108 takes 0x100
        // and 0x108.
        bool inRange = (filterMin == 0 && filterMax == 0) ||
                       (it->message >= filterMin && it->message <= filterMax);
        bool forWindow = window == nullptr || it->hwnd == window;
        // The scan runs in posting order, so matching messages posted before WM_QUIT are returned
        // ahead of it.
        if (it->message == WM_QUIT || (inRange && forWindow)) {
            *msg = *it;
            posted.erase(it);
            return true;
        }
    }
    return false;
}

int ThreadQueue::DispatchPosted() {
    int delivered = 0;
    for (;;) {
        MSG msg{};
        {
            MutexLocker guard(queueLock);
            // Searches from the front each round, since the procedure just called may have posted
            // messages or removed some, which would invalidate an iterator kept across the call.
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

void ThreadQueue::Shutdown() {
    std::vector<std::shared_ptr<WindowRecord>> owned;
    {
        WindowTable &windows = TheWindowTable();
        MutexLocker guard(windows.tableLock);
        for (auto it = windows.locals.begin(); it != windows.locals.end();) {
            // Works because QueueHolder still holds its shared_ptr while its destructor runs;
            // without an owner, lock() would give null and no window would match.
            if (it->second->queue.lock().get() == this) {
                it->second->destroyed = true;
                // Keeps the record alive until the table lock is released, so that its endpoint is
                // not torn down under that lock.
                owned.push_back(std::move(it->second));
                it = windows.locals.erase(it);
            } else {
                ++it;
            }
        }
    }
    owned.clear();  // unpublishes the endpoints
    std::deque<std::shared_ptr<SentCall>> orphans;
    {
        MutexLocker guard(queueLock);
        // Set in the same lock hold that empties the queues, so nothing can be added after the
        // sweep.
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

void ThreadQueue::Wake() {
    uint64_t one = 1;
    // The write can fail for a full counter, but then the eventfd is readable already and the
    // thread wakes anyway.
    [[maybe_unused]] ssize_t n = ::write(wakeFd.Get(), &one, sizeof one);
}

void ThreadQueue::Watch(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd, &event);
}

LRESULT ThreadQueue::Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The shared pointer keeps the record and its procedure alive even if the procedure destroys
    // its own window. No lock is held during the call.
    std::shared_ptr<WindowRecord> record = FindLocal(IdOf(window));
    if (!record || record->ownerThread != std::this_thread::get_id()) {
        return 0;
    }
    return record->procedure(window, message, wParam, lParam);
}

void ThreadQueue::AcceptFrom(uint64_t windowId) {
    auto listener = listeners.find(windowId);
    if (listener == listeners.end()) {
        return;
    }
    for (;;) {
        // The listening socket has to be non-blocking for the loop to end; the flags here apply
        // only to the accepted connection.
        int fd = ::accept4(listener->second, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN: all taken; anything else: the sender sees its connect fail
        }
        connections[fd] = PendingConnection{UniqueFd(fd), windowId};
        Watch(fd, Tag(Source::Connection, static_cast<uint64_t>(fd)));
    }
}

void ThreadQueue::ReadRequest(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) {
        return;
    }
    std::vector<BYTE> packet(sizeof(RequestHeader) + kMaxCopyDataBytes);
    // One receive takes the whole request. MSG_TRUNC reports the packet's real length, so an
    // oversized one shows up as n larger than the buffer.
    ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    ::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, fd, nullptr);
    // From here the local variable owns the connection, so every early return drops it. Only a
    // valid Send request passes it on, to carry the reply.
    PendingConnection connection = std::move(it->second);
    connections.erase(it);

    RequestHeader header{};
    // The signed comparison comes first: it catches 0 for a closed peer and -1 for an error before
    // n is cast to an unsigned type.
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
            // The window is the one whose listener accepted the connection; the request does not
            // choose it.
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
    call.payload.assign(packet.begin() + sizeof header, packet.begin() + static_cast<ptrdiff_t>(n));
    // Left for DispatchSent, which answers over the connection kept in the call.
    remoteCalls.push_back(std::move(call));
}
ThreadQueue &CurrentQueue() {
    if (!currentQueue.queue) {
        currentQueue.queue = std::make_shared<ThreadQueue>();
    }
    return *currentQueue.queue;
}

// Creates the queue first if needed, so the result is never null, unlike that of
// CurrentQueueIfAny.
std::shared_ptr<ThreadQueue> SharedCurrentQueue() {
    CurrentQueue();
    return currentQueue.queue;
}

ThreadQueue *CurrentQueueIfAny() {
    return currentQueue.queue.get();
}

}  // namespace tovrek::platform::windowing
