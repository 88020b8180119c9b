// Cameras whose source never delivers, and device names that try to forge lines, as a user
// meets them through tovrek-host in child processes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/synthetic_cameras.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;

using Result = tovrek::test::ProgramResult;

class SourceTest : public tovrek::test::HostFixture {
protected:
    // Waits until the error log holds `text`.
    bool WaitForErrorLine(const std::string &text, int seconds) {
        return tovrek::test::Eventually(
            [&] {
                return ReadFileBytes(installRoot + "/Data/Error.log").find(text) !=
                       std::string::npos;
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(100));
    }
};

// A camera on a FIFO nobody writes to: the host keeps running, says why the camera shows
// nothing, and SIGTERM stops it within a bound (it used to hang in open() for ever).
TEST_F(SourceTest, FifoCameraIsReportedAndTheHostStopsOnSigterm) {
    Install();
    const std::string fifo = installRoot + "/feed.raw";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Result result = Host({"synthetic", "add", "--name", "Pipe", "--scene", "file", "--file", fifo});
    ASSERT_EQ(result.code, 0) << result.output;
    result = Host({"cameras", "add", "--device", "Pipe", "--name", "Yard"});
    ASSERT_EQ(result.code, 0) << result.output;

    ChildProcess run = ChildProcess::Start("Host", {"run"});
    EXPECT_TRUE(WaitForErrorLine("Cam0: source " + fifo + ": no data for 3 s", 30))
        << ReadFileBytes(installRoot + "/Data/Error.log");
    const auto stopping = std::chrono::steady_clock::now();
    run.Kill(SIGTERM);
    const std::string output = run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15)) << output;
}

// Names with control characters or broken UTF-8 are refused at the command line; one stored by
// other means is listed with its control characters escaped, never as a line of its own.
TEST_F(SourceTest, DeviceNamesCannotForgeOutputLines) {
    struct Refused {
        const char *name;
        const char *shown;
    };
    for (const Refused &test :
         {Refused{"x\nCam1: source /dev/null: fine", "x\\x0aCam1:"}, Refused{"bell\a", "bell\\x07"},
          Refused{"csi\xC2\x9B"
                  "2J",
                  "csi\\xc2\\x9b2J"},
          Refused{"latin1 \xE9t\xE9", "latin1 \\xe9t\\xe9"}}) {
        const Result result = Host({"synthetic", "add", "--name", test.name});
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_NE(result.output.find("--name must be UTF-8 text without control characters"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(test.shown), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("\nCam1"), std::string::npos) << result.output;
    }
    Result result = Host({"synthetic", "add", "--name",
                          "Caf\xC3\xA9 entr\xC3\xA9"
                          "e"});
    EXPECT_EQ(result.code, 0) << "UTF-8 letters are fine: " << result.output;

    tovrek::media::SyntheticCameraConfig forged;
    forged.friendlyName = "Shed\nCam1: source \\x: fine";
    ASSERT_EQ(tovrek::media::WriteSyntheticCamera(7, forged), ERROR_SUCCESS);
    result = Host({"synthetic", "list"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("7  \"Shed\\x0aCam1: source \\\\x: fine\"  still"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("\nCam1"), std::string::npos) << result.output;
    result = Host({"devices"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("Shed\\x0aCam1: source \\\\x: fine\n  display name: "),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("\nCam1"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tovrek::host
