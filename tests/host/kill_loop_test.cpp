// SIGKILL at any moment of an alarm episode leaves the evidence whole or absent: each kill
// falls at another point of the enter time and the alarm (pre-alarm pictures, alarm pictures,
// index files, the message and the pages being written), and after each one every file there
// is checked. A write takes milliseconds, so instead of hoping to hit one the host is stopped
// (SIGSTOP) at short random intervals from the chosen moment on, and killed at the first stop
// that finds a file being written, or after a bound when none ever is.
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/fault_fixture.h"

namespace tovrek::host {
namespace {

using test::faults::HostFaultTest;

class KillLoopTest : public HostFaultTest {};

TEST_F(KillLoopTest, EvidenceIsWholeAfterEveryKillDuringAnEpisode) {
    InstallWithIntruder();
    // Where each kill falls: after which line of the running host, and how long after it.
    struct Moment {
        const char *after;
        int delayMs;
    };
    const std::vector<Moment> moments = {
        {"enter time", 400},        // pre-alarm pictures
        {"enter time", 2300},       // more of them, the history log
        {"ALARM confirmed", 0},     // promotion, the first index files and the message
        {"ALARM confirmed", 650},   // alarm pictures and their index files
        {"ALARM confirmed", 1900},  // the pages and the released message
    };
    std::vector<std::string> report;
    std::minstd_rand random(20240611);
    for (size_t kill = 0; kill < moments.size(); ++kill) {
        std::string seen;
        test::ChildProcess run = StartRunningHost(&seen);
        const test::faults::Result arm = Host({"arm"});
        ASSERT_EQ(arm.code, 0) << arm.output;
        ASSERT_TRUE(test::WaitForLine(run, moments[kill].after, &seen, 40000))
            << "kill " << kill << ": never saw \"" << moments[kill].after << "\"\n"
            << seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(moments[kill].delayMs));
        for (int probe = 0; probe < 200; ++probe) {
            run.Kill(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (test::faults::SomethingHalfWritten(installRoot)) {
                break;
            }
            run.Kill(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 25));
        }
        run.Kill(SIGKILL);
        EXPECT_EQ(run.Wait(), 128 + SIGKILL);
        const std::vector<std::string> torn = test::faults::TornEvidence(installRoot);
        if (!torn.empty()) {
            report.push_back("after kill " + std::to_string(kill) + " (" + moments[kill].after +
                             " + " + std::to_string(moments[kill].delayMs) + " ms):\n" +
                             test::faults::Lines(torn));
        }
    }
    // Alarm pictures were written at all, so the checks above had something to check.
    EXPECT_FALSE(
        test::faults::FilesEndingIn(test::faults::fs::path(installRoot) / "Alarm", ".jpg").empty());
    EXPECT_FALSE(
        test::faults::FilesEndingIn(test::faults::fs::path(installRoot) / "PostBox", ".ipr")
            .empty());
    std::string all;
    for (const std::string &entry : report) {
        all += entry;
    }
    EXPECT_TRUE(report.empty()) << "torn files:\n" << all;
}

}  // namespace
}  // namespace tovrek::host
