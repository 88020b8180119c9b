// One configured camera as the running host follows it: its settings, its live event, and what
// the host has seen of it (frames, pictures, messages, phase, health).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "host/tovrek-host/run/camera_health.h"
#include "host/tovrek-host/run/phase_tracker.h"
#include "platform/kernel/unique_handle.h"
#include "system/latin1_text.h"

namespace tovrek::host {

// Owned by the host's thread; the watcher thread only sets and resets liveEvent.
struct HostCamera {
    int32_t number = 0;
    // As stored (ISO 8859-1), so that it compares with the messages and history lines the
    // system writes; converted where it is shown.
    std::string name;
    std::string device;
    bool enabled = true;
    bool present = true;
    bool leaveSound = true;
    bool enterSound = true;
    PhaseTimes times;
    std::filesystem::path jpgDir;
    std::filesystem::path tempDir;
    platform::UniqueHandle liveEvent;

    PhaseTracker tracker;
    CameraHealth health;
    std::string shownPhase = "off";
    std::string shownProblem;
    bool shownSilent = false;
    uint64_t lastFrames = 0;
    double fps = 0;
    // What the camera's directories hold now (the status counts these, not what was written:
    // retention deletes).
    size_t lastTempJpg = 0;
    size_t lastTempMsg = 0;
    size_t lastAlarmJpg = 0;
    // Every picture seen appearing, pre-alarm ones too: a sign that writing pictures works.
    uint64_t picturesSeen = 0;
    int messages = 0;

    bool Running() const { return enabled && present; }
    // For the terminal, the logs of the host and the control replies: UTF-8.
    std::string Title() const {
        return "camera " + std::to_string(number) + " \"" + system::Latin1ToUtf8(name) + "\"";
    }
};

}  // namespace tovrek::host
