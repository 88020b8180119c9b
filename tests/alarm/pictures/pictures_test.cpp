// Alarm pictures: numbering, directories, JPEG files (decoded back), index files, promotion.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/alarm_pictures.h"
#include "alarm/disk_reserve.h"
#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "system/settings_store.h"
#include "tests/alarm/logs/alarm_test_env.h"
#include "tests/support/jpeg_reading.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::AlarmFilesTest;
using tovrek::test::ChildProcess;
using tovrek::test::FieldText;
using tovrek::test::ReadFileBytes;
using tovrek::test::ReadLittle;
using tovrek::test::WriteFileBytes;
namespace fs = std::filesystem;

// Fixture for camera 3, named "Door", with its directories prepared under installRoot. The
// expected "Cam3" path parts, the "Cam3:" log prefixes and the "Door_" index file names in the
// tests all follow from these values.
class Pictures : public AlarmFilesTest {
protected:
    void SetUp() override {
        AlarmFilesTest::SetUp();
        ::setenv("TZ", "EST+5", 1);
        ::tzset();
        // The number has to be set before PrepareDirectories, because the directories it creates
        // carry it: with 3 they lie under Alarm/Cam3.
        pictures.SetCameraNumber(3);
        pictures.SetCameraName("Door");
        pictures.PrepareDirectories(installRoot.c_str());
    }

    AlarmPictures pictures;
};

// ---- Numbering

TEST_F(Pictures, PathsAndNumbering) {
    EXPECT_EQ(pictures.AlarmDir(), installRoot + "/Alarm/Cam3/JPG/");
    EXPECT_EQ(pictures.PreAlarmDir(), installRoot + "/Alarm/Cam3/JPG/Temp/");
    EXPECT_EQ(pictures.FtpDir(), installRoot + "/Alarm/Cam3/JPG/Ftp/");
    EXPECT_EQ(pictures.PostBoxDir(), installRoot + "/PostBox/");
    for (const std::string &dir :
         {pictures.AlarmDir(), pictures.PreAlarmDir(), pictures.FtpDir(), pictures.PostBoxDir()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_TRUE(fs::exists(installRoot + "/Data/index.html"));

    pictures.SetPictureNumber(kMaxPictureNumber);
    EXPECT_EQ(std::string(pictures.NextAlarmPicture()), pictures.AlarmDir() + "00999999.jpg");
    // The counter holds the number the next picture will take, so it may stand one past the
    // highest usable number. Only the next request wraps it: 999999 is handed out, the counter
    // reads 1000000, and the following picture is 00000000.
    EXPECT_EQ(pictures.PictureNumber(), 1000000);
    EXPECT_EQ(std::string(pictures.NextAlarmPicture()), pictures.AlarmDir() + "00000000.jpg");
    // A negative number is accepted here and numbering simply starts from 0.
    pictures.SetPictureNumber(-4);
    EXPECT_EQ(std::string(pictures.NextAlarmPicture()), pictures.AlarmDir() + "00000000.jpg");

    std::string last;
    // Six requests hand out 0 to 5, so the last name is 00005 while the count is 6. Pre-alarm
    // names have five digits, alarm names eight.
    for (int i = 0; i <= 5; ++i) {
        last = pictures.NextPreAlarmPicture();
    }
    EXPECT_EQ(last, pictures.PreAlarmDir() + "00005.jpg");
    EXPECT_EQ(pictures.PreAlarmCount(), 6);
}

TEST_F(Pictures, FindFirstFreePictureFindsTheFirstGap) {
    EXPECT_EQ(pictures.FindFirstFreePicture(), 0);
    for (int n = 1; n <= 9; ++n) {
        // Seven zeros and one digit make the eight-digit name, which is why the loop stops at 9.
        WriteFileBytes(pictures.AlarmDir() + "0000000" + std::to_string(n) + ".jpg", "x");
    }
    EXPECT_EQ(pictures.FindFirstFreePicture(), 0);  // 0 missing, whatever follows
    WriteFileBytes(pictures.AlarmDir() + "00000000.jpg", "x");
    WriteFileBytes(pictures.AlarmDir() + "00000011.jpg", "x");
    // 0 to 9 and 11 now exist, so the first gap is 10. The search also moves the counter there, as
    // the next check shows, so the next alarm picture would fill that gap.
    EXPECT_EQ(pictures.FindFirstFreePicture(), 10);
    EXPECT_EQ(pictures.PictureNumber(), 10);
}

TEST_F(Pictures, PreparingAgainClearsOnlyPendingPicturesAndMessages) {
    const std::string temp = pictures.PreAlarmDir();
    for (const char *name : {"00000.jpg", "00001.JPG", "abcdefgh.msg", "keep.txt"}) {
        WriteFileBytes(temp + name, "x");
    }
    // SetUp has already prepared these directories once, so this second call meets them with files
    // inside, as a restart would.
    pictures.PrepareDirectories(installRoot.c_str());
    EXPECT_FALSE(fs::exists(temp + "00000.jpg"));
    EXPECT_FALSE(fs::exists(temp + "00001.JPG"));  // patterns match as Windows does
    EXPECT_FALSE(fs::exists(temp + "abcdefgh.msg"));
    EXPECT_TRUE(fs::exists(temp + "keep.txt"));
}

// ---- JPEG files

// An independent reading of the file with libjpeg's decoder.
using DecodedPicture = tovrek::test::DecodedJpeg;
using tovrek::test::DecodeJpeg;

// The first start-of-frame marker of a JPEG stream (0xC0 baseline, 0xC2 progressive).
int FrameMarker(const std::string &bytes) {
    // The scan starts at 2 to step over the start-of-image marker (FF D8). The bound i + 3 keeps
    // both marker bytes and both length bytes readable, so a cut stream ends in -1 rather than in
    // a read past the end.
    for (size_t i = 2; i + 3 < bytes.size();) {
        // Each segment must begin with FF. Anything else means the walk is no longer on a marker,
        // and guessing on could take picture data for a frame header.
        if (static_cast<uint8_t>(bytes[i]) != 0xFF) {
            return -1;
        }
        const int marker = static_cast<uint8_t>(bytes[i + 1]);
        // C4, C8 and CC lie inside the range of the start-of-frame markers but are not frame
        // headers (C4, for one, introduces Huffman tables), so they are skipped like other
        // segments.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            return marker;
        }
        // The length is big-endian and counts its own two bytes but not the marker's two, hence
        // the extra 2 in the step. Length bytes 00 43 give 67, and the next marker is 69 bytes
        // further on.
        const size_t length =
            (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
        i += 2 + length;
    }
    return -1;
}

TEST_F(Pictures, JpegIsProgressiveUprightAndInTheRightColours) {
    // Bottom-up blue-green-red frame: the buffer's first rows are the picture's bottom half.
    const int width = 64;
    const int height = 48;
    // Three bytes a pixel, rows packed. A row of 64 pixels is 192 bytes, a multiple of four, so
    // this frame cannot tell packed rows from rows padded to four bytes; a width of 63 (189 bytes)
    // could.
    std::vector<BYTE> frame(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            BYTE *pixel = &frame[(static_cast<size_t>(row) * width + x) * 3];
            // Rows 0 to 23 of the buffer are the lower half of the picture. A writer that forgot
            // to flip the rows would put red on top and fail the checks on the decoded picture.
            const bool bottomHalf = row < height / 2;
            pixel[0] = 0;                     // blue
            pixel[1] = bottomHalf ? 0 : 255;  // green
            pixel[2] = 255;                   // red: bottom red, top white
            // Green and red are already 255 here, so blue at 255 completes white. Red in the other
            // half shows up swapped channels: exchanged with blue, it would decode as blue.
            if (!bottomHalf) {
                pixel[0] = 255;
            }
        }
    }
    pictures.SetJpegQuality(90);
    // The path is kept because WritePicture takes none: it writes to the name most recently handed
    // out by NextAlarmPicture or NextPreAlarmPicture. Each write in these tests therefore follows
    // a request for a name.
    const std::string path = pictures.NextAlarmPicture();
    ASSERT_TRUE(pictures.WritePicture(frame.data(), width, height));

    const std::string bytes = ReadFileBytes(path);
    EXPECT_EQ(FrameMarker(bytes), 0xC2);
    DecodedPicture picture;
    ASSERT_TRUE(DecodeJpeg(bytes, &picture));
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    // The decoded picture is read top row first and in red-green-blue order, the opposite of the
    // input frame in both respects.
    auto at = [&](int x, int y) { return &picture.rgb[(static_cast<size_t>(y) * width + x) * 3]; };
    // Rows 2 and 12 here, 36 and 45 below, keep clear of the colour edge at row 24, where lossy
    // compression blends red and white. The limits are loose for the same reason: JPEG does not
    // return exact values.
    for (int y : {2, height / 4}) {  // top half: white
        EXPECT_GT(at(10, y)[0], 240);
        EXPECT_GT(at(10, y)[1], 240);
        EXPECT_GT(at(10, y)[2], 240);
    }
    for (int y : {height * 3 / 4, height - 3}) {  // bottom half: red
        EXPECT_GT(at(10, y)[0], 220);
        EXPECT_LT(at(10, y)[1], 40);
        EXPECT_LT(at(10, y)[2], 40);
    }
}

// Child: writes one noisy 320 x 240 picture into a full disk, then one into a healthy one.
// The process may not grow a file beyond 16 KiB: the kernel then fails the write as on a full
// disk. args[0]: "picture" (the picture fails, the next one is written) or "index" (a picture is
// written, its index files fail).
TOVREK_CHILD(FullDiskWriter) {
    AlarmPictures pictures;
    pictures.SetCameraNumber(3);
    pictures.SetCameraName("Door");
    pictures.PrepareDirectories(args.at(1).c_str());
    std::vector<BYTE> frame(320 * 240 * 3);
    unsigned seed = 12345;
    for (BYTE &b : frame) {
        // A linear congruential generator whose unsigned overflow simply wraps. The byte is taken
        // from bits 16 to 23, since the low bits of such a generator repeat quickly. Noise hardly
        // compresses, which makes the JPEG exceed the 16 KiB limit, and the fixed seed gives the
        // same frame on each run.
        seed = seed * 1103515245 + 12345;
        b = static_cast<BYTE>(seed >> 16);
    }
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit limited = original;
    // Only the soft limit is lowered, so the process may raise it again later. 512 bytes is less
    // than one 1068-byte index file, so that write must fail too. Going over the limit also raises
    // SIGXFSZ, which would end the process by default; once ignored, the write merely returns an
    // error.
    limited.rlim_cur = args.at(0) == "picture" ? 16 * 1024 : 512;
    ::signal(SIGXFSZ, SIG_IGN);
    if (args.at(0) == "index") {
        pictures.NextAlarmPicture();
        // The picture is written before the limit applies, so that only the index files fail. The
        // parent compares the printed lines exactly.
        std::printf("picture %d\n", pictures.WritePicture(frame.data(), 320, 240));
        ::setrlimit(RLIMIT_FSIZE, &limited);
        pictures.WriteIndexFiles(0);
        // The second call extends the run of failures, so that the parent can check that only one
        // log line comes of it.
        pictures.WriteIndexFiles(0);
        return 0;
    }
    ::setrlimit(RLIMIT_FSIZE, &limited);
    pictures.NextAlarmPicture();
    std::printf("first %d\n", pictures.WritePicture(frame.data(), 320, 240));
    ::setrlimit(RLIMIT_FSIZE, &original);
    pictures.NextAlarmPicture();
    std::printf("second %d\n", pictures.WritePicture(frame.data(), 320, 240));
    return 0;
}

// Names in a directory, temporaries included.
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        // The alarm directory also contains the Temp and Ftp subdirectories, which are left out
        // here. The names are sorted afterwards because directory iteration has no defined order.
        if (!entry.is_directory()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

TEST_F(Pictures, OnAFullDiskThePictureIsAbandonedAndTheProcessGoesOn) {
    // A child process is used because the file size limit and the ignored signal apply to the
    // whole process and would otherwise affect the test runner as well.
    ChildProcess writer = ChildProcess::Start("FullDiskWriter", {"picture", installRoot});
    const std::string output = writer.ReadAllOutput();
    ASSERT_EQ(writer.Wait(), 0) << output;  // not ended by libjpeg, nor by a signal
    // The file was created, the encoder failed: TRUE, so that the frame is handled on.
    EXPECT_EQ(output, "first 1\nsecond 1\n");
    const std::string dir = installRoot + "/Alarm/Cam3/JPG/";
    // The failed picture keeps its number: it was 00000000, and the next one is 00000001. Its file
    // is gone, and Entries would show a leftover temporary.
    EXPECT_EQ(Entries(dir), Names{"00000001.jpg"}) << "no half picture, no temporary";
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/Error.log")
                  .find("Cam3: picture " + dir + "00000000.jpg not written: "),
              std::string::npos);
    DecodedPicture picture;
    EXPECT_TRUE(DecodeJpeg(ReadFileBytes(dir + "00000001.jpg"), &picture));
    EXPECT_EQ(picture.width, 320);
}

TEST_F(Pictures, OnAFullDiskNoIndexFileIsLeftEmptyOrCut) {
    // An index file of the same number from before stays as it was rather than half replaced.
    WriteFileBytes(pictures.FtpDir() + "00000000.ipr", std::string(1068, 'o'));
    ChildProcess writer = ChildProcess::Start("FullDiskWriter", {"index", installRoot});
    const std::string output = writer.ReadAllOutput();
    ASSERT_EQ(writer.Wait(), 0) << output;
    EXPECT_EQ(output, "picture 1\n");
    EXPECT_EQ(Entries(pictures.FtpDir()), Names{"00000000.ipr"});
    EXPECT_EQ(ReadFileBytes(pictures.FtpDir() + "00000000.ipr"), std::string(1068, 'o'));
    EXPECT_EQ(Entries(pictures.PostBoxDir()), Names{});
    const std::string log = ReadFileBytes(installRoot + "/Data/Error.log");
    const std::string line = "Cam3: index file " + pictures.FtpDir() + "00000000.ipr not written";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The child made two failing calls, yet the search after the end of the first log line must
    // find no second one.
    EXPECT_EQ(log.find("index file", log.find(line) + line.size()), std::string::npos)
        << "one line for a run of failures:\n"
        << log;
}

TEST_F(Pictures, PicturesStopAtTheReserveSoTheMessageAndIndexFilesStillFit) {
    // The private namespace keeps the tmpfs below out of the host's view. Marking every mount
    // private as well is needed because a new namespace may inherit shared mounts, through which
    // the new mount would spread back.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "a private mount namespace needs root with CAP_SYS_ADMIN";
    }
    const std::string disk = installRoot + "/disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
    tovrek::test::PublishInstallRoot(disk);  // the logs are written into the reserve too
    // A separate object is needed, as the fixture's own was prepared for installRoot and not for
    // the small disk.
    AlarmPictures camera;
    camera.SetCameraNumber(3);
    camera.SetCameraName("Door");
    camera.PrepareDirectories(disk.c_str());
    // What the host's retention keeper waits on.
    const platform::UniqueHandle wake(CreateEventA(nullptr, FALSE, FALSE, kRetentionWakeEventName));
    ASSERT_TRUE(wake.IsValid());
    // A wait of 0 only polls. The event must be unsignalled before any picture is written, or the
    // later check could succeed on an old signal. It is auto-reset, so a successful wait also
    // consumes the signal.
    ASSERT_EQ(WaitForSingleObject(wake.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Noise: each picture some 50 KiB, so a 1 MiB disk takes a dozen or so.
    std::vector<BYTE> frame(320 * 240 * 3);
    unsigned seed = 777;
    for (BYTE &b : frame) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<BYTE>(seed >> 16);
    }
    int written = 0;
    bool refused = false;
    // Forty pictures of some 50 KiB come to about 2000 KiB, well over the 1 MiB disk, so the loop
    // is bound to meet the limit; the bound only stops it if no refusal comes.
    for (int i = 0; i < 40 && !refused; ++i) {
        const std::string path = camera.NextAlarmPicture();
        EXPECT_TRUE(camera.WritePicture(frame.data(), 320, 240));  // the frame goes on
        // WritePicture returns TRUE for a refused picture too, so the missing file is the only
        // sign of the refusal.
        refused = !fs::exists(path);
        if (!refused) {
            ++written;
            // The counter already points at the next picture, so the one just written is one less.
            camera.WriteIndexFiles(camera.PictureNumber() - 1);
        }
    }
    ASSERT_TRUE(refused) << written << " pictures and the disk never ran short";
    EXPECT_GE(written, 3);
    DiskSpace space;
    ASSERT_TRUE(QueryDiskSpace(disk, &space));
    // Free space is measured with the index files and the log already on the disk, so the reserve
    // has to be whole even after those writes.
    EXPECT_GE(space.freeBytes, PictureReserveBytes(space.totalBytes));
    EXPECT_EQ(WaitForSingleObject(wake.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the keeper was not woken";
    const std::string log = ReadFileBytes(disk + "/Data/Error.log");
    EXPECT_NE(log.find("kept for messages, index files and logs"), std::string::npos) << log;

    // A pre-alarm picture refused gives its number back: promotion stops at the first gap.
    const int32_t preAlarm = camera.PreAlarmCount();
    camera.NextPreAlarmPicture();
    EXPECT_TRUE(camera.WritePicture(frame.data(), 320, 240));
    // An alarm picture that fails keeps its number, as the full disk test shows, but a pre-alarm
    // number is taken back. A gap left in the sequence would cut off the pre-alarm pictures after
    // it.
    EXPECT_EQ(camera.PreAlarmCount(), preAlarm);

    // What the reserve is for: the last picture's index files and the next alarm's message.
    camera.WriteIndexFiles(written - 1);
    EXPECT_TRUE(fs::exists(camera.FtpIndexPath(written - 1)));
    EXPECT_TRUE(
        WriteAlarmMessage(disk, camera.PreAlarmDir(), "Door, first alarm picture = 00000000.jpg"));
    EXPECT_EQ(ReadFileBytes(disk + "/Data/Error.log").find("Alarm message lost"),
              std::string::npos);
}

TEST_F(Pictures, PicturesThatCannotBeCreatedAreLoggedOncePerRunOfFailures) {
    std::vector<BYTE> frame(8 * 8 * 3, 0);
    // Counts the log lines about pictures by their common prefix. The search resumes one character
    // past each match, so that the same line is not found twice.
    const auto failures = [&] {
        const std::string log = ReadFileBytes(installRoot + "/Data/Error.log");
        int count = 0;
        for (size_t at = log.find("Cam3: picture "); at != std::string::npos;
             at = log.find("Cam3: picture ", at + 1)) {
            ++count;
        }
        return count;
    };
    fs::remove_all(pictures.AlarmDir());  // the directory is gone: nothing can be created
    for (int n = 0; n < 3; ++n) {
        pictures.NextAlarmPicture();
        // FALSE here, where the file cannot be created at all; on a full disk, where the file was
        // created and the encoder then failed, the answer is TRUE.
        EXPECT_FALSE(pictures.WritePicture(frame.data(), 8, 8));
    }
    EXPECT_EQ(failures(), 1);
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/Error.log")
                  .find("Cam3: picture " + pictures.AlarmDir() + "00000000.jpg not written: "),
              std::string::npos);

    fs::create_directories(pictures.AlarmDir());
    // The three failures used up numbers 0 to 2, so this is 00000003. Its success ends the run of
    // failures, and the next failure, at 00000004, is logged again.
    pictures.NextAlarmPicture();
    EXPECT_TRUE(pictures.WritePicture(frame.data(), 8, 8));
    EXPECT_EQ(failures(), 1);
    // A directory where the picture should go fails it anew, and says so anew.
    fs::create_directories(pictures.AlarmDir() + "00000004.jpg");
    pictures.NextAlarmPicture();
    EXPECT_FALSE(pictures.WritePicture(frame.data(), 8, 8));
    EXPECT_EQ(failures(), 2);
    // Entries skips directories, so the one standing at 00000004.jpg is not listed; a leftover
    // temporary would be.
    EXPECT_EQ(Entries(pictures.AlarmDir()), Names{"00000003.jpg"});
}

// What a hostile local user plants at the names the camera is about to write.
enum class Plant { kLinkToFile, kDanglingLink, kLinkToDevice, kFifo };

// Runs the same test once for each kind of planted entry. PlantAt is called while the names are
// still free, and victim must be set before it, since the link to a file takes its target from
// there. A failed ASSERT leaves only PlantAt, not the test that called it.
class PlantedNames : public Pictures, public ::testing::WithParamInterface<Plant> {
protected:
    void PlantAt(const std::string &path) {
        switch (GetParam()) {
            case Plant::kLinkToFile:
                ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
                break;
            case Plant::kDanglingLink:
                ASSERT_EQ(::symlink((installRoot + "/created").c_str(), path.c_str()), 0);
                break;
            case Plant::kLinkToDevice:
                // Writes to /dev/full fail with "no space left", so a picture written through this
                // link could not come out whole.
                ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
                break;
            case Plant::kFifo:
                // Opening a FIFO for writing normally blocks until a reader appears. With no
                // reader here, a writer that opened the planted name that way would hang.
                ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
                break;
        }
    }
    std::string victim;
};

TEST_P(PlantedNames, AreReplacedAndNeverWrittenThrough) {
    victim = installRoot + "/victim";
    WriteFileBytes(victim, "precious");
    std::vector<BYTE> frame(16 * 16 * 3, 0x40);
    // Set first, so that the names planted below for number 7 are those the next alarm picture and
    // its index files use. The first pre-alarm picture takes 00000.
    pictures.SetPictureNumber(7);
    PlantAt(pictures.AlarmDir() + "00000007.jpg");
    PlantAt(pictures.FtpIndexPath(7));
    PlantAt(pictures.HostIndexPath(7));
    PlantAt(pictures.PreAlarmDir() + "00000.jpg");

    const mode_t oldMask = ::umask(0);  // the files' modes do not depend on the umask
    pictures.NextAlarmPicture();
    // The results are kept and checked later, so that the umask is restored before a failed ASSERT
    // can leave the test.
    const BOOL picture = pictures.WritePicture(frame.data(), 16, 16);
    pictures.WriteIndexFiles(7);
    pictures.NextPreAlarmPicture();
    const BOOL preAlarm = pictures.WritePicture(frame.data(), 16, 16);
    ::umask(oldMask);
    EXPECT_TRUE(picture);
    EXPECT_TRUE(preAlarm);

    EXPECT_EQ(ReadFileBytes(victim), "precious");
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(installRoot + "/created"));
    for (const std::string &path :
         {pictures.AlarmDir() + "00000007.jpg", pictures.FtpIndexPath(7), pictures.HostIndexPath(7),
          pictures.PreAlarmDir() + "00000.jpg"}) {
        // lstat does not follow links, so a link that survived fails the regular-file check even
        // if its target is a regular file.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << path << ": never world-readable";
    }
    DecodedPicture decoded;
    EXPECT_TRUE(DecodeJpeg(ReadFileBytes(pictures.AlarmDir() + "00000007.jpg"), &decoded));
    EXPECT_EQ(ReadFileBytes(pictures.HostIndexPath(7)).size(), 1068u);
    EXPECT_EQ(Entries(pictures.AlarmDir()), Names{"00000007.jpg"});
    EXPECT_EQ(Entries(pictures.FtpDir()), Names{"00000007.ipr"});
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedNames,
                         ::testing::Values(Plant::kLinkToFile, Plant::kDanglingLink,
                                           Plant::kLinkToDevice, Plant::kFifo),
                         [](const ::testing::TestParamInfo<Plant> &testCase) {
                             switch (testCase.param) {
                                 case Plant::kLinkToFile:
                                     return "LinkToFile";
                                 case Plant::kDanglingLink:
                                     return "DanglingLink";
                                 case Plant::kLinkToDevice:
                                     return "LinkToDevice";
                                 // The default covers kFifo. Test names within a suite must be
                                 // unique, so a further kind of plant needs a case of its own
                                 // here.
                                 default:
                                     return "Fifo";
                             }
                         });

TEST_F(Pictures, TemporariesOfAKilledWriterAreRemovedWhenTheDirectoriesArePrepared) {
    const std::string stale = pictures.AlarmDir() + ".k3j9a0q1.part";
    const std::string fresh = pictures.PostBoxDir() + ".z8y7x6w5.part";
    WriteFileBytes(stale, "half a picture");
    WriteFileBytes(fresh, "another camera writing now");
    // Access and modification time, in seconds since 1970; this value falls in 2001. Only the
    // stale file is aged. The fresh one keeps the current time and must survive, because the
    // PostBox directory is not specific to one camera and another may be writing there.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    pictures.PrepareDirectories(installRoot.c_str());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

// ---- Index files

TEST_F(Pictures, IndexFilesCarryTheRecordAtItsOffsets) {
    std::vector<BYTE> frame(16 * 16 * 3, 0x40);
    pictures.SetPictureNumber(7);
    const std::string path = pictures.NextAlarmPicture();
    ASSERT_TRUE(pictures.WritePicture(frame.data(), 16, 16));
    const std::time_t before = std::time(nullptr);
    pictures.WriteIndexFiles(7);

    const std::string host = ReadFileBytes(installRoot + "/PostBox/Door_00000007.ipr");
    ASSERT_EQ(host.size(), 1068u);
    EXPECT_EQ(ReadFileBytes(pictures.FtpDir() + "00000007.ipr"), host);
    EXPECT_EQ(FieldText(host, 0, 260), "00000007.jpg");
    EXPECT_EQ(host.substr(260, 260), std::string(260, '\0'));
    EXPECT_EQ(FieldText(host, 520, 260), "Door");
    // "Door" takes 4 of the field's 260 bytes, from 520 to 523, and the other 256 must be zero,
    // not leftover memory.
    EXPECT_EQ(host.substr(524, 256), std::string(256, '\0'));  // padding after the name
    EXPECT_EQ(ReadLittle<uint32_t>(host, 800), 0u);
    EXPECT_EQ(ReadLittle<uint32_t>(host, 804), fs::file_size(path));
    EXPECT_EQ(FieldText(host, 808, 256), path);
    EXPECT_EQ(ReadLittle<uint32_t>(host, 1064), 0u);

    // The creation time is UTC (the test runs with a zone far from it, so local time would
    // show): the file is seconds old.
    std::tm fields{};
    // The 16-bit fields follow the order of a Windows SYSTEMTIME: year, month, day of week, day,
    // hour, minute, second. std::tm counts years from 1900 and months from 0, so 2024 becomes 124
    // and March becomes 2.
    fields.tm_year = ReadLittle<uint16_t>(host, 780) - 1900;
    fields.tm_mon = ReadLittle<uint16_t>(host, 782) - 1;
    fields.tm_mday = ReadLittle<uint16_t>(host, 786);
    fields.tm_hour = ReadLittle<uint16_t>(host, 788);
    fields.tm_min = ReadLittle<uint16_t>(host, 790);
    fields.tm_sec = ReadLittle<uint16_t>(host, 792);
    // timegm reads the fields as UTC whatever TZ says; mktime would apply the zone and hide the
    // very mistake this looks for.
    const std::time_t recorded = timegm(&fields);
    // Local time in the zone set by SetUp would be five hours off, 18000 seconds, far beyond the
    // 120 allowed for a slow run.
    EXPECT_LE(std::llabs(static_cast<long long>(recorded - before)), 120);
    // timegm ignores the weekday, so the stored one is checked against the one worked out from the
    // date. Both count from Sunday as 0.
    EXPECT_EQ(ReadLittle<uint16_t>(host, 784), gmtime_r(&recorded, &fields)->tm_wday);
}

TEST_F(Pictures, ACameraNameCannotMoveTheHostIndexFileOutOfThePostBox) {
    pictures.SetCameraName("../../evil/Door");
    std::vector<BYTE> frame(8 * 8 * 3, 0);
    pictures.NextAlarmPicture();
    ASSERT_TRUE(pictures.WritePicture(frame.data(), 8, 8));
    pictures.WriteIndexFiles(0);
    // Each slash becomes an underscore while the dots stay. Without separators the dots are
    // ordinary characters of one file name and lead nowhere.
    EXPECT_EQ(pictures.HostIndexPath(0), installRoot + "/PostBox/.._.._evil_Door_00000000.ipr");
    EXPECT_TRUE(fs::exists(pictures.HostIndexPath(0)));
    // The record keeps the name as the user gave it.
    EXPECT_EQ(FieldText(ReadFileBytes(pictures.HostIndexPath(0)), 520, 260), "../../evil/Door");
}

TEST_F(Pictures, LongCameraNamesStillGiveAHostIndexFileOfTheirOwn) {
    struct NameCase {
        std::string name;
        bool cut;
    };
    const std::string a(243, 'a');
    // A file name may have 255 bytes, and "_", eight digits and ".ipr" take 13 of them, which
    // leaves 242 for the camera. The 243-byte names are the first that must be cut. 259 bytes is
    // the longest name that the record's 260-byte field holds with its terminator.
    const std::vector<NameCase> cases = {
        {std::string(242, 'a'), false},  // the longest name that fits whole
        {a, true},
        {a.substr(0, 242) + "b", true},  // same beginning, other name: another file
        {std::string(259, 'c'), true},
        {std::string(238, 'd') + "\xc3\xa9\xc3\xa9\xc3\xa9", true},  // never cut inside a character
    };
    std::vector<BYTE> frame(8 * 8 * 3, 0);
    std::vector<std::string> paths;
    for (const NameCase &c : cases) {
        pictures.SetCameraName(c.name.c_str());
        // Every name uses picture number 0, so only the camera part can keep the host index files
        // apart.
        pictures.SetPictureNumber(0);
        pictures.NextAlarmPicture();
        ASSERT_TRUE(pictures.WritePicture(frame.data(), 8, 8));
        pictures.WriteIndexFiles(0);
        const std::string path = pictures.HostIndexPath(0);
        const std::string name = path.substr(pictures.PostBoxDir().size());
        EXPECT_LE(name.size(), 255u);
        // rfind from position 0 tests for a prefix. An uncut name must appear whole and be
        // followed by the underscore; of a cut one only the first 200 bytes are required, which
        // leaves the exact cutting point open.
        EXPECT_EQ(name.rfind(c.cut ? c.name.substr(0, 200) : c.name + "_", 0), 0u) << name;
        // The character used is the two bytes C3 A9. A lone C3 in front of the underscore would
        // mean the cut fell between them.
        EXPECT_EQ(name.find("\xc3\xa9\xc3_"), std::string::npos) << "a cut character";
        ASSERT_TRUE(fs::exists(path)) << name;
        EXPECT_EQ(FieldText(ReadFileBytes(path), 520, 260), c.name.substr(0, 259));
        paths.push_back(path);
    }
    // The set drops duplicates, so equal sizes prove that no two cameras share a host index file.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), cases.size());
}

// ---- Promotion

class Promotion : public Pictures {
protected:
    // Writes pre-alarm pictures of distinct sizes through the numbering, then removes the ones
    // listed as missing.
    void MakePreAlarmPictures(int count, const std::vector<int> &missing = {}) {
        for (int n = 0; n < count; ++n) {
            const std::string path = pictures.NextPreAlarmPicture();
            // The size tells the pictures apart after promotion: number 0 has 100 bytes, number 1
            // has 101. The contents are not JPEG data, so the tests rely on promotion carrying the
            // bytes over unread.
            WriteFileBytes(path, std::string(100 + n, 'p'));
        }
        for (int n : missing) {
            // Four zeros and one digit make the five-digit name, so missing numbers must be below
            // 10. Removing a file leaves the pre-alarm count as it was, which is what creates a
            // gap.
            fs::remove(pictures.PreAlarmDir() + "0000" + std::to_string(n) + ".jpg");
        }
    }

    system::SettingsStore store;
};

TEST_F(Promotion, PreAlarmPicturesBecomeAlarmPicturesWithIndexFiles) {
    MakePreAlarmPictures(3);
    pictures.SetPictureNumber(40);
    pictures.PromotePreAlarmPictures(store);

    // Pre-alarm pictures 0, 1 and 2 become 40, 41 and 42, leaving 43 as the next number.
    EXPECT_EQ(pictures.PictureNumber(), 43);
    EXPECT_EQ(pictures.PreAlarmCount(), 0);
    for (int n = 0; n < 3; ++n) {
        const std::string number = "000000" + std::to_string(40 + n);
        const std::string picture = pictures.AlarmDir() + number + ".jpg";
        EXPECT_EQ(ReadFileBytes(picture), std::string(100 + n, 'p'));
        EXPECT_FALSE(fs::exists(pictures.PreAlarmDir() + "0000" + std::to_string(n) + ".jpg"));
        const std::string record = ReadFileBytes(pictures.FtpDir() + number + ".ipr");
        ASSERT_EQ(record.size(), 1068u) << number;
        EXPECT_EQ(FieldText(record, 0, 260), number + ".jpg");
        EXPECT_EQ(ReadLittle<uint32_t>(record, 804), 100u + n);
        EXPECT_EQ(FieldText(record, 808, 256), picture);
        EXPECT_EQ(ReadFileBytes(installRoot + "/PostBox/Door_" + number + ".ipr"), record);
    }
}

TEST_F(Promotion, StopsAtTheFirstMissingPreAlarmPicture) {
    MakePreAlarmPictures(3, {1});
    pictures.SetPictureNumber(40);
    pictures.PromotePreAlarmPictures(store);
    // Picture 0 becomes 40, then the missing 1 ends the promotion. Picture 2 stays in the
    // pre-alarm directory, yet the count still returns to 0, so pre-alarm numbering starts over.
    EXPECT_EQ(pictures.PictureNumber(), 41);
    EXPECT_TRUE(fs::exists(pictures.AlarmDir() + "00000040.jpg"));
    EXPECT_FALSE(fs::exists(pictures.AlarmDir() + "00000041.jpg"));
    EXPECT_TRUE(fs::exists(pictures.PreAlarmDir() + "00002.jpg"));
    EXPECT_EQ(pictures.PreAlarmCount(), 0);
}

TEST_F(Promotion, ANewPictureReplacesAnOlderOneAtItsNumber) {
    // Numbering restarted at a gap below older pictures: the alarm's own picture must win.
    WriteFileBytes(pictures.AlarmDir() + "00000005.jpg", "old picture");
    MakePreAlarmPictures(1);
    pictures.SetPictureNumber(5);
    pictures.PromotePreAlarmPictures(store);
    EXPECT_EQ(ReadFileBytes(pictures.AlarmDir() + "00000005.jpg"), std::string(100, 'p'));
    // The index file must describe the promoted picture of 100 bytes, not the 11 bytes of the old
    // one it replaced.
    EXPECT_EQ(ReadLittle<uint32_t>(ReadFileBytes(pictures.FtpDir() + "00000005.ipr"), 804), 100u);
}

}  // namespace
}  // namespace tovrek::alarm
