// The host's reading of a camera's alarm phase from what it did and what it observed.
#include <gtest/gtest.h>

#include "host/tovrek-host/run/phase_tracker.h"

namespace tovrek::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

PhaseTracker Tracker(int leave, bool leaveImmediate, int enter, bool enterImmediate) {
    PhaseTracker tracker;
    tracker.Configure({leave, leaveImmediate, enter, enterImmediate});
    return tracker;
}

TEST(PhaseTracker, FollowsAnEpisodeThroughEveryPhase) {
    const auto t0 = PhaseTracker::Clock::now();
    PhaseTracker tracker = Tracker(5, false, 7, false);
    EXPECT_EQ(tracker.Current(t0), Phase::kOff);

    tracker.StartLeave(t0);
    EXPECT_EQ(tracker.Current(t0), Phase::kLeave);
    EXPECT_EQ(tracker.SecondsLeft(t0 + milliseconds(100)), 5);  // rounded up
    EXPECT_EQ(tracker.Describe(t0 + milliseconds(4500)), "leave time, 1 s left");
    EXPECT_EQ(tracker.Current(t0 + seconds(5)), Phase::kArmed);

    tracker.SawFirstMotion(t0 + seconds(10));
    EXPECT_EQ(tracker.Current(t0 + seconds(10)), Phase::kEnter);
    EXPECT_EQ(tracker.SecondsLeft(t0 + seconds(10)), 7);
    // More pre-alarm pictures do not restart the enter time.
    tracker.SawFirstMotion(t0 + seconds(12));
    EXPECT_EQ(tracker.SecondsLeft(t0 + seconds(12)), 5);
    EXPECT_EQ(tracker.Describe(t0 + seconds(18)), "enter time over, alarm follows");

    tracker.SawAlarm();
    EXPECT_EQ(tracker.Current(t0 + seconds(19)), Phase::kAlarm);
    // An episode never ends by itself: only the host ends it (mode 3), and the camera stays
    // armed for the next first motion.
    EXPECT_EQ(tracker.Current(t0 + seconds(600)), Phase::kAlarm);
    tracker.EndEpisode();
    EXPECT_EQ(tracker.Current(t0 + seconds(601)), Phase::kArmed);
    tracker.SawFirstMotion(t0 + seconds(602));
    EXPECT_EQ(tracker.Current(t0 + seconds(602)), Phase::kEnter);

    tracker.Stop();
    EXPECT_EQ(tracker.Current(t0 + seconds(603)), Phase::kOff);
    // Nothing observed while detection is off moves the phase.
    tracker.SawFirstMotion(t0 + seconds(604));
    tracker.SawAlarm();
    tracker.ForceAlarm();
    tracker.EndEpisode();
    EXPECT_EQ(tracker.Current(t0 + seconds(605)), Phase::kOff);
}

TEST(PhaseTracker, EvidenceOvertakesTheEstimatedTimes) {
    const auto t0 = PhaseTracker::Clock::now();
    // Pre-alarm pictures during the estimated leave time mean the camera was armed already.
    PhaseTracker lateLeave = Tracker(30, false, 30, false);
    lateLeave.StartLeave(t0);
    lateLeave.SawFirstMotion(t0 + seconds(2));
    EXPECT_EQ(lateLeave.Current(t0 + seconds(2)), Phase::kEnter);

    // A confirmed alarm seen without any enter time (immediate alarm, or too quick to see).
    PhaseTracker quick = Tracker(5, true, 5, true);
    quick.StartLeave(t0);
    EXPECT_EQ(quick.Current(t0), Phase::kArmed);
    quick.SawAlarm();
    EXPECT_EQ(quick.Current(t0), Phase::kAlarm);

    // The recorder's leave sound tells when its leave time really started.
    PhaseTracker sound = Tracker(10, false, 10, false);
    sound.StartLeave(t0);
    sound.SawLeaveWait(t0 + seconds(3));
    EXPECT_EQ(sound.Current(t0 + seconds(12)), Phase::kLeave);
    EXPECT_EQ(sound.Current(t0 + seconds(13)), Phase::kArmed);

    // Mode 3 during the leave time arms at once; mode 4 jumps to the alarm.
    PhaseTracker endEarly = Tracker(60, false, 10, false);
    endEarly.StartLeave(t0);
    endEarly.EndEpisode();
    EXPECT_EQ(endEarly.Current(t0), Phase::kArmed);
    endEarly.ForceAlarm();
    EXPECT_EQ(endEarly.Current(t0), Phase::kAlarm);
}

}  // namespace
}  // namespace tovrek::host
