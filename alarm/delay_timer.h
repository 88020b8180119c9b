// DelayTimer: counts a leave or enter time on its own thread and then raises a flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/kernel/stoppable_thread.h"

namespace tovrek::alarm {

// Created, armed and stopped under the detector's recorder lock; its own thread only writes the
// target flag and remainingMs.
class DelayTimer {
public:
    // How the thread sleeps one step; tests count the steps instead of waiting for them.
    using SleepFunction = void (*)(DWORD milliseconds);
    static constexpr DWORD kStepMs = 100;

    explicit DelayTimer(SleepFunction sleep = nullptr);
    // Stops the thread first if it still runs, so the thread never outlives the object.
    ~DelayTimer();
    DelayTimer(const DelayTimer &) = delete;
    DelayTimer &operator=(const DelayTimer &) = delete;

    // With immediate set the flag is raised at once and no thread starts; otherwise the flag is
    // cleared and raised again after the given seconds.
    void Arm(uint32_t seconds, int32_t immediate, std::atomic<int32_t> *flag);
    void StartCountdown();
    // Blocks until the thread has ended (at most about one step). A countdown cut short still
    // raises the flag before the thread ends.
    void StopCountdown();

    bool IsCounting() const { return worker.IsRunning(); }
    uint32_t RemainingMs() const { return remainingMs.load(); }
    uint32_t DelayMs() const { return delayMs; }

private:
    void Run();

    SleepFunction sleepStep;
    uint32_t delayMs = 0;
    std::atomic<std::atomic<int32_t> *> target{nullptr};
    std::atomic<uint32_t> remainingMs{0};
    platform::StoppableThread worker;
};

}  // namespace tovrek::alarm
