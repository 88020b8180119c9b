// Alarm episodes into a full disk: the install root on a small tmpfs of its own (in a mount
// namespace of the test, so nothing outside sees it). One fills up while the camera is in its
// enter time: nothing may be left torn or empty, and the error log says what failed when it can
// be written at all. Another runs an endless alarm into it and then a second alarm: retention
// must make the room, so that no picture and no message is lost.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm_pictures.h"
#include "alarm/disk_reserve.h"
#include "tests/host/fault_fixture.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using test::faults::EndsWith;
using test::faults::FilesEndingIn;
using test::faults::HostFaultTest;

// Writes until the file system refuses; the bytes written.
size_t FillUp(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    const std::vector<char> block(64 * 1024, 'x');
    size_t total = 0;
    for (;;) {
        const size_t n = std::fwrite(block.data(), 1, block.size(), file);
        total += n;
        if (n < block.size() || std::fflush(file) != 0) {
            break;
        }
    }
    std::fclose(file);
    return total;
}

class DiskFullTest : public HostFaultTest {
protected:
    // The install root on a tmpfs of this size; false (with the reason) when that needs rights
    // the test does not have.
    bool MountInstallRoot(const char *size, std::string *why) {
        if (::geteuid() != 0) {
            *why = "needs root to mount a small tmpfs";
            return false;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return false;
        }
        const std::string options = std::string("size=") + size + ",mode=0755";
        if (::mount("tovrek-full", installRoot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            *why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
};

TEST_F(DiskFullTest, AnEpisodeIntoAFullDiskLeavesNothingTornAndSaysWhatFailed) {
    std::string why;
    if (!MountInstallRoot("6m", &why)) {
        GTEST_SKIP() << why;
    }
    InstallWithIntruder("640x480");
    std::string seen;
    test::ChildProcess run = StartRunningHost(&seen);
    ASSERT_EQ(Host({"arm"}).code, 0);
    ASSERT_TRUE(test::WaitForLine(run, "enter time", &seen, 40000)) << seen;
    const std::string errorLog = installRoot + "/Data/Error.log";
    const size_t errorsBefore = test::ReadFileBytes(errorLog).size();
    ASSERT_GT(FillUp(installRoot + "/filler"), 0u);
    // The alarm and its pictures, index files, message and pages all meet the full disk.
    test::WaitForLine(run, "ALARM confirmed", &seen, 20000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const test::faults::Result status = Host({"status"});
    run.Kill(SIGTERM);
    run.Wait();

    std::vector<std::string> problems = test::faults::TornEvidence(installRoot);
    for (const fs::path &index : FilesEndingIn(installRoot, ".ipr")) {
        if (fs::file_size(index) == 0) {
            problems.push_back("zero-byte index file: " + index.string());
        }
    }
    for (const fs::path &temporary : FilesEndingIn(installRoot, ".tmp")) {
        if (fs::file_size(temporary) == 0) {
            problems.push_back("zero-byte temporary: " + temporary.string());
        }
    }
    for (const fs::path &log : FilesEndingIn(fs::path(installRoot) / "Data", ".log")) {
        const std::string text = test::ReadFileBytes(log.string());
        if (!text.empty() && !EndsWith(text, "\r\n")) {
            problems.push_back("log ends in a torn line: " + log.string());
        }
    }
    const std::string errors = test::ReadFileBytes(errorLog);
    if (errors.size() > errorsBefore &&
        errors.find(installRoot, errorsBefore) == std::string::npos) {
        problems.push_back("the error log grew but names no file that failed:\n" +
                           errors.substr(errorsBefore));
    }
    EXPECT_TRUE(problems.empty()) << test::faults::Lines(problems) << "status:\n"
                                  << status.output << "host:\n"
                                  << seen;
}

// The probe of a full 8 MiB install root through two alarms: an older alarm's pictures and the
// owner's own data fill it to just above the level at which the cameras wake retention. Both
// alarms' messages must reach the PostBox, and no picture may be skipped while older ones can go.
TEST_F(DiskFullTest, AFullDiskThroughTwoAlarmsLosesNeitherMessageNorPicture) {
    std::string why;
    if (!MountInstallRoot("8m", &why)) {
        GTEST_SKIP() << why;
    }
    InstallWithIntruder("640x480");
    // Yesterday's alarm of another camera: real pictures, a day old.
    std::vector<std::string> older;
    {
        alarm::AlarmPictures yesterday;
        yesterday.SetCameraNumber(1);
        yesterday.SetCameraName("Gate");
        yesterday.PrepareDirectories(installRoot.c_str());
        std::vector<BYTE> frame(320 * 240 * 3);
        unsigned seed = 4321;
        for (BYTE &b : frame) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<BYTE>(seed >> 16);
        }
        const timespec dayAgo{std::time(nullptr) - 86400, 0};
        const timespec times[2] = {dayAgo, dayAgo};
        for (int i = 0; i < 30; ++i) {
            older.push_back(yesterday.NextAlarmPicture());
            ASSERT_TRUE(yesterday.WritePicture(frame.data(), 320, 240));
            ASSERT_EQ(::utimensat(AT_FDCWD, older.back().c_str(), times, 0), 0);
        }
    }
    // The owner's data leaves a few of the camera's pictures before retention must act.
    alarm::DiskSpace space;
    ASSERT_TRUE(alarm::QueryDiskSpace(installRoot, &space));
    const uint64_t wakeBytes = alarm::RetentionWakeBytes(space.totalBytes);
    ASSERT_GT(space.freeBytes, wakeBytes + (64u << 10));
    test::WriteFileBytes(installRoot + "/owner-data",
                         std::string(space.freeBytes - wakeBytes - (48u << 10), 'o'));

    std::string seen;
    test::ChildProcess run = StartRunningHost(&seen);
    ASSERT_EQ(Host({"arm"}).code, 0);
    ASSERT_TRUE(test::WaitForLine(run, "ALARM confirmed", &seen, 40000)) << seen;
    ASSERT_TRUE(test::WaitForLine(run, "Retention: deleted", &seen, 40000)) << seen;
    // Mode 3 again ends the alarm; the intruder's next walk brings the second one.
    ASSERT_EQ(Host({"mode", "3"}).code, 0);
    ASSERT_TRUE(test::WaitForLine(run, "ALARM confirmed", &seen, 40000)) << seen;
    ASSERT_TRUE(test::WaitForLine(run, "message released to the PostBox", &seen, 10000)) << seen;
    const Result status = Host({"status"});
    run.Kill(SIGTERM);
    run.Wait();

    size_t waiting = 0;
    for (const fs::path &message : FilesEndingIn(fs::path(installRoot) / "PostBox", ".msg")) {
        waiting += message.parent_path() == fs::path(installRoot) / "PostBox" ? 1 : 0;
    }
    EXPECT_EQ(waiting, 2u) << "both messages, released and waiting for delivery\n" << seen;
    const std::string errors = test::ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_EQ(errors.find("Alarm message"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not written"), std::string::npos)
        << "a picture or index file was skipped:\n"
        << errors;
    size_t olderLeft = 0;
    for (const std::string &path : older) {
        olderLeft += fs::exists(path) ? 1 : 0;
    }
    EXPECT_LT(olderLeft, older.size()) << "retention made the room from the older alarm";
    EXPECT_TRUE(test::faults::TornEvidence(installRoot).empty())
        << test::faults::Lines(test::faults::TornEvidence(installRoot));
    EXPECT_NE(status.output.find("KiB kept for messages, index files and logs"), std::string::npos)
        << status.output;
}

}  // namespace
}  // namespace tovrek::host
