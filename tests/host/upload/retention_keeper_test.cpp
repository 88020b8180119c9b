// RetentionKeeper: on a real small tmpfs the oldest pictures go first until the floor is met,
// a running alarm's and a waiting message's pictures stay; by age with a fed disk space.
#include "host/tovrek-host/retention/retention_keeper.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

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
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "a private mount namespace needs root with CAP_SYS_ADMIN";
    }
    const std::string disk = installRoot + "/disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m"), 0);
    ASSERT_TRUE(system::PublishBinDirectory(disk));
    installRoot = disk;  // the mount ends with this process, its own namespace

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
        *space = DiskSpace{100 * kMiB, 90 * kMiB};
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
        *space = DiskSpace{100 * kMiB, 1 * kMiB};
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

}  // namespace
}  // namespace tovrek::host::retention
