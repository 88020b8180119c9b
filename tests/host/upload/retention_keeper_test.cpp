// RetentionKeeper: on a real small tmpfs the oldest pictures go first until the floor is met,
// a running alarm's and a waiting message's pictures stay, and only near the reserve is a running
// alarm thinned; a camera's picture wakes it; by age with a fed disk space.
#include "host/tovrek-host/retention/retention_keeper.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm_pictures.h"
#include "alarm/disk_reserve.h"
#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::host::retention {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;

constexpr uint64_t kMiB = 1024 * 1024;

class RetentionKeeperTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(system::PublishBinDirectory(installRoot));
    }

    // An alarm picture of camera cam, written ageSeconds ago, with its Ftp index file.
    std::string Picture(int cam, int number, int64_t ageSeconds, size_t bytes = 1024) {
        const fs::path jpg =
            fs::path(installRoot) / "Alarm" / ("Cam" + std::to_string(cam)) / "JPG";
        fs::create_directories(jpg / "Ftp");
        fs::create_directories(jpg / "Temp");
        char name[16];
        std::snprintf(name, sizeof name, "%08d", number);
        const std::string path = (jpg / (std::string(name) + ".jpg")).string();
        WriteFileBytes(path, std::string(bytes, 'p'));
        WriteFileBytes((jpg / "Ftp" / (std::string(name) + ".ipr")).string(),
                       std::string(1068, '\0'));
        const timespec when{std::time(nullptr) - ageSeconds, 0};
        const timespec times[2] = {when, when};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    // Moves the install root onto a tmpfs of its own (in this process's own mount namespace,
    // which ends with it); false when that needs rights the test does not have.
    bool MountSmallDisk(const char *options) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        const std::string disk = installRoot + "/disk";
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options) != 0 ||
            !system::PublishBinDirectory(disk)) {
            return false;
        }
        installRoot = disk;
        return true;
    }

    uint64_t FreeBytes() const {
        struct statvfs vfs {};
        EXPECT_EQ(::statvfs(installRoot.c_str(), &vfs), 0);
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

    size_t HistoryLines(const std::string &needle) const {
        const std::string text = ReadFileBytes(installRoot + "/Data/History.log");
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(RetentionKeeperTest, OnAFullTmpfsTheOldestGoFirstAndRunningOrNamedPicturesStay) {
    if (!MountSmallDisk("size=12m")) {
        GTEST_SKIP() << "a private mount namespace and a tmpfs need root with CAP_SYS_ADMIN";
    }
    const std::string disk = installRoot;

    constexpr int64_t kDay = 86400;
    // Camera 0: six old pictures, oldest first, 1 MiB each; picture 0 is named by a message.
    std::vector<std::string> old;
    for (int i = 0; i < 6; ++i) {
        old.push_back(Picture(0, i, (10 - i) * kDay, kMiB));
    }
    fs::create_directories(disk + "/PostBox");
    WriteFileBytes(
        disk + "/PostBox/a1b2c3d4.msg",
        "KORVA Alarm 10:00:00 UTC May 01 2024 Door, first alarm picture = 00000000.jpg\r\n");
    // Camera 1: an alarm in progress, a minute apart and the newest written just now.
    const std::string running1 = Picture(1, 0, 60, kMiB);
    const std::string running2 = Picture(1, 1, 1, kMiB);

    RetentionConfig config;
    config.installRoot = disk;
    config.policy = RetentionPolicy{6, 0, 0};
    config.picturesPerMessage = 1;
    int purges = 0;
    config.onPurge = [&purges] { ++purges; };
    RetentionKeeper keeper(config);
    const PurgeResult result = keeper.PurgeOnce();

    ASSERT_GE(result.pictures, 2u);
    EXPECT_FALSE(result.floorUnreachable);
    EXPECT_TRUE(fs::exists(old[0])) << "named by a message in the PostBox";
    for (size_t i = 1; i < old.size(); ++i) {
        // A prefix of the oldest went, the rest stayed.
        EXPECT_EQ(fs::exists(old[i]), i > result.pictures) << old[i];
        EXPECT_EQ(fs::exists(fs::path(old[i]).parent_path() / "Ftp" /
                             (fs::path(old[i]).stem().string() + ".ipr")),
                  i > result.pictures);
    }
    EXPECT_TRUE(fs::exists(running1));
    EXPECT_TRUE(fs::exists(running2));
    EXPECT_TRUE(fs::exists(disk + "/PostBox/a1b2c3d4.msg"));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
    EXPECT_GE(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, 6 * kMiB);
    EXPECT_EQ(
        HistoryLines("Retention: deleted " + std::to_string(result.pictures) + " old pictures"),
        1u);
    EXPECT_EQ(purges, 1);

    // Enough space now: the next pass deletes nothing and writes no line.
    EXPECT_EQ(keeper.PurgeOnce().pictures, 0u);
    EXPECT_EQ(HistoryLines("Retention: "), 1u);
}

TEST_F(RetentionKeeperTest, ByAgeOnlyOlderPicturesGoAndAPendingAlarmKeepsItsEpisode) {
    constexpr int64_t kDay = 86400;
    const std::string fresh = Picture(0, 0, 1 * kDay);
    const std::string old = Picture(0, 1, 3 * kDay);
    const std::string older = Picture(0, 2, 5 * kDay);
    // Camera 2 is in an enter time (pre-alarm files wait): its last episode stays, however old;
    // a picture long before that episode goes.
    const std::string episodeEnd = Picture(2, 7, 4 * kDay);
    const std::string episodeStart = Picture(2, 6, 4 * kDay + 100);
    const std::string before = Picture(2, 5, 6 * kDay);
    WriteFileBytes(installRoot + "/Alarm/Cam2/JPG/Temp/00000.jpg", "pre");
    // A PostBox index file of a deleted picture goes with it.
    std::string record(1068, '\0');
    older.copy(record.data() + 808, older.size());
    fs::create_directories(installRoot + "/PostBox");
    WriteFileBytes(installRoot + "/PostBox/Door_00000002.ipr", record);

    RetentionConfig config;
    config.installRoot = installRoot;
    config.policy = RetentionPolicy{0, 0, 2};
    config.diskSpace = [](const std::string &, DiskSpace *space) {
        *space = alarm::DiskSpace{100 * kMiB, 90 * kMiB};
        return true;
    };
    RetentionKeeper keeper(config);
    const PurgeResult result = keeper.PurgeOnce();

    EXPECT_EQ(result.pictures, 3u);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(episodeEnd));
    EXPECT_TRUE(fs::exists(episodeStart));
    EXPECT_FALSE(fs::exists(before));
    EXPECT_FALSE(fs::exists(installRoot + "/PostBox/Door_00000002.ipr"));
    EXPECT_EQ(HistoryLines("Retention: deleted 3 old pictures"), 1u);
    EXPECT_EQ(HistoryLines("older than 2 days"), 1u);
    EXPECT_EQ(ReadFileBytes(installRoot + "/Data/Ahistory.log"), "");
}

TEST_F(RetentionKeeperTest, AFloorThatCannotBeReachedEmptiesOnlyWhatMayGoAndSaysSo) {
    const std::string stays = Picture(0, 0, 5);  // the running alarm's newest
    const std::string goes = Picture(0, 1, 3600);
    RetentionConfig config;
    config.installRoot = installRoot;
    config.policy = RetentionPolicy{1024, 5, 0};  // smaller of 1 GiB and 5 % of 100 MiB: 5 MiB
    config.diskSpace = [](const std::string &, DiskSpace *space) {
        *space = alarm::DiskSpace{100 * kMiB, 1 * kMiB};
        return true;
    };
    RetentionKeeper keeper(config);
    const PurgeResult result = keeper.PurgeOnce();
    EXPECT_EQ(result.pictures, 1u);
    EXPECT_TRUE(result.floorUnreachable);
    EXPECT_TRUE(fs::exists(stays));
    EXPECT_FALSE(fs::exists(goes));
    EXPECT_EQ(HistoryLines("free space was below 5 MiB"), 1u);
    EXPECT_NE(keeper.StatusLine().find("below the floor"), std::string::npos);
    // Still short at the next pass: no second error line for the same episode.
    keeper.PurgeOnce();
    const std::string errors = ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(errors.find("stays below 5 MiB"), std::string::npos);
    EXPECT_EQ(errors.find("stays below", errors.find("stays below") + 1), std::string::npos);
}

TEST_F(RetentionKeeperTest, NearTheReserveARunningAlarmIsThinnedOnlyWhenNothingOlderIsLeft) {
    if (!MountSmallDisk("size=8m")) {
        GTEST_SKIP() << "a private mount namespace and a tmpfs need root with CAP_SYS_ADMIN";
    }
    alarm::DiskSpace space;
    ASSERT_TRUE(alarm::QueryDiskSpace(installRoot, &space));
    const uint64_t wakeBytes = alarm::RetentionWakeBytes(space.totalBytes);
    const uint64_t reserve = alarm::PictureReserveBytes(space.totalBytes);
    constexpr size_t kPicture = 200 * 1024;
    // An older alarm of camera 1, a day ago.
    std::vector<std::string> older;
    for (int i = 0; i < 3; ++i) {
        older.push_back(Picture(1, i, 86400 + 10 - i, kPicture));
    }
    // Camera 0's endless alarm, a picture a second, the newest just written; a message waiting
    // in the PostBox names picture 10.
    fs::create_directories(installRoot + "/PostBox");
    WriteFileBytes(
        installRoot + "/PostBox/k2m4n6p8.msg",
        "KORVA Alarm 10:00:00 UTC May 01 2024 Yard, first alarm picture = 00000010.jpg\r\n");
    std::vector<std::string> running;
    const auto fillBelow = [&](uint64_t level) {
        while (FreeBytes() >= level && running.size() < 100) {
            running.push_back(Picture(0, static_cast<int>(running.size()), 0, kPicture));
        }
        // A second apart, oldest first, the newest now.
        for (size_t i = 0; i < running.size(); ++i) {
            const timespec when{std::time(nullptr) - static_cast<time_t>(running.size() - 1 - i),
                                0};
            const timespec times[2] = {when, when};
            ::utimensat(AT_FDCWD, running[i].c_str(), times, 0);
        }
    };
    fillBelow(wakeBytes);
    ASSERT_LT(FreeBytes(), wakeBytes);

    RetentionConfig config;
    config.installRoot = installRoot;
    config.picturesPerMessage = 2;
    // With the floor switched off nothing goes for space, whatever the reserve.
    config.policy = RetentionPolicy{0, 0, 0};
    EXPECT_EQ(RetentionKeeper(config).PurgeOnce().pictures, 0u);

    // Older pictures go before the running alarm is touched; then the running alarm alone:
    // every second one of its middle first; its first two, its newest two and the two the
    // message names stay.
    config.policy = RetentionPolicy{0, 5, 0};  // 5 % of 8 MiB, below the wake level
    RetentionKeeper keeper(config);
    PurgeResult result;
    for (int round = 0; round < 5 && result.thinned == 0; ++round) {
        fillBelow(wakeBytes);
        result = keeper.PurgeOnce();
        EXPECT_GT(result.pictures, 0u);
        if (result.thinned > 0) {
            for (const std::string &path : older) {
                EXPECT_FALSE(fs::exists(path)) << "thinned while an older picture was left";
            }
        }
    }
    ASSERT_GT(result.thinned, 0u);
    EXPECT_GE(FreeBytes(), wakeBytes + reserve) << "a margin, so the next picture needs no pass";
    const std::set<size_t> kept = {0, 1, 10, 11, running.size() - 2, running.size() - 1};
    std::vector<size_t> gone;
    for (size_t i = 0; i < running.size(); ++i) {
        if (!fs::exists(running[i])) {
            gone.push_back(i);
            EXPECT_EQ(kept.count(i), 0u) << "picture " << i << " should have stayed";
            EXPECT_FALSE(fs::exists(fs::path(running[i]).parent_path() / "Ftp" /
                                    (fs::path(running[i]).stem().string() + ".ipr")));
        }
    }
    EXPECT_EQ(gone.size(), result.thinned);
    for (size_t i = 1; i < gone.size(); ++i) {
        EXPECT_GT(gone[i], gone[i - 1] + 1)
            << "two neighbours went: what stays must span the alarm";
    }
    EXPECT_EQ(HistoryLines("Retention: thinned running alarms, deleted " +
                           std::to_string(result.thinned) + " of their pictures"),
              1u);
    EXPECT_NE(keeper.StatusLine().find(std::to_string(result.thinned) +
                                       " of them thinned from running alarms"),
              std::string::npos)
        << keeper.StatusLine();
}

TEST_F(RetentionKeeperTest, APictureThatBringsTheDiskNearItsReserveWakesTheKeeperAtOnce) {
    if (!MountSmallDisk("size=8m")) {
        GTEST_SKIP() << "a private mount namespace and a tmpfs need root with CAP_SYS_ADMIN";
    }
    alarm::DiskSpace space;
    ASSERT_TRUE(alarm::QueryDiskSpace(installRoot, &space));
    const uint64_t wakeBytes = alarm::RetentionWakeBytes(space.totalBytes);
    // Old pictures up to just above the wake level.
    std::vector<std::string> old;
    while (FreeBytes() > wakeBytes + 300 * 1024) {
        old.push_back(Picture(1, static_cast<int>(old.size()), 86400, 200 * 1024));
    }
    RetentionConfig config;
    config.installRoot = installRoot;
    config.policy = RetentionPolicy{0, 5, 0};
    // Neither the whole pass nor the look at the free space comes again within the test: only
    // the camera's wake can start the second pass.
    config.interval = std::chrono::hours(1);
    config.checkInterval = std::chrono::hours(1);
    RetentionKeeper keeper(config);
    keeper.Start();  // its first pass finds the space above the floor

    alarm::AlarmPictures camera;
    camera.SetCameraNumber(0);
    camera.SetCameraName("Yard");
    camera.PrepareDirectories(installRoot.c_str());
    std::vector<BYTE> frame(640 * 480 * 3);
    unsigned seed = 99;
    for (BYTE &b : frame) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<BYTE>(seed >> 16);
    }
    for (int i = 0; i < 20 && HistoryLines("Retention: deleted") == 0; ++i) {
        camera.NextAlarmPicture();
        ASSERT_TRUE(camera.WritePicture(frame.data(), 640, 480));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HistoryLines("Retention: deleted") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(HistoryLines("Retention: deleted"), 1u) << "the keeper was not woken";
    EXPECT_FALSE(fs::exists(old.front()));
    EXPECT_NE(keeper.StatusLine().find(" free of 8 MiB (the last 256 KiB kept for messages"),
              std::string::npos)
        << keeper.StatusLine();
    keeper.Stop();
}

}  // namespace
}  // namespace tovrek::host::retention
