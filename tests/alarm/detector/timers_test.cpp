// The two small thread objects: the delay timer's countdown and the frame ticker's pace.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "alarm/delay_timer.h"
#include "alarm/frame_ticker.h"
#include "tests/support/test_support.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::Eventually;

// A countdown step that takes no real time and remembers what the flag was at each step.
std::atomic<int> stepsTaken{0};
std::atomic<int> stepsBeforeFlag{-1};
std::atomic<std::atomic<int32_t> *> watchedFlag{nullptr};
std::atomic<DWORD> lastStepMs{0};

void CountingStep(DWORD ms) {
    lastStepMs.store(ms);
    const int step = stepsTaken.fetch_add(1);
    if (watchedFlag.load()->load() == 1 && stepsBeforeFlag.load() < 0) {
        stepsBeforeFlag.store(step);
    }
    std::this_thread::yield();
}

TEST(DelayTimer, FiveSecondsRaiseTheFlagAfterFiftyStepsOfAHundredMilliseconds) {
    std::atomic<int32_t> flag{1};
    watchedFlag.store(&flag);
    stepsTaken.store(0);
    stepsBeforeFlag.store(-1);
    DelayTimer timer(&CountingStep);
    timer.Arm(5, 0, &flag);
    EXPECT_EQ(timer.DelayMs(), 5000u);
    ASSERT_TRUE(Eventually([&] { return stepsBeforeFlag.load() >= 0; }));
    // The flag is first seen at the first idle step, after 50 countdown steps.
    EXPECT_EQ(stepsBeforeFlag.load(), 50);
    EXPECT_EQ(lastStepMs.load(), 100u);
    EXPECT_EQ(timer.RemainingMs(), 0u);
    EXPECT_TRUE(timer.IsCounting());  // idles until stopped
    timer.StopCountdown();
    EXPECT_FALSE(timer.IsCounting());
    EXPECT_EQ(flag.load(), 1);
}

TEST(DelayTimer, ImmediateRaisesTheFlagWithoutAThread) {
    std::atomic<int32_t> flag{0};
    DelayTimer timer;
    timer.Arm(30, 1, &flag);
    EXPECT_EQ(flag.load(), 1);
    EXPECT_FALSE(timer.IsCounting());
    timer.StopCountdown();  // nothing to wait for
    EXPECT_EQ(flag.load(), 1);
}

TEST(DelayTimer, StopDuringTheCountdownStillRaisesTheFlag) {
    std::atomic<int32_t> flag{1};
    DelayTimer timer;
    timer.Arm(60, 0, &flag);
    EXPECT_EQ(flag.load(), 0);  // armed: cleared until the time is over
    ASSERT_TRUE(Eventually([&] { return timer.RemainingMs() < 60000; }));
    EXPECT_EQ(flag.load(), 0);
    timer.StopCountdown();
    EXPECT_FALSE(timer.IsCounting());
    EXPECT_EQ(flag.load(), 1);
    EXPECT_GT(timer.RemainingMs(), 0u);
}

TEST(DelayTimer, ZeroSecondsRaiseTheFlagFromTheThreadAtOnce) {
    std::atomic<int32_t> flag{1};
    DelayTimer timer;
    timer.Arm(0, 0, &flag);
    ASSERT_TRUE(Eventually([&] { return flag.load() == 1; }));
    timer.StopCountdown();
}

TEST(DelayTimer, DestroyingARunningTimerStopsItsThread) {
    std::atomic<int32_t> flag{0};
    {
        DelayTimer timer;
        timer.Arm(60, 0, &flag);
    }
    EXPECT_EQ(flag.load(), 1);
}

TEST(FrameTicker, TicksUntilStoppedAndClearsTheFlagOnItsWayOut) {
    std::atomic<int32_t> due{0};
    FrameTicker ticker;
    EXPECT_EQ(ticker.Interval(), 1000u);
    ticker.SetInterval(10);
    ASSERT_EQ(ticker.StartTicking(&due), TRUE);
    ASSERT_TRUE(Eventually([&] { return due.load() == 1; }));
    // Every tick raises it again after the reader cleared it.
    due.store(0);
    ASSERT_TRUE(Eventually([&] { return due.load() == 1; }));
    EXPECT_EQ(ticker.StartTicking(&due), TRUE);  // already ticking
    ticker.StopTicking();
    EXPECT_FALSE(ticker.IsTicking());
    EXPECT_EQ(due.load(), 0);

    // A stopped ticker starts again, on a new target.
    std::atomic<int32_t> other{0};
    ASSERT_EQ(ticker.StartTicking(&other), TRUE);
    ASSERT_TRUE(Eventually([&] { return other.load() == 1; }));
    ticker.StopTicking();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(due.load(), 0);
}

}  // namespace
}  // namespace tovrek::alarm
