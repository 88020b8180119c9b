// WM_COPYDATA notices handed from time-critical threads (a camera's streaming thread) to one
// notice thread per process, so that a stalled receiver never holds up the sender.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/windowing/windowing.h"
#include "platform/windowing/windowing_internal.h"

namespace tovrek::platform::win32 {

namespace {

// Beyond this many waiting notices new ones are dropped: memory stays bounded whatever the
// receivers do.
constexpr size_t kMaxWaitingNotices = 1024;
// How long the notice thread waits for one answer of a window that is not hung.
constexpr UINT kNoticeAnswerMs = 2000;
// How long an exiting process gives the notices still waiting.
constexpr DWORD kExitFlushMs = 1000;

struct Notice {
    std::string title;
    ULONG_PTR dwData = 0;
    std::vector<BYTE> payload;

    bool operator==(const Notice &other) const {
        return dwData == other.dwData && title == other.title && payload == other.payload;
    }
};

// The notice queue of one process. Any thread queues; the notice thread sends; the queue and the
// thread are guarded by noticesLock. Created on first use; a forked child makes its own (the
// parent's thread does not exist there).
class NoticeSender {
public:
    explicit NoticeSender(pid_t ownerPid) : owner(ownerPid) {}

    ~NoticeSender() {
        {
            MutexLocker guard(noticesLock);
            stopping = true;
        }
        changed.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }

    const pid_t owner;

    bool Queue(Notice notice) EXCLUDES(noticesLock) {
        {
            MutexLocker guard(noticesLock);
            for (const Notice &waiting : pending) {
                if (waiting == notice) {
                    return true;
                }
            }
            if (pending.size() >= kMaxWaitingNotices) {
                return false;
            }
            pending.push_back(std::move(notice));
            ++queued;
            if (!worker.joinable()) {
                worker = std::thread([this] { Run(); });
            }
        }
        changed.notify_all();
        return true;
    }

    bool Flush(DWORD timeoutMilliseconds) EXCLUDES(noticesLock) {
        MutexLocker guard(noticesLock);
        const uint64_t target = queued;
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds),
                                [&]() REQUIRES(noticesLock) { return finished >= target; });
    }

private:
    void Run() EXCLUDES(noticesLock) {
        MutexLocker guard(noticesLock);
        for (;;) {
            changed.wait(guard,
                         [&]() REQUIRES(noticesLock) { return stopping || !pending.empty(); });
            if (pending.empty()) {
                return;  // stopping, and nothing left
            }
            Notice notice = std::move(pending.front());
            pending.pop_front();
            guard.unlock();
            Send(notice);
            guard.lock();
            ++finished;
            changed.notify_all();
        }
    }

    static void Send(const Notice &notice) {
        HWND window = FindWindowA(nullptr, notice.title.c_str());
        if (window == nullptr) {
            return;
        }
        COPYDATASTRUCT data{
            notice.dwData, static_cast<DWORD>(notice.payload.size()),
            notice.payload.empty() ? nullptr : const_cast<BYTE *>(notice.payload.data())};
        DWORD_PTR ignored = 0;
        SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                            SMTO_BLOCK | SMTO_ABORTIFHUNG, kNoticeAnswerMs, &ignored);
    }

    Mutex noticesLock;
    ConditionVariable changed;
    std::deque<Notice> pending GUARDED_BY(noticesLock);
    uint64_t queued GUARDED_BY(noticesLock) = 0;
    uint64_t finished GUARDED_BY(noticesLock) = 0;
    bool stopping GUARDED_BY(noticesLock) = false;
    std::thread worker GUARDED_BY(noticesLock);
};

std::atomic<NoticeSender *> currentSender{nullptr};

// At exit the notices still waiting get a bounded time, then the thread ends.
struct ExitFlush {
    ~ExitFlush() {
        NoticeSender *sender = currentSender.load(std::memory_order_acquire);
        if (sender != nullptr && sender->owner == ::getpid()) {
            sender->Flush(kExitFlushMs);
        }
    }
};

NoticeSender &Sender() {
    static ExitFlush exitFlush;
    const pid_t self = ::getpid();
    for (;;) {
        NoticeSender *sender = currentSender.load(std::memory_order_acquire);
        if (sender != nullptr && sender->owner == self) {
            return *sender;
        }
        // Null, or the parent's in a forked child: that one is left alone (its lock may be held
        // by a thread that does not exist here).
        auto *fresh = new NoticeSender(self);
        if (currentSender.compare_exchange_strong(sender, fresh, std::memory_order_acq_rel)) {
            return *fresh;
        }
        delete fresh;
    }
}

}  // namespace

BOOL SendCopyDataNotice(LPCSTR windowTitle, ULONG_PTR dwData, const void *data, DWORD cbData) {
    if (windowTitle == nullptr || (cbData > 0 && data == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A window of the calling thread is called directly, as SendMessageA does: that waits for
    // nobody else.
    HWND own = windowing::FindWindowOfThisThread(windowTitle);
    if (own != nullptr) {
        COPYDATASTRUCT copy{dwData, cbData, const_cast<void *>(data)};
        SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
        return TRUE;
    }
    Notice notice;
    notice.title = windowTitle;
    notice.dwData = dwData;
    if (cbData > 0) {
        const auto *bytes = static_cast<const BYTE *>(data);
        notice.payload.assign(bytes, bytes + cbData);
    }
    if (!Sender().Queue(std::move(notice))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushCopyDataNotices(DWORD timeoutMilliseconds) {
    return Sender().Flush(timeoutMilliseconds) ? TRUE : FALSE;
}

}  // namespace tovrek::platform::win32
