// An alarm episode into a full disk: the install root on a small tmpfs of its own (in a mount
// namespace of the test, so nothing outside sees it) that fills up while the camera is in its
// enter time. Nothing may be left torn or empty, and the error log says what failed when it
// can be written at all.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

class DiskFullTest : public HostFaultTest {};

TEST_F(DiskFullTest, AnEpisodeIntoAFullDiskLeavesNothingTornAndSaysWhatFailed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
    }
    if (::mount("tovrek-full", installRoot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=6m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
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

}  // namespace
}  // namespace tovrek::host
