// CAM's second interface, for the host: restarting one camera of the running list from its
// stored record, so that a changed record does not restart (and reset the episodes of) the
// others.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::server {

// {54848B1A-911C-4275-9244-9C29BDF164DA}
constexpr IID IID_ICAMCameraRestart = {
    0x54848B1A, 0x911C, 0x4275, {0x92, 0x44, 0x9C, 0x29, 0xBD, 0xF1, 0x64, 0xDA}};

// What RestartCamera may be asked for (bits of `wishes`).
constexpr LONG kRestartPreview = 1;
constexpr LONG kRestartDetect = 2;
// With detection and system mode 3: armed at once, without a leave time.
constexpr LONG kRestartArmed = 4;

// RestartCamera's answers.
constexpr LONG kRestartRunning = 0;     // running (again) from its stored record
constexpr LONG kRestartNotRunning = 1;  // stopped: no record, disabled, damaged or no device
constexpr LONG kRestartInEpisode = 2;   // in its enter time or alarm: left running as it was

struct ICAMCameraRestart : public IUnknown {
    // Stops camera `number` when it runs, then starts it from its stored record with the
    // wishes given; the list takes those wishes as its own. A camera in its enter time or
    // alarm is left as it is (kRestartInEpisode); ask again once the episode has ended.
    virtual HRESULT RestartCamera(LONG number, LONG wishes, LONG *result) = 0;
};

}  // namespace tovrek::server
