// The message queue of one thread that owns windows or waits for messages.
#pragma once

#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/unique_fd.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/windowing.h"

namespace tovrek::platform::windowing {

// A thread that owns windows and has taken no message for this long, while not waiting for one,
// is hung.
constexpr int64_t kHungAfterMs = 5000;

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// The message queue of one thread. The public enqueue functions may be called from any thread;
// everything else only on the owning thread; what they share is guarded by queueLock.
class ThreadQueue {
public:
    ThreadQueue();

    int Descriptor() const { return epollFd.Get(); }

    // Any thread: whether the owning thread has stopped taking messages.
    bool Hung() const;
    // The owning thread waits in a way that takes messages sent to it as they come.
    void SetWaitingForMessages(bool waiting);

    bool EnqueueSent(std::shared_ptr<SentCall> call);

    bool EnqueuePosted(const MSG &msg);

    void AddListener(uint64_t windowId, int fd);

    // The window's listening socket changes (a new title): connections already waiting at the
    // old one are taken first, so no sender loses its message.
    void ReplaceListener(uint64_t windowId, int fd);

    // Forgets everything addressed to a window that is being destroyed. Senders waiting for it
    // get 0 at once.
    void RemoveWindow(uint64_t windowId);

    // Takes in whatever the watched descriptors have, waiting up to timeoutMs (-1: no limit)
    // for the first event.
    void Collect(int timeoutMs);

    // Delivers every sent message waiting, from this process and others; returns how many.
    int DispatchSent();

    // The first posted message that passes the filter; WM_QUIT passes every filter.
    bool TakePosted(MSG *msg, HWND window, UINT filterMin, UINT filterMax);

    // Dispatches posted messages, leaving WM_QUIT for GetMessageA; returns how many.
    int DispatchPosted();

    // The thread ends: its windows go away and everybody waiting on it is answered 0.
    void Shutdown();

private:
    struct PendingConnection {
        UniqueFd fd;
        uint64_t windowId;
    };

    void Wake();

    void Watch(int fd, uint64_t tag);

    // Calls the window's procedure when the window lives and belongs to this thread.
    LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void AcceptFrom(uint64_t windowId);

    void ReadRequest(int fd);

    UniqueFd epollFd;
    UniqueFd wakeFd;
    std::atomic<bool> waitingForMessages{false};
    std::atomic<int64_t> lastServicedMs{NowMs()};

    Mutex queueLock;
    std::deque<std::shared_ptr<SentCall>> sentCalls GUARDED_BY(queueLock);
    std::deque<MSG> posted GUARDED_BY(queueLock);
    bool closed GUARDED_BY(queueLock) = false;

    // Owning thread only.
    std::map<uint64_t, int> listeners;  // window id -> listening socket (owned by the endpoint)
    std::map<int, PendingConnection> connections;
    std::deque<RemoteCall> remoteCalls;
};

// The calling thread's queue, created on first use and ended with the thread.
ThreadQueue &CurrentQueue();
// The same as a pointer that windows keep to their thread's queue.
std::shared_ptr<ThreadQueue> SharedCurrentQueue();
// The calling thread's queue when it has one, else null.
ThreadQueue *CurrentQueueIfAny();

}  // namespace tovrek::platform::windowing
