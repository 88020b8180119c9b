// DelayTimer: a countdown in 100 ms steps on its own thread, ending in a raised flag.
#include "alarm/delay_timer.h"

#include <limits>

#include "platform/kernel/kernel.h"

namespace tovrek::alarm {

namespace {

void PlatformSleep(DWORD milliseconds) {
    Sleep(milliseconds);
}

}  // namespace

DelayTimer::DelayTimer(SleepFunction sleep)
    : sleepStep(sleep != nullptr ? sleep : &PlatformSleep) {}

DelayTimer::~DelayTimer() {
    StopCountdown();
}

void DelayTimer::Arm(uint32_t seconds, int32_t immediate, std::atomic<int32_t> *flag) {
    if (immediate == 1) {
        flag->store(1);
        return;
    }
    flag->store(0);
    // A stored time too long for 32-bit milliseconds waits as long as it can instead of
    // wrapping round to a short time.
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    delayMs = ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(ms);
    target.store(flag);
    StartCountdown();
}

void DelayTimer::StartCountdown() {
    if (worker.IsRunning() || !worker.CanStart() || target.load() == nullptr) {
        return;
    }
    remainingMs.store(delayMs);
    // When no thread starts the flag stays 0: the phase waits for the next reset.
    worker.Start([this] { Run(); });
}

void DelayTimer::StopCountdown() {
    worker.Stop();
}

void DelayTimer::Run() {
    uint32_t remaining = remainingMs.load();
    while (remaining > 0 && worker.KeepRunning()) {
        sleepStep(kStepMs);
        remaining = remaining > kStepMs ? remaining - kStepMs : 0;
        remainingMs.store(remaining);
    }
    // Raised also when the countdown was cut short: a stop during the leave time arms the
    // camera at once, and the caller overwrites the flag after the stop when it wants another
    // value.
    target.load()->store(1);
    while (worker.KeepRunning()) {
        sleepStep(kStepMs);
    }
}

}  // namespace tovrek::alarm
