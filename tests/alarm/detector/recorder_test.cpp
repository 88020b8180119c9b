// The alarm recorder: the episode through every phase, the host's resets by system mode, the
// sound requests in the global record, the history line, and the files of each phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "alarm/motion_detector.h"
#include "platform/kernel/kernel.h"
#include "system/global_codes.h"
#include "system/install_paths.h"
#include "system/object_names.h"
#include "system/settings_store.h"
#include "tests/alarm/detector/detector_peer.h"
#include "tests/support/test_support.h"

namespace tovrek::alarm {
namespace {

namespace fs = std::filesystem;

using tovrek::test::Eventually;

// Leave and enter times are 60 s, far longer than any test runs, so a phase holds until the
// test lets time run: then each 100 ms step of the timers passes at once.
std::atomic<bool> timeRuns{false};

void TestTimerStep(DWORD ms) {
    if (timeRuns.load()) {
        std::this_thread::yield();
    } else {
        Sleep(ms);
    }
}

constexpr uint32_t kCamera = 1;
constexpr int kWidth = 8, kHeight = 8;

class RecorderTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        timeRuns.store(false);
        ASSERT_TRUE(system::PublishBinDirectory(installRoot));
        SetSystemMode(system::kModeArmed);
        detector = std::make_unique<MotionDetector>();
        peer = std::make_unique<MotionDetectorTestPeer>(*detector);
        peer->SetTimerSleep(&TestTimerStep);
        detector->SetCameraNumber(kCamera);
        detector->SetEnterTime(60);
        detector->SetEnterImmediate(0);
        detector->SetEnterSound(1);
        detector->SetLeaveTime(60);
        detector->SetLeaveImmediate(0);
        detector->SetLeaveSound(1);
        detector->PrepareDirectories(installRoot.c_str());
        detector->SetMatrixSize(2);
        detector->SetCameraName("Door");
        detector->SetFrameRect(0, 0, kWidth, kHeight);
        detector->SetJpegQuality(55);
        detector->SetNoiseFactor(4);
        detector->SetDetectFps(5);
        frame.assign(kWidth * kHeight * 3, 128);
        ASSERT_TRUE(reader.Open(kCamera, PreviewWindowEventName(kCamera)));
        alarmDir = installRoot + "/Alarm/Cam1/JPG/";
    }
    void TearDown() override {
        timeRuns.store(true);  // running timers end their countdown quickly
        peer.reset();
        detector.reset();
        IsolatedTest::TearDown();
    }

    // The host's side of the global record.
    static void SetSystemMode(int32_t mode) {
        system::SettingsStore store;
        store.LockAndLoadGlobal();
        store.Global().systemMode = mode;
        store.SaveAndUnlockGlobal();
    }
    static system::GlobalRecord ReadGlobal() {
        system::SettingsStore store;
        store.LockAndLoadGlobal();
        const system::GlobalRecord record = store.Global();
        store.ReleaseGlobal();
        return record;
    }

    // One processed frame with or without motion; its result and whether it was published.
    int32_t Frame(int32_t motion) {
        peer->SetMotion(motion);
        const int32_t result =
            detector->RecordFrame(0.0, frame.data(), static_cast<int32_t>(frame.size()));
        lastPublished = reader.WaitForFrame(0);
        return result;
    }

    // Lets the running timer's time pass and waits for its flag.
    void LetTimePass(const std::function<int32_t()> &flag) {
        timeRuns.store(true);
        ASSERT_TRUE(Eventually([&] { return flag() == 1; }));
        timeRuns.store(false);
    }

    static std::vector<std::string> Files(const std::string &dir, const std::string &extension) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(dir, error)) {
            if (entry.is_regular_file() && entry.path().extension() == extension) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> AlarmPictures() const { return Files(alarmDir, ".jpg"); }
    std::vector<std::string> PreAlarmPictures() const { return Files(alarmDir + "Temp/", ".jpg"); }
    std::vector<std::string> PendingMessages() const { return Files(alarmDir + "Temp/", ".msg"); }
    std::vector<std::string> FtpIndexFiles() const { return Files(alarmDir + "Ftp/", ".ipr"); }
    std::vector<std::string> HostIndexFiles() const {
        return Files(installRoot + "/PostBox/", ".ipr");
    }
    std::vector<std::string> ReleasedMessages() const {
        return Files(installRoot + "/PostBox/Messages/", ".msg");
    }
    // History lines that carry the given text.
    int HistoryLinesWith(const std::string &text) const {
        const std::string log = tovrek::test::ReadFileBytes(installRoot + "/Data/History.log");
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
    bool NothingWritten() const {
        return AlarmPictures().empty() && PreAlarmPictures().empty() && PendingMessages().empty() &&
               FtpIndexFiles().empty() && HostIndexFiles().empty();
    }

    std::unique_ptr<MotionDetector> detector;
    std::unique_ptr<MotionDetectorTestPeer> peer;
    std::vector<BYTE> frame;
    LiveFrameReader reader;
    bool lastPublished = false;
    std::string alarmDir;
};

using Names = std::vector<std::string>;

TEST_F(RecorderTest, WithoutDetectionFramesAreOnlyPublished) {
    for (int32_t motion : {0, 1, 1, 0}) {
        EXPECT_EQ(Frame(motion), 1);
        EXPECT_TRUE(lastPublished);
    }
    EXPECT_FALSE(peer->HasLeaveTimer());
    EXPECT_EQ(peer->LeaveTimerStarted(), 0);
    EXPECT_TRUE(NothingWritten());
}

TEST_F(RecorderTest, EpisodeRunsThroughEveryPhaseWithTimedLeaveAndEnter) {
    // A stale pre-alarm picture and an existing alarm picture from an earlier run.
    tovrek::test::WriteFileBytes(alarmDir + "Temp/00007.jpg", "old");
    tovrek::test::WriteFileBytes(alarmDir + "00000000.jpg", "old");
    detector->SetDetecting(1);
    EXPECT_EQ(PreAlarmPictures(), Names{});
    EXPECT_EQ(peer->Pictures().PictureNumber(), 1);

    // Leaving, not started: the first frame starts the leave time and asks for its sound.
    EXPECT_EQ(Frame(0), 1);
    EXPECT_TRUE(lastPublished);
    EXPECT_EQ(peer->LeaveTimerStarted(), 1);
    EXPECT_TRUE(peer->HasLeaveTimer());
    EXPECT_EQ(peer->Armed(), 0);
    EXPECT_EQ(ReadGlobal().waitSeconds, 60);
    EXPECT_EQ(ReadGlobal().waitSignal, 6);

    // Leaving: motion is ignored.
    EXPECT_EQ(Frame(1), 1);
    EXPECT_EQ(Frame(0), 1);
    EXPECT_TRUE(PreAlarmPictures().empty());
    EXPECT_TRUE(PendingMessages().empty());
    LetTimePass([&] { return peer->Armed(); });

    // Armed: quiet frames do nothing; the first motion starts the enter time.
    EXPECT_EQ(Frame(0), 1);
    EXPECT_TRUE(PreAlarmPictures().empty());
    EXPECT_EQ(Frame(1), 1);
    EXPECT_TRUE(lastPublished);
    EXPECT_FALSE(peer->HasLeaveTimer());
    EXPECT_TRUE(peer->HasEnterTimer());
    EXPECT_EQ(peer->FirstPictureNoted(), 1);
    EXPECT_EQ(peer->AlarmText(), "Door, first alarm picture = 00000001.jpg");
    EXPECT_EQ(PendingMessages().size(), 1u);
    EXPECT_EQ(PreAlarmPictures(), Names{"00000.jpg"});
    EXPECT_EQ(ReadGlobal().waitSeconds, 60);
    EXPECT_EQ(ReadGlobal().waitSignal, 7);

    // Entering: every motion frame is a pre-alarm picture; still one message.
    EXPECT_EQ(Frame(1), 1);
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(PreAlarmPictures(), (Names{"00000.jpg", "00001.jpg"}));
    EXPECT_EQ(PendingMessages().size(), 1u);
    EXPECT_TRUE(AlarmPictures() == Names{"00000000.jpg"});
    LetTimePass([&] { return peer->EnterElapsed(); });

    // Alarm, first frame (quiet): history, promotion and release of the message.
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(detector->AlarmActive(), 1);
    EXPECT_FALSE(peer->HasEnterTimer());
    EXPECT_EQ(HistoryLinesWith("Alarm Door, first alarm picture = 00000001.jpg"), 1);
    EXPECT_EQ(AlarmPictures(), (Names{"00000000.jpg", "00000001.jpg", "00000002.jpg"}));
    EXPECT_TRUE(PreAlarmPictures().empty());
    EXPECT_EQ(FtpIndexFiles(), (Names{"00000001.ipr", "00000002.ipr"}));
    EXPECT_EQ(HostIndexFiles(), (Names{"Door_00000001.ipr", "Door_00000002.ipr"}));
    EXPECT_TRUE(PendingMessages().empty());
    EXPECT_EQ(ReleasedMessages().size(), 1u);

    // Alarm: every motion frame is an alarm picture with its two index files.
    EXPECT_EQ(Frame(1), 1);
    EXPECT_TRUE(lastPublished);
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(Frame(1), 1);
    EXPECT_EQ(AlarmPictures().size(), 5u);
    EXPECT_EQ(AlarmPictures().back(), "00000004.jpg");
    EXPECT_EQ(FtpIndexFiles().back(), "00000004.ipr");
    EXPECT_EQ(HostIndexFiles().size(), 4u);
    EXPECT_EQ(tovrek::test::ReadFileBytes(alarmDir + "Ftp/00000003.ipr").size(),
              sizeof(PictureRecord));
    // Once per episode: later frames add no history line and no message.
    EXPECT_EQ(HistoryLinesWith("Alarm Door"), 1);
    EXPECT_EQ(ReleasedMessages().size(), 1u);
    EXPECT_EQ(peer->AlarmText(), "Alarm Door, first alarm picture = 00000001.jpg");
}

TEST_F(RecorderTest, ImmediateTimesArmAtOnceAndConfirmOnTheNextFrame) {
    detector->SetLeaveImmediate(1);
    detector->SetEnterImmediate(1);
    detector->SetDetecting(1);
    const int32_t signalBefore = ReadGlobal().waitSignal;
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(peer->Armed(), 1);
    EXPECT_EQ(ReadGlobal().waitSignal, signalBefore);  // no sound for a skipped time
    // The first motion frame is still a pre-alarm picture, and no sound is asked for.
    EXPECT_EQ(Frame(1), 1);
    EXPECT_EQ(PreAlarmPictures(), Names{"00000.jpg"});
    EXPECT_EQ(peer->EnterElapsed(), 1);
    EXPECT_EQ(ReadGlobal().waitSignal, signalBefore);
    EXPECT_EQ(detector->AlarmActive(), 0);
    // The next frame confirms the alarm and promotes that picture.
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(detector->AlarmActive(), 1);
    EXPECT_EQ(AlarmPictures(), Names{"00000000.jpg"});
    EXPECT_EQ(HostIndexFiles(), Names{"Door_00000000.ipr"});
    EXPECT_EQ(HistoryLinesWith("Alarm Door, first alarm picture = 00000000.jpg"), 1);
}

TEST_F(RecorderTest, LeaveSoundSignalsTheHostThroughTheGlobalRecord) {
    // The host creates the event and waits for it.
    const std::string eventName =
        system::SharedObjectName(system::SettingsStore().Version(), system::kStateChangeEventName);
    HANDLE stateChange = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(stateChange, nullptr);
    detector->SetLeaveTime(45);
    detector->SetDetecting(1);
    EXPECT_EQ(WaitForSingleObject(stateChange, 0), WAIT_TIMEOUT);
    Frame(0);
    EXPECT_EQ(WaitForSingleObject(stateChange, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReadGlobal().waitSeconds, 45);
    EXPECT_EQ(ReadGlobal().waitSignal, 6);
    CloseHandle(stateChange);
}

// The host's reset (ResetAlarmState) in every phase of an episode and under every kind of
// system mode: the flags it leaves, and what the next motion frame then records.
enum class Phase { kOff, kLeave, kArmed, kEnter, kAlarm };
enum class NextMotion { kOnlyPublished, kStartsLeaveTime, kStartsEnterTime, kAlarmPicture };

struct ResetCase {
    const char *name;
    Phase phase;
    int32_t mode;
    // The flags after the reset.
    int32_t alarmActive, armed, leaveTimerStarted, firstPictureNoted, enterElapsed;
    NextMotion next;
};

class ResetAlarmState : public RecorderTest, public ::testing::WithParamInterface<ResetCase> {
protected:
    void EnterPhase(Phase phase) {
        if (phase == Phase::kOff) {
            return;
        }
        detector->SetDetecting(1);
        Frame(0);
        ASSERT_TRUE(peer->HasLeaveTimer());
        if (phase == Phase::kLeave) {
            return;
        }
        LetTimePass([&] { return peer->Armed(); });
        if (phase == Phase::kArmed) {
            return;
        }
        Frame(1);
        ASSERT_TRUE(peer->HasEnterTimer());
        ASSERT_EQ(PendingMessages().size(), 1u);
        if (phase == Phase::kEnter) {
            return;
        }
        LetTimePass([&] { return peer->EnterElapsed(); });
        Frame(0);
        ASSERT_EQ(detector->AlarmActive(), 1);
        ASSERT_EQ(ReleasedMessages().size(), 1u);
    }
};

TEST_P(ResetAlarmState, LeavesTheFlagsOfTheModeAndTheNextMotionFollowsThem) {
    const ResetCase &c = GetParam();
    EnterPhase(c.phase);
    const size_t alarmPictures = AlarmPictures().size();
    const size_t preAlarmPictures = PreAlarmPictures().size();
    const size_t pendingMessages = PendingMessages().size();
    const int historyLines = HistoryLinesWith("Alarm Door");
    const size_t released = ReleasedMessages().size();

    SetSystemMode(c.mode);
    detector->ResetAlarmState();
    EXPECT_EQ(detector->AlarmActive(), c.alarmActive);
    EXPECT_EQ(peer->Armed(), c.armed);
    EXPECT_EQ(peer->LeaveTimerStarted(), c.leaveTimerStarted);
    EXPECT_EQ(peer->FirstPictureNoted(), c.firstPictureNoted);
    EXPECT_EQ(peer->EnterElapsed(), c.enterElapsed);
    EXPECT_FALSE(peer->HasLeaveTimer());
    EXPECT_FALSE(peer->HasEnterTimer());
    // A pending message of the episode the reset ended is not released by it.
    EXPECT_EQ(ReleasedMessages().size(), released);

    EXPECT_EQ(Frame(1), 1);
    EXPECT_TRUE(lastPublished);
    switch (c.next) {
        case NextMotion::kOnlyPublished:
            EXPECT_FALSE(peer->HasLeaveTimer());
            EXPECT_TRUE(NothingWritten());
            break;
        case NextMotion::kStartsLeaveTime:
            EXPECT_EQ(peer->LeaveTimerStarted(), 1);
            EXPECT_TRUE(peer->HasLeaveTimer());
            EXPECT_EQ(Frame(1), 1);  // leaving: motion ignored
            EXPECT_EQ(PreAlarmPictures().size(), preAlarmPictures);
            EXPECT_EQ(AlarmPictures().size(), alarmPictures);
            break;
        case NextMotion::kStartsEnterTime: {
            // A new first motion: a new enter time, pre-alarm picture and pending message, whose
            // first alarm picture follows those already written. (What an enter time cut short
            // left in the pre-alarm directory stays there until detection is switched on again.)
            EXPECT_TRUE(peer->HasEnterTimer());
            EXPECT_EQ(PreAlarmPictures().size(), preAlarmPictures + 1);
            EXPECT_EQ(PendingMessages().size(), pendingMessages + 1);
            char first[16];
            std::snprintf(first, sizeof first, "%08zu.jpg", alarmPictures);
            EXPECT_EQ(peer->AlarmText(), "Door, first alarm picture = " + std::string(first));
            break;
        }
        case NextMotion::kAlarmPicture:
            // Alarm pictures with their index files, but no history line and no message; the
            // pre-alarm pictures of an enter time cut short become alarm pictures first.
            EXPECT_TRUE(PreAlarmPictures().empty());
            EXPECT_EQ(AlarmPictures().size(), alarmPictures + preAlarmPictures + 1);
            EXPECT_EQ(FtpIndexFiles().size(), alarmPictures + preAlarmPictures + 1);
            EXPECT_EQ(HostIndexFiles().size(), alarmPictures + preAlarmPictures + 1);
            EXPECT_EQ(HistoryLinesWith("Alarm Door"), historyLines);
            EXPECT_EQ(ReleasedMessages().size(), released);
            break;
    }
    EXPECT_EQ(HistoryLinesWith("Alarm Door"), historyLines);
}

// Mode 3 keeps arming (a camera in its leave time is armed by the stopped timer) and waits for a
// new first motion; mode 4 is the alarm phase at once; any other mode starts a new leave time.
// Without detection nothing is recorded, whatever the flags say.
INSTANTIATE_TEST_SUITE_P(
    EveryPhaseAndMode, ResetAlarmState,
    ::testing::Values(ResetCase{"OffArmed", Phase::kOff, system::kModeArmed, 0, 0, 0, 0, 0,
                                NextMotion::kOnlyPublished},
                      ResetCase{"OffForceAlarm", Phase::kOff, system::kModeForceAlarm, 1, 1, 1, 1,
                                1, NextMotion::kOnlyPublished},
                      ResetCase{"OffRestart", Phase::kOff, system::kModeRestart, 0, 0, 0, 0, 0,
                                NextMotion::kOnlyPublished},
                      ResetCase{"LeaveArmed", Phase::kLeave, system::kModeArmed, 0, 1, 1, 0, 0,
                                NextMotion::kStartsEnterTime},
                      ResetCase{"LeaveForceAlarm", Phase::kLeave, system::kModeForceAlarm, 1, 1, 1,
                                1, 1, NextMotion::kAlarmPicture},
                      ResetCase{"LeaveRestart", Phase::kLeave, system::kModeRestart, 0, 0, 0, 0, 0,
                                NextMotion::kStartsLeaveTime},
                      ResetCase{"LeaveDisarmed", Phase::kLeave, system::kModeDisarmed, 0, 0, 0, 0,
                                0, NextMotion::kStartsLeaveTime},
                      ResetCase{"ArmedArmed", Phase::kArmed, system::kModeArmed, 0, 1, 1, 0, 0,
                                NextMotion::kStartsEnterTime},
                      ResetCase{"ArmedForceAlarm", Phase::kArmed, system::kModeForceAlarm, 1, 1, 1,
                                1, 1, NextMotion::kAlarmPicture},
                      ResetCase{"ArmedRestart", Phase::kArmed, system::kModeRestart, 0, 0, 0, 0, 0,
                                NextMotion::kStartsLeaveTime},
                      ResetCase{"EnterArmed", Phase::kEnter, system::kModeArmed, 0, 1, 1, 0, 0,
                                NextMotion::kStartsEnterTime},
                      ResetCase{"EnterForceAlarm", Phase::kEnter, system::kModeForceAlarm, 1, 1, 1,
                                1, 1, NextMotion::kAlarmPicture},
                      ResetCase{"EnterRestart", Phase::kEnter, system::kModeRestart, 0, 0, 0, 0, 0,
                                NextMotion::kStartsLeaveTime},
                      ResetCase{"AlarmArmed", Phase::kAlarm, system::kModeArmed, 0, 1, 1, 0, 0,
                                NextMotion::kStartsEnterTime},
                      ResetCase{"AlarmForceAlarm", Phase::kAlarm, system::kModeForceAlarm, 1, 1, 1,
                                1, 1, NextMotion::kAlarmPicture},
                      ResetCase{"AlarmRestart", Phase::kAlarm, system::kModeRestart, 0, 0, 0, 0, 0,
                                NextMotion::kStartsLeaveTime},
                      ResetCase{"AlarmUnknownMode", Phase::kAlarm, 0, 0, 0, 0, 0, 0,
                                NextMotion::kStartsLeaveTime}),
    [](const ::testing::TestParamInfo<ResetCase> &testCase) {
        return std::string(testCase.param.name);
    });

TEST_F(RecorderTest, SwitchingOnAgainOnlyResetsTheFlags) {
    tovrek::test::WriteFileBytes(alarmDir + "00000000.jpg", "old");
    detector->SetDetecting(1);
    EXPECT_EQ(peer->Pictures().PictureNumber(), 1);
    Frame(0);
    ASSERT_EQ(peer->LeaveTimerStarted(), 1);

    tovrek::test::WriteFileBytes(alarmDir + "Temp/00003.jpg", "pending");
    peer->Pictures().SetPictureNumber(40);
    SetSystemMode(5);
    detector->SetDetecting(1);
    EXPECT_EQ(peer->LeaveTimerStarted(), 0);
    EXPECT_EQ(PreAlarmPictures(), Names{"00003.jpg"});
    EXPECT_EQ(peer->Pictures().PictureNumber(), 40);

    // Off and on again clears the pre-alarm pictures and searches the number afresh.
    detector->SetDetecting(0);
    EXPECT_EQ(detector->Detecting(), 0);
    detector->SetDetecting(1);
    EXPECT_TRUE(PreAlarmPictures().empty());
    EXPECT_EQ(peer->Pictures().PictureNumber(), 1);
}

TEST_F(RecorderTest, ADisarmWithinTheEnterTimeLeavesNoCountThatHidesTheNextAlarm) {
    detector->SetLeaveImmediate(1);
    detector->SetDetecting(1);
    Frame(0);
    Frame(1);
    Frame(1);
    ASSERT_EQ(PreAlarmPictures(), (Names{"00000.jpg", "00001.jpg"}));
    // Disarmed before the enter time is over, and armed again: the pending pictures go.
    SetSystemMode(5);
    detector->SetDetecting(0);
    SetSystemMode(3);
    detector->SetEnterImmediate(1);
    detector->SetDetecting(1);
    EXPECT_TRUE(PreAlarmPictures().empty());
    Frame(0);
    Frame(1);
    EXPECT_EQ(PreAlarmPictures(), Names{"00000.jpg"});
    Frame(0);  // confirmed: the new episode's first picture becomes an alarm picture
    EXPECT_EQ(detector->AlarmActive(), 1);
    EXPECT_EQ(AlarmPictures(), Names{"00000000.jpg"});
    EXPECT_TRUE(PreAlarmPictures().empty());
    // The same when the camera's settings are applied again within an enter time.
    detector->SetEnterImmediate(0);
    detector->ResetAlarmState();
    Frame(1);
    detector->PrepareDirectories(installRoot.c_str());
    Frame(1);
    EXPECT_EQ(PreAlarmPictures(), Names{"00000.jpg"});
    LetTimePass([&] { return peer->EnterElapsed(); });
    Frame(0);
    EXPECT_EQ(AlarmPictures(), (Names{"00000000.jpg", "00000001.jpg"}));
}

TEST_F(RecorderTest, PictureThatCannotBeCreatedEndsTheFrameUnpublished) {
    detector->SetLeaveImmediate(1);
    detector->SetDetecting(1);
    Frame(0);
    // A directory where the picture should go: no file can be created there.
    fs::create_directories(alarmDir + "Temp/00000.jpg");
    EXPECT_EQ(Frame(1), 0);
    EXPECT_FALSE(lastPublished);
    EXPECT_EQ(peer->FirstPictureNoted(), 1);  // the episode went on
    EXPECT_EQ(Frame(1), 1);                   // the next frame is handled normally
    EXPECT_TRUE(lastPublished);
    EXPECT_EQ(PreAlarmPictures(), Names{"00001.jpg"});
}

// A confirmed alarm whose history line cannot be written goes on, and the error log says so.
TEST_F(RecorderTest, AnAlarmTheHistoryLogDoesNotTakeIsSaidInTheErrorLog) {
    detector->SetLeaveImmediate(1);
    detector->SetEnterImmediate(1);
    detector->SetDetecting(1);
    fs::create_directories(installRoot + "/Data/History.log");
    Frame(0);
    Frame(1);
    EXPECT_EQ(Frame(0), 1);
    EXPECT_EQ(detector->AlarmActive(), 1);
    EXPECT_EQ(AlarmPictures(), Names{"00000000.jpg"});
    const std::string errors = tovrek::test::ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(errors.find("Failure: the history log did not take the line: Alarm Door, first "
                          "alarm picture = 00000000.jpg"),
              std::string::npos)
        << errors;
}

TEST_F(RecorderTest, DestroyingARunningDetectorReleasesEveryHandle) {
    const size_t before = OpenKernelHandleCount();
    {
        MotionDetector other;
        MotionDetectorTestPeer otherPeer(other);
        other.SetCameraNumber(2);
        other.SetLeaveImmediate(1);
        other.SetEnterTime(60);
        other.PrepareDirectories(installRoot.c_str());
        other.SetMatrixSize(2);
        other.SetFrameRect(0, 0, kWidth, kHeight);
        other.EnableTicker(1);
        other.SetDetecting(1);
        const int32_t length = static_cast<int32_t>(frame.size());
        other.RecordFrame(0.0, frame.data(), length);
        otherPeer.SetMotion(1);
        other.RecordFrame(0.0, frame.data(), length);
        ASSERT_TRUE(otherPeer.HasEnterTimer());
        ASSERT_TRUE(otherPeer.HasTicker());
    }
    EXPECT_EQ(OpenKernelHandleCount(), before);
}

}  // namespace
}  // namespace tovrek::alarm
