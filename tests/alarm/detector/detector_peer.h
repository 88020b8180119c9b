// Test access to a MotionDetector's inner state: the frame pace, the episode flags and the
// analysis results that the camera never reads.
#pragma once

#include <memory>
#include <string>

#include "alarm/motion_detector.h"

namespace tovrek::alarm {

class MotionDetectorTestPeer {
public:
    explicit MotionDetectorTestPeer(MotionDetector &detector) : d(detector) {}

    // A ticker that never ticks (as after a failed start): frames become due only when the test
    // says so, which makes every frame's fate certain.
    void InstallIdleTicker() {
        platform::MutexLocker lock(d.tickerLock);
        if (d.ticker.load() == nullptr) {
            d.ticker.store(new FrameTicker());
        }
    }
    bool HasTicker() const { return d.ticker.load() != nullptr; }
    DWORD TickerInterval() const { return d.ticker.load()->Interval(); }
    void SetTickerInterval(DWORD ms) { d.ticker.load()->SetInterval(ms); }
    void MakeFrameDue() { d.frameDue.store(1); }
    void ClearFrameDue() { d.frameDue.store(0); }
    int32_t FrameDue() const { return d.frameDue.load(); }

    int32_t Motion() const { return d.motion.load(); }
    void SetMotion(int32_t on) { d.motion.store(on); }
    uint32_t NoiseFloor() const { return d.noiseFloor; }
    void SetNoiseFloor(uint32_t floor) { d.noiseFloor = floor; }
    int32_t AnyActivePrevious() const { return d.anyActivePrevious.load(); }
    // After a processed frame its cell means are the "previous" ones.
    uint32_t LastMean(uint32_t cell) const { return d.previousMeans[cell]; }
    int32_t LastActive(uint32_t cell) const { return d.previousActive[cell]; }

    int32_t Armed() const { return d.armed.load(); }
    int32_t LeaveTimerStarted() const { return d.leaveTimerStarted.load(); }
    int32_t FirstPictureNoted() const { return d.firstPictureNoted.load(); }
    int32_t EnterElapsed() const { return d.enterElapsed.load(); }
    // Read without the recorder's lock: the tests look between frames, with no timer running.
    bool HasLeaveTimer() const NO_THREAD_SAFETY_ANALYSIS { return d.leaveTimer != nullptr; }
    bool HasEnterTimer() const NO_THREAD_SAFETY_ANALYSIS { return d.enterTimer != nullptr; }
    void SetTimerSleep(DelayTimer::SleepFunction sleep) { d.timerSleep = sleep; }
    std::string AlarmText() const NO_THREAD_SAFETY_ANALYSIS { return d.alarmText; }
    AlarmPictures &Pictures() { return d.pictures; }

private:
    MotionDetector &d;
};

}  // namespace tovrek::alarm
