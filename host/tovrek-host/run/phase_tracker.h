// The alarm phase of one camera as a host can know it: from the times in the camera's settings,
// from what the host itself did (arm, disarm, modes), and from what it observes (wait requests in
// the global record, pictures and messages appearing, the history). The camera server keeps its
// own flags to itself; this is the host's reading of them.
#pragma once

#include <chrono>
#include <string>

namespace tovrek::host {

enum class Phase { kOff, kLeave, kArmed, kEnter, kAlarm };

const char *PhaseName(Phase phase);

struct PhaseTimes {
    int leaveSeconds = 30;
    bool leaveImmediate = false;
    int enterSeconds = 30;
    bool enterImmediate = false;
};

// Owned by the host's thread.
class PhaseTracker {
public:
    using Clock = std::chrono::steady_clock;

    void Configure(const PhaseTimes &newTimes) { times = newTimes; }

    // What the host did.
    // Detection switched on, or a mode other than 3 and 4 applied while detecting: the next
    // frame starts a new leave time.
    void StartLeave(Clock::time_point now);
    void Stop();
    // Mode 3: the episode ends and the camera is armed, also when it was in its leave time.
    void EndEpisode();
    // Mode 4: the alarm phase at once.
    void ForceAlarm();

    // What the host observed.
    // The recorder asked for the leave sound: its leave time starts now.
    void SawLeaveWait(Clock::time_point now);
    // The first motion of an episode: pre-alarm pictures or a pending message appeared, or the
    // recorder asked for the enter sound.
    void SawFirstMotion(Clock::time_point now);
    // The alarm was confirmed: its history line, or a new alarm picture.
    void SawAlarm();

    // The phase now; the leave time becomes armed when its time is over.
    Phase Current(Clock::time_point now);
    // Whole seconds left of the leave or enter time (rounded up), 0 outside them.
    int SecondsLeft(Clock::time_point now) const;
    // "leave time, 12 s left", "armed", "enter time, 3 s left", "ALARM", "off".
    std::string Describe(Clock::time_point now);

private:
    PhaseTimes times;
    Phase phase = Phase::kOff;
    Clock::time_point deadline{};
};

}  // namespace tovrek::host
