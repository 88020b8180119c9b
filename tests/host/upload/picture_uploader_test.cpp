// PictureUploader against a real FTP server on loopback: pictures and pages arrive under the
// page directory, index files go only once their picture is there, a server that is down or
// hangs keeps the files and costs one error-log line per episode.
#include "host/tovrek-host/upload/picture_uploader.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/alarm_pictures.h"
#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::host::upload {
namespace {

namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::TempDir;
using tovrek::test::WriteFileBytes;

// FtpServer::Start() checks this path before launching the server script with it, so a machine
// without the interpreter makes Start() return false instead of failing later in the child.
constexpr char kPython[] = "/usr/bin/python3";
// The uploader gets this name through Config(), and the tests look for it directly below the
// server root. A transfer that ignored the setting would land elsewhere and fail the comparisons.
constexpr char kPageDir[] = "pg4x7k2q";

// Polls every 50 ms and gives false once the limit has passed. Callers wrap it in ASSERT_TRUE,
// because the checks after a wait make sense only if the awaited state was reached.
bool WaitFor(const std::function<bool()> &done, int seconds = 20) {
    return tovrek::test::Eventually(done, std::chrono::seconds(seconds),
                                    std::chrono::milliseconds(50));
}

// Counts occurrences of needle, which equals the number of lines as long as a line holds it once.
// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountLines(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Owns one FTP server in a child process. The destructor stops it, so a test that returns early
// through a failed ASSERT leaves no server behind.
class FtpServer {
public:
    // Serves root on port (0: any free one); false when pyftpdlib is missing.
    bool Start(const std::string &root, int wantedPort = 0) {
        if (::access(kPython, X_OK) != 0) {
            return false;
        }
        // The user and password given here must match those in PictureUploaderTest::Config(), or
        // each login would be refused.
        process = std::make_unique<ChildProcess>(
            ChildProcess::StartProgram({kPython, TOVREK_FTP_SERVER_SCRIPT, root, "camera", "s3cret",
                                        std::to_string(wantedPort)}));
        std::string line;
        // The script's first output line carries its port and also serves as the ready signal.
        // Without a line within 15 s the child is dropped and the caller may skip the test.
        if (!process->ReadOutputLine(&line, 15000)) {
            process.reset();
            return false;
        }
        // With wantedPort 0 this line is the only way to learn which port was chosen. std::stoi
        // throws if the line does not begin with a number.
        port = std::stoi(line);
        return true;
    }
    // May be called repeatedly: the reset at the end leaves a null pointer, so a later call, such
    // as the destructor's, does nothing.
    void Stop() {
        if (process) {
            process->Kill(SIGTERM);
            process->Wait(10000);
            process.reset();
        }
    }
    ~FtpServer() { Stop(); }
    int port = 0;

private:
    std::unique_ptr<ChildProcess> process;
};

class PictureUploaderTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-prepared install root.
        ASSERT_TRUE(system::PublishBinDirectory(installRoot));
        // The tests spell these two values out in paths, as in "Cam0/JPG" and "Door_00000099.ipr",
        // so changing either means changing those paths too.
        pictures.SetCameraNumber(0);
        pictures.SetCameraName("Door");
        pictures.PrepareDirectories(installRoot.c_str());
        serverRoot = serverDir.Path();
    }

    // Writes an alarm picture with its two index files, as a camera does; returns its number.
    int32_t WriteAlarmPicture() {
        // The number is read before NextAlarmPicture() and kept, so that the index files and the
        // returned value refer to the same number.
        const int32_t number = pictures.PictureNumber();
        pictures.NextAlarmPicture();
        // A 32 by 24 frame with 3 bytes per pixel takes 2304 bytes. The fill depends on the
        // number, 40 for picture 0 and 80 for picture 1, so a mix-up of the two shows when remote
        // and local bytes are compared.
        std::vector<BYTE> frame(32 * 24 * 3, static_cast<BYTE>(40 * (number + 1)));
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(pictures.WritePicture(frame.data(), 32, 24));
        pictures.WriteIndexFiles(number);
        return number;
    }

    // A configuration that works against FtpServer; tests alter single fields of it. Timeouts,
    // scan interval and retry delays are short so that several failed passes and a recovery fit
    // into the 20 s WaitFor() allows by default.
    UploadConfig Config(int port) const {
        UploadConfig config;
        config.installRoot = installRoot;
        config.enabled = true;
        config.serverAddress = "ftp://127.0.0.1";
        config.port = port;
        config.user = "camera";
        config.password = "s3cret";
        config.pageDirectory = kPageDir;
        config.connectTimeout = std::chrono::seconds(2);
        config.transferTimeout = std::chrono::seconds(3);
        config.scanInterval = std::chrono::seconds(1);
        config.firstRetry = std::chrono::milliseconds(200);
        config.longestRetry = std::chrono::milliseconds(800);
        return config;
    }

    // Looks in both the FTP and the PostBox directory. One that cannot be opened counts as empty,
    // since the error_code overload then yields an end iterator instead of throwing.
    bool IndexFilesLeft() const {
        std::error_code error;
        for (const fs::path &dir : {fs::path(pictures.FtpDir()), fs::path(pictures.PostBoxDir())}) {
            for (const auto &entry : fs::directory_iterator(dir, error)) {
                if (entry.path().extension() == ".ipr") {
                    return true;
                }
            }
        }
        return false;
    }

    std::string ErrorLogText() const { return ReadFileBytes(installRoot + "/Data/Error.log"); }

    alarm::AlarmPictures pictures;
    // Kept apart from the install root, so a file found below it must have come through the
    // server.
    TempDir serverDir{"tovrek-ftp"};
    std::string serverRoot;
};

TEST_F(PictureUploaderTest, PicturesAndPagesArriveUnderThePageDirectoryAndIndexFilesGoAfter) {
    FtpServer server;
    if (!server.Start(serverRoot)) {
        GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/install-deps)";
    }
    const int32_t first = WriteAlarmPicture();
    const int32_t second = WriteAlarmPicture();
    WriteFileBytes(installRoot + "/Alarm/index.html", "<html>start</html>");
    WriteFileBytes(installRoot + "/Alarm/Cam0/Alarm.html", "<html>camera 0</html>");
    // An index file whose picture is gone announces nothing: it goes without a transfer.
    WriteFileBytes(pictures.FtpIndexPath(77), ReadFileBytes(pictures.FtpIndexPath(first)));
    // A PostBox record naming a file outside the alarm pictures is never sent.
    alarm::PictureRecord foreign{};
    std::snprintf(foreign.picturePath, sizeof foreign.picturePath, "%s", "/etc/passwd");
    const std::string foreignIndex = pictures.PostBoxDir() + "Door_00000099.ipr";
    // The record is stored as its raw memory bytes. It was value-initialised above, so its other
    // fields are zero. PostBoxDir() is joined without a separator and therefore has to end in one.
    WriteFileBytes(foreignIndex, std::string(reinterpret_cast<char *>(&foreign), sizeof foreign));

    PictureUploader uploader(Config(server.port));
    std::string error;
    ASSERT_TRUE(uploader.Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return uploader.Snapshot().picturesSent == 2; }));
    ASSERT_TRUE(WaitFor([&] { return uploader.Snapshot().pagesSent >= 2; }));
    // Stopped before the checks, so that the uploader does not change files while they are being
    // compared.
    uploader.Stop();

    const fs::path remote = fs::path(serverRoot) / kPageDir;
    for (int32_t number : {first, second}) {
        char name[16];
        // Eight digits with leading zeros, so number 1 becomes "00000001.jpg": 12 characters and
        // the terminator, which fit into 16.
        std::snprintf(name, sizeof name, "%08d.jpg", number);
        const std::string local = installRoot + "/Alarm/Cam0/JPG/" + name;
        EXPECT_EQ(ReadFileBytes((remote / "Cam0" / "JPG" / name).string()), ReadFileBytes(local));
        EXPECT_FALSE(fs::exists(pictures.FtpIndexPath(number)));
        EXPECT_FALSE(fs::exists(pictures.HostIndexPath(number)));
    }
    EXPECT_EQ(ReadFileBytes((remote / "index.html").string()), "<html>start</html>");
    EXPECT_EQ(ReadFileBytes((remote / "Cam0" / "Alarm.html").string()), "<html>camera 0</html>");
    EXPECT_FALSE(fs::exists(pictures.FtpIndexPath(77)));
    EXPECT_TRUE(fs::exists(foreignIndex));
    EXPECT_FALSE(fs::exists(remote / "Cam0" / "JPG" / "00000077.jpg"));
    EXPECT_EQ(uploader.Snapshot().indexWaiting, 1u);  // the foreign record
    // Neither the orphaned index file nor the foreign record counts as an upload error.
    EXPECT_EQ(ErrorLogText(), "");
}

TEST_F(PictureUploaderTest, ServerDownKeepsEverythingAndOneEpisodeLineThenAllArrive) {
    // This first server only finds a free port and shows that the library is there. That is why
    // the later start on the same port is asserted and not skipped.
    FtpServer probe;
    if (!probe.Start(serverRoot)) {
        GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/install-deps)";
    }
    const int port = probe.port;
    probe.Stop();  // the port is known and nobody listens on it
    std::vector<int32_t> numbers;
    for (int i = 0; i < 3; ++i) {
        numbers.push_back(WriteAlarmPicture());
    }

    PictureUploader uploader(Config(port));
    std::string error;
    ASSERT_TRUE(uploader.Start(&error)) << error;
    // Several passes must have failed before the log is checked; with a single pass, one line per
    // pass would look the same as one line per episode.
    ASSERT_TRUE(WaitFor([&] { return uploader.Snapshot().passes >= 4; }));
    EXPECT_TRUE(uploader.Snapshot().failing);
    EXPECT_NE(uploader.StatusLine().find("failing"), std::string::npos);
    EXPECT_TRUE(IndexFilesLeft());
    for (int32_t number : numbers) {
        EXPECT_TRUE(fs::exists(pictures.FtpIndexPath(number)));
        EXPECT_TRUE(fs::exists(pictures.HostIndexPath(number)));
    }
    EXPECT_EQ(CountLines(ErrorLogText(), "Upload to "), 1u);
    EXPECT_EQ(ErrorLogText().find("s3cret"), std::string::npos);

    FtpServer server;
    // The uploader keeps the port from its configuration, so the server has to come back on
    // exactly that one.
    ASSERT_TRUE(server.Start(serverRoot, port));
    numbers.push_back(WriteAlarmPicture());  // written while the upload is retrying
    ASSERT_TRUE(WaitFor([&] { return uploader.Snapshot().picturesSent == numbers.size(); }));
    // Waited for separately, because four pictures counted as sent does not prove that their index
    // files are already gone.
    ASSERT_TRUE(WaitFor([&] { return !IndexFilesLeft(); }));
    uploader.Stop();
    for (int32_t number : numbers) {
        char name[16];
        std::snprintf(name, sizeof name, "%08d.jpg", number);
        EXPECT_TRUE(fs::exists(fs::path(serverRoot) / kPageDir / "Cam0" / "JPG" / name)) << name;
    }
    // The total covers the whole log: one line from the outage, counted above, and one more after
    // the recovery, which is the one saying "works again".
    EXPECT_EQ(CountLines(ErrorLogText(), "Upload to "), 2u);
    EXPECT_EQ(CountLines(ErrorLogText(), "works again"), 1u);
}

TEST_F(PictureUploaderTest, AServerThatNeverAnswersIsGivenUpWithinTheTimeLimit) {
    // A listening socket that is never accepted: the connection opens, no greeting comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes connections up to the backlog without accept(), so the client gets
    // connected and then waits for a greeting. This exercises the time limit, not a refused
    // connection.
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The zeroed port made bind() choose a free one; getsockname() writes it back into address, in
    // network byte order, hence the ntohs() below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int32_t number = WriteAlarmPicture();

    UploadConfig config = Config(ntohs(address.sin_port));
    config.transferTimeout = std::chrono::seconds(1);
    config.connectTimeout = std::chrono::seconds(1);
    PictureUploader uploader(config);
    std::string error;
    ASSERT_TRUE(uploader.Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return uploader.Snapshot().failing; }, 15));
    const auto stopStart = std::chrono::steady_clock::now();
    uploader.Stop();
    // Stopping has to stay quick even while the server is still silent and the uploader may be in
    // the middle of an attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(3));
    EXPECT_TRUE(fs::exists(pictures.FtpIndexPath(number)));
    EXPECT_EQ(CountLines(ErrorLogText(), "Upload to "), 1u);
    ::close(listener);
}

// One change to an otherwise working configuration; the name appears in the failure message to
// tell the cases apart.
struct BadConfigCase {
    const char *name;
    std::function<void(UploadConfig &)> change;
};

TEST_F(PictureUploaderTest, SettingsThatCannotWorkAreRefusedBeforeAnyThreadStarts) {
    // Each entry spoils a single setting, so a refusal can be traced to it. A line break matters
    // because FTP commands end with one, and 70000 lies above the highest TCP port, 65535.
    const std::vector<BadConfigCase> cases = {
        {"disabled", [](UploadConfig &c) { c.enabled = false; }},
        {"web scheme", [](UploadConfig &c) { c.serverAddress = "http://127.0.0.1"; }},
        {"user in address", [](UploadConfig &c) { c.serverAddress = "ftp://u:p@127.0.0.1"; }},
        {"line break in address", [](UploadConfig &c) { c.serverAddress = "ftp://a\r\nb"; }},
        {"page directory escapes", [](UploadConfig &c) { c.pageDirectory = "../etc"; }},
        {"page directory empty", [](UploadConfig &c) { c.pageDirectory = ""; }},
        {"page directory dot-dot", [](UploadConfig &c) { c.pageDirectory = ".."; }},
        {"port out of range", [](UploadConfig &c) { c.port = 70000; }},
    };
    for (const BadConfigCase &bad : cases) {
        // No server is needed on this port, since Start() is expected to refuse before anything
        // connects.
        UploadConfig config = Config(2121);
        bad.change(config);
        PictureUploader uploader(config);
        std::string error;
        EXPECT_FALSE(uploader.Start(&error)) << bad.name;
        EXPECT_FALSE(error.empty()) << bad.name;
    }
}

TEST(UploadConfigFromFtpRecord, TakesTheFieldsOfTheRecord) {
    alarm::FtpRecord record{};
    std::snprintf(record.serverAddress, sizeof record.serverAddress, "sftp://files.example.org");
    record.uploadEnabled = 1;
    record.ftpPort = 2222;
    std::snprintf(record.text268, sizeof record.text268, "cam");
    std::snprintf(record.text300, sizeof record.text300, "pw");
    // Copies eight letters without a terminator; the conversion has to yield exactly these eight.
    std::memcpy(record.pageDirectories[0], "abcdefgh", 8);
    const UploadConfig config = UploadConfigFromFtpRecord(record, "/srv/tovrek");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.serverAddress, "sftp://files.example.org");
    EXPECT_EQ(config.port, 2222);
    EXPECT_EQ(config.user, "cam");
    EXPECT_EQ(config.password, "pw");
    EXPECT_EQ(config.pageDirectory, "abcdefgh");
    EXPECT_EQ(config.installRoot, "/srv/tovrek");
    EXPECT_TRUE(config.requireTls) << "a password must not cross the network in the clear";
}

// Only a server of this computer may be spoken to without TLS.
TEST(UploadConfigFromFtpRecord, RequiresTlsOfEveryServerButThisComputers) {
    const std::pair<const char *, bool> cases[] = {{"ftp://files.example.org/base", true},
                                                   {"files.example.org", true},
                                                   {"ftp://127.0.0.1:2121", false},
                                                   {"localhost", false}};
    for (const auto &[address, required] : cases) {
        alarm::FtpRecord record{};
        std::snprintf(record.serverAddress, sizeof record.serverAddress, "%s", address);
        EXPECT_EQ(UploadConfigFromFtpRecord(record, "/srv/tovrek").requireTls, required) << address;
    }
}

}  // namespace

}  // namespace
}  // namespace tovrek::host::upload
