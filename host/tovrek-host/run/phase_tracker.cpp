// The host's reading of a camera's alarm phase.
#include "host/tovrek-host/run/phase_tracker.h"

namespace tovrek::host {

const char *PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kOff:
            return "off";
        case Phase::kLeave:
            return "leave time";
        case Phase::kArmed:
            return "armed";
        case Phase::kEnter:
            return "enter time";
        case Phase::kAlarm:
            return "ALARM";
    }
    return "?";
}

void PhaseTracker::StartLeave(Clock::time_point now) {
    phase = Phase::kLeave;
    deadline = now + std::chrono::seconds(times.leaveImmediate ? 0 : times.leaveSeconds);
}

void PhaseTracker::Stop() {
    phase = Phase::kOff;
}

void PhaseTracker::EndEpisode() {
    if (phase != Phase::kOff) {
        phase = Phase::kArmed;
    }
}

void PhaseTracker::ForceAlarm() {
    if (phase != Phase::kOff) {
        phase = Phase::kAlarm;
    }
}

void PhaseTracker::SawLeaveWait(Clock::time_point now) {
    if (phase == Phase::kLeave) {
        deadline = now + std::chrono::seconds(times.leaveImmediate ? 0 : times.leaveSeconds);
    }
}

void PhaseTracker::SawFirstMotion(Clock::time_point now) {
    // Pictures of an enter time prove the leave time is over, whatever the estimate says.
    if (phase == Phase::kLeave || phase == Phase::kArmed) {
        phase = Phase::kEnter;
        deadline = now + std::chrono::seconds(times.enterImmediate ? 0 : times.enterSeconds);
    }
}

void PhaseTracker::SawAlarm() {
    if (phase != Phase::kOff) {
        phase = Phase::kAlarm;
    }
}

Phase PhaseTracker::Current(Clock::time_point now) {
    if (phase == Phase::kLeave && now >= deadline) {
        phase = Phase::kArmed;
    }
    return phase;
}

int PhaseTracker::SecondsLeft(Clock::time_point now) const {
    if ((phase != Phase::kLeave && phase != Phase::kEnter) || now >= deadline) {
        return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    return static_cast<int>((left.count() + 999) / 1000);
}

std::string PhaseTracker::Describe(Clock::time_point now) {
    const Phase current = Current(now);
    if (current == Phase::kLeave || current == Phase::kEnter) {
        const int left = SecondsLeft(now);
        if (current == Phase::kEnter && left == 0) {
            return "enter time over, alarm follows";
        }
        return std::string(PhaseName(current)) + ", " + std::to_string(left) + " s left";
    }
    return PhaseName(current);
}

}  // namespace tovrek::host
