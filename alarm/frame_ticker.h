// FrameTicker: the thread that paces frame analysis by raising a "frame due" flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/kernel/stoppable_thread.h"

namespace tovrek::alarm {

// Created and driven on the thread that runs the capture graph; its own thread only writes the
// target flag (1 on every tick, 0 when it ends). The flag's reader clears it on another thread.
class FrameTicker {
public:
    FrameTicker();
    // Stops the thread first if it still runs, so the thread never outlives the object.
    ~FrameTicker();
    FrameTicker(const FrameTicker &) = delete;
    FrameTicker &operator=(const FrameTicker &) = delete;

    // Starts ticking on target; 1 on success (also when already ticking), 0 when the thread
    // cannot be created.
    BOOL StartTicking(std::atomic<int32_t> *target);
    // Blocks until the thread has ended: at most about one interval.
    void StopTicking();
    void SetInterval(DWORD milliseconds) { intervalMs.store(milliseconds); }
    DWORD Interval() const { return intervalMs.load(); }
    bool IsTicking() const { return worker.IsRunning(); }

private:
    void Run();

    std::atomic<uint32_t> intervalMs{1000};
    std::atomic<std::atomic<int32_t> *> target{nullptr};
    platform::StoppableThread worker;
};

}  // namespace tovrek::alarm
