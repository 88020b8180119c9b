// The alarm recorder of MotionDetector: the episode of leave time, enter time and confirmed
// alarm driven by the processed frames, and the host's controls over it.
#include <cinttypes>
#include <cstdio>

#include "alarm/alarm_messages.h"
#include "alarm/logs.h"
#include "alarm/motion_detector.h"
#include "platform/base/mutex.h"
#include "system/global_codes.h"
#include "system/settings_store.h"

namespace tovrek::alarm {

int32_t MotionDetector::RecordFrame(double, BYTE *frame, int32_t length) {
    if (frame == nullptr) {
        return 0;
    }
    return RecordFrameOfSize(frame, length, frameWidth.load(), frameHeight.load());
}

int32_t MotionDetector::RecordFrameOfSize(BYTE *frame, int32_t length, int32_t width,
                                          int32_t height) {
    platform::MutexLocker lock(recorderLock);
    const LiveFrameHeader header = MakeLiveFrameHeader(width, height);

    // Each branch that records a picture falls through to the writing below; every other
    // frame is only published.
    bool writePicture = false;
    if (detecting.load() != 0) {
        if (armed.load() == 0) {
            // Leave time: started once per arming; motion meanwhile is ignored.
            if (leaveTimerStarted.load() == 0) {
                EnableLeaveTimer(1);
                leaveTimerStarted.store(1);
                if (leaveSound.load() == 1 && leaveImmediate.load() == 0) {
                    store->SetWaitSeconds(static_cast<int32_t>(leaveTime.load()));
                    store->SetWaitSignal(system::kWaitSignalLeave);
                }
            }
        } else if (enterElapsed.load() == 0) {
            // Armed or entering: every motion frame becomes a pre-alarm picture.
            if (motion.load() != 0) {
                if (firstPictureNoted.load() == 0) {
                    EnableLeaveTimer(0);
                    EnableEnterTimer(1);
                    firstPictureNoted.store(1);
                    // Names the number the episode's first picture gets once it is promoted.
                    char text[MAX_PATH + 64];
                    std::snprintf(
                        text, sizeof(text), "%s, first alarm picture = %8.8" PRIu32 ".jpg",
                        cameraName.c_str(), static_cast<uint32_t>(pictures.PictureNumber()));
                    alarmText = text;
                    if (!WriteAlarmMessage(pictures.InstallRoot(), pictures.PreAlarmDir(),
                                           alarmText.c_str())) {
                        pictures.WakeRetention();
                    }
                    if (enterSound.load() == 1 && enterImmediate.load() == 0) {
                        store->SetWaitSeconds(static_cast<int32_t>(enterTime.load()));
                        store->SetWaitSignal(system::kWaitSignalEnter);
                    }
                }
                pictures.NextPreAlarmPicture();
                writePicture = true;
            }
        } else {
            // Confirmed alarm: written to the history once per episode.
            if (alarmActive.load() == 0) {
                alarmActive.store(1);
                EnableEnterTimer(0);
                alarmText.insert(0, "Alarm ");
                if (!HistoryLog().Write(alarmText.c_str())) {
                    // The alarm goes on; a history line it could not leave is said where the
                    // owner looks for failures.
                    ErrorLog().Write(
                        ("Failure: the history log did not take the line: " + alarmText).c_str());
                }
            }
            pictures.PromotePreAlarmPictures(*store);
            if (motion.load() != 0) {
                pictures.NextAlarmPicture();
                writePicture = true;
            }
        }
    }

    if (writePicture) {
        if (!pictures.WritePicture(frame, width, height)) {
            return 0;
        }
        // Only alarm pictures are announced; a pre-alarm picture gets its index files when it
        // is promoted.
        if (alarmActive.load() == 1) {
            pictures.WriteIndexFiles(pictures.PictureNumber() - 1);
        }
    }
    liveBuffer.PublishFrame(frame, length, header);
    return 1;
}

void MotionDetector::SetDetecting(int32_t on) {
    platform::MutexLocker lock(recorderLock);
    SetDetectingLocked(on);
}

void MotionDetector::SetDetectingArmed() {
    // Under one lock with the switch, so that no frame starts a leave time in between.
    platform::MutexLocker lock(recorderLock);
    SetDetectingLocked(1);
    if (store->GetSystemMode() == system::kModeArmed && armed.load() == 0 &&
        leaveTimerStarted.load() == 0) {
        if (leaveTimer == nullptr) {
            leaveTimer = std::make_unique<DelayTimer>(timerSleep);
            leaveTimer->Arm(leaveTime.load(), 1, &armed);
        }
        leaveTimerStarted.store(1);
    }
}

void MotionDetector::SetDetectingLocked(int32_t on) {
    const int32_t wanted = on != 0 ? 1 : 0;
    ResetAlarmStateLocked();
    if (wanted == 1 && detecting.load() == 0) {
        // Without prepared directories there is no pre-alarm directory to clear, and an empty
        // path must never become a pattern in the working directory.
        if (!pictures.PreAlarmDir().empty()) {
            pictures.ClearDirectory(pictures.PreAlarmDir().c_str());
        }
        pictures.FindFirstFreePicture();
    }
    detecting.store(wanted);
}

void MotionDetector::ResetAlarmState() {
    platform::MutexLocker lock(recorderLock);
    ResetAlarmStateLocked();
}

void MotionDetector::ResetAlarmStateLocked() {
    // Each flag is written after its timer has stopped, so the value written here is final.
    switch (store->GetSystemMode()) {
        case system::kModeArmed:
            // Arming is kept: a camera still in its leave time is armed by the stop itself.
            alarmActive.store(0);
            firstPictureNoted.store(0);
            EnableLeaveTimer(0);
            EnableEnterTimer(0);
            enterElapsed.store(0);
            break;
        case system::kModeForceAlarm:
            // In the alarm phase at once, without a new history line or message.
            alarmActive.store(1);
            firstPictureNoted.store(1);
            leaveTimerStarted.store(1);
            EnableLeaveTimer(0);
            armed.store(1);
            EnableEnterTimer(0);
            enterElapsed.store(1);
            break;
        default:
            alarmActive.store(0);
            firstPictureNoted.store(0);
            leaveTimerStarted.store(0);
            EnableLeaveTimer(0);
            armed.store(0);
            EnableEnterTimer(0);
            enterElapsed.store(0);
            break;
    }
}

void MotionDetector::EnableLeaveTimer(int32_t on) {
    if (on != 0) {
        if (leaveTimer == nullptr) {
            leaveTimer = std::make_unique<DelayTimer>(timerSleep);
            leaveTimer->Arm(leaveTime.load(), leaveImmediate.load(), &armed);
        }
    } else if (leaveTimer != nullptr) {
        leaveTimer->StopCountdown();
        leaveTimer.reset();
    }
}

void MotionDetector::EnableEnterTimer(int32_t on) {
    if (on != 0) {
        if (enterTimer == nullptr) {
            enterTimer = std::make_unique<DelayTimer>(timerSleep);
            enterTimer->Arm(enterTime.load(), enterImmediate.load(), &enterElapsed);
        }
    } else if (enterTimer != nullptr) {
        enterTimer->StopCountdown();
        enterTimer.reset();
    }
}

}  // namespace tovrek::alarm
