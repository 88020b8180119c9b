// FrameTicker: raises the detector's "frame due" flag once per interval on its own thread.
#include "alarm/frame_ticker.h"

#include "platform/kernel/kernel.h"

namespace tovrek::alarm {

FrameTicker::FrameTicker() = default;

FrameTicker::~FrameTicker() {
    StopTicking();
}

BOOL FrameTicker::StartTicking(std::atomic<int32_t> *newTarget) {
    target.store(newTarget);
    return worker.Start([this] { Run(); }) ? TRUE : FALSE;
}

void FrameTicker::StopTicking() {
    worker.Stop();
}

void FrameTicker::Run() {
    while (worker.KeepRunning()) {
        target.load()->store(1);
        Sleep(intervalMs.load());
    }
    target.load()->store(0);
}

}  // namespace tovrek::alarm
