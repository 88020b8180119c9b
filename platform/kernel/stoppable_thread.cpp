// StoppableThread: a loop on its own thread that a stop ends and waits for.
#include "platform/kernel/stoppable_thread.h"

#include <utility>

#include "platform/kernel/kernel.h"

namespace tovrek::platform {

StoppableThread::StoppableThread() : stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

StoppableThread::~StoppableThread() {
    Stop();
}

bool StoppableThread::Start(std::function<void()> newBody) {
    if (keepRunning.load() != 0) {
        return true;
    }
    if (!stopEvent.IsValid()) {
        return false;
    }
    body = std::move(newBody);
    // The flag and the event are prepared before the thread exists, so the thread never sees
    // them in their previous state.
    keepRunning.store(1);
    ResetEvent(stopEvent.Get());
    thread.Reset(CreateThread(nullptr, 0, &StoppableThread::ThreadMain, this, 0, &threadId));
    if (!thread.IsValid()) {
        keepRunning.store(0);
        return false;
    }
    return true;
}

void StoppableThread::Stop() {
    if (keepRunning.exchange(0) == 0) {
        return;
    }
    WaitForSingleObject(stopEvent.Get(), INFINITE);
    // The thread ends right after signalling; waiting for that too means the object may be
    // destroyed as soon as this returns.
    WaitForSingleObject(thread.Get(), INFINITE);
    thread.Reset();
}

DWORD StoppableThread::ThreadMain(LPVOID self) {
    auto *owner = static_cast<StoppableThread *>(self);
    owner->body();
    SetEvent(owner->stopEvent.Get());
    return 0;
}

}  // namespace tovrek::platform
