// StoppableThread: a thread that runs a loop until asked to stop, and a stop that waits until
// the thread has left its owner entirely.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::platform {

// Started and stopped on one thread (its owner's); the body runs on its own thread and reads
// KeepRunning(), which the owner clears.
class StoppableThread {
public:
    StoppableThread();
    // Stops the thread first if it still runs, so the thread never outlives the object.
    ~StoppableThread();
    StoppableThread(const StoppableThread &) = delete;
    StoppableThread &operator=(const StoppableThread &) = delete;

    // Without its stop event a stop could not wait for the thread, so none may start.
    bool CanStart() const { return stopEvent.IsValid(); }
    // Runs body on a new thread until it returns; true also when a thread already runs (the
    // new body is not used then), false when no thread could be started.
    bool Start(std::function<void()> body);
    // Asks the body to end and blocks until its thread has ended: as long as the body takes
    // to see KeepRunning() turn false.
    void Stop();
    bool IsRunning() const { return keepRunning.load() != 0; }
    // For the body: whether to go on.
    bool KeepRunning() const { return keepRunning.load() != 0; }

private:
    static DWORD ThreadMain(LPVOID self);

    std::function<void()> body;
    DWORD threadId = 0;
    // Kept until the stop so the stop can wait for the thread to leave this object entirely.
    UniqueHandle thread;
    UniqueHandle stopEvent;
    std::atomic<int32_t> keepRunning{0};
};

}  // namespace tovrek::platform
