// tovrek-host setup through the real programs: the camera list opened as Edit opens it, a
// running host that releases its cameras while the list is open and starts them again after.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/windowing/windowing.h"
#include "system/settings_store.h"
#include "tests/server/server_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::ui {
namespace {

using tovrek::test::ChildProcess;

// Every test process draws offscreen unless told otherwise; a child that plays a machine
// without a display is told so by the parent.
TOVREK_CHILD(Host) {
    // The parent sets this variable in its own environment and the child inherits it. Dropping
    // QT_QPA_PLATFORM takes away the offscreen choice, so Qt looks for a real display, and with
    // DISPLAY and WAYLAND_DISPLAY cleared in SetUp it is left without one.
    if (std::getenv("TOVREK_TEST_NO_DISPLAY") != nullptr) {
        ::unsetenv("QT_QPA_PLATFORM");
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // The words after the child's name in ChildProcess::Start become the program's arguments, so
    // {"setup"} runs tovrek-host setup. Descriptors are kept across an exec, which is why stderr
    // is joined to stdout first: error texts then reach the output the tests search.
    return tovrek::test::ExecProgram(tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host"),
                                     args);
}

// The titles of the windows open on this machine, one a line.
std::string FindWindowTitles() {
    // With the error_code form, a directory that cannot be opened gives an end iterator: the loop
    // is skipped and the result is an empty string instead of an exception.
    std::string titles;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator(platform::WindowEndpointDir(), error)) {
        // The title is the content of the file, not its name, so two windows with the same title
        // give two lines that can be counted.
        if (entry.path().extension() == ".title") {
            titles += tovrek::test::ReadFileBytes(entry.path().string()) + "\n";
        }
    }
    return titles;
}

// Each tovrek-host command runs as a child process. The tests follow it from outside, through its
// output, its exit code, the window titles and the stored count of active cameras.
class HostSetupTest : public tovrek::test::IsolatedTest {
protected:
    // The variables are cleared in the test process before a child starts, so the children inherit
    // an environment that names no display.
    void SetUp() override {
        IsolatedTest::SetUp();
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            ::unsetenv(variable);
        }
    }

    // Runs one command to its end and returns its exit code. The output is read before Wait,
    // because a child that fills its pipe would block while the parent waited for it to exit.
    int Host(const std::vector<std::string> &args, std::string *output = nullptr) {
        ChildProcess child = ChildProcess::Start("Host", args);
        const std::string text = child.ReadAllOutput();
        if (output != nullptr) {
            *output = text;
        }
        return child.Wait();
    }

    // The order matters: the camera is added on the device "Test Hall", the name that the
    // synthetic step before it creates. An ASSERT here leaves only this helper, not the test that
    // called it.
    void InstallWithCamera() {
        std::string output;
        ASSERT_EQ(Host({"install", "--root", installRoot}, &output), 0) << output;
        // Hosts of tests running side by side would all ask for the web server's port.
        ASSERT_EQ(Host({"comm", "set", "web.port=0"}, &output), 0) << output;
        ASSERT_EQ(Host({"synthetic", "add", "--name", "Test Hall", "--rate", "10"}, &output), 0)
            << output;
        ASSERT_EQ(Host({"cameras", "add", "--device", "Test Hall", "--name", "Hall"}, &output), 0)
            << output;
    }

    // Returns a host that is still running. Only the lines up to the "control from another shell"
    // message are read and added to seen; later output stays in the pipe for the test to read.
    ChildProcess StartHost(std::string *seen) {
        ChildProcess run = ChildProcess::Start("Host", {"run"});
        std::string line;
        // The loop also ends when no further line can be read, so a host that exits early fails
        // the check below with its output shown.
        while (seen->find("control from another shell") == std::string::npos &&
               run.ReadOutputLine(&line)) {
            *seen += line + "\n";
        }
        EXPECT_NE(seen->find("control from another shell"), std::string::npos) << *seen;
        EXPECT_TRUE(tovrek::test::Eventually([] { return CamerasActive() == 1; }));
        return run;
    }

    // Gives null when no window appears in time, so callers must check the result. While two
    // setups are open it may return either of them.
    static HWND SetupWindow() {
        HWND window = nullptr;
        tovrek::test::Eventually([&] {
            window = FindWindowA(nullptr, "Cameras setup");
            return window != nullptr;
        });
        return window;
    }

    // The count is changed by another process, so each poll builds a new store and asks again.
    static int32_t CamerasActive() {
        system::SettingsStore store;
        return store.GetCamerasActive();
    }
};

TEST_F(HostSetupTest, InstallPutsTheHelpPagesUnderTheInstallRoot) {
    InstallWithCamera();
    for (const char *page :
         {"cameralist.html", "camerasetup.html", "cameraslave.html", "preview.html", "help.css"}) {
        const std::string installed = tovrek::test::ReadFileBytes(installRoot + "/help/" + page);
        // Without this check, two empty reads would compare equal and the page would pass.
        EXPECT_FALSE(installed.empty()) << page;
        EXPECT_EQ(installed, tovrek::test::ReadFileBytes(
                                 tovrek::test::BuiltProgram(std::string("ui/help/") + page)))
            << page;
    }
}

TEST_F(HostSetupTest, TwoSetupsKeepTheCamerasReleasedUntilTheLastCloses) {
    InstallWithCamera();
    std::string seen;
    ChildProcess run = StartHost(&seen);
    ChildProcess first = ChildProcess::Start("Host", {"setup"});
    // The first setup must have its window open and the cameras released before the second starts;
    // otherwise the second would not find them already released.
    ASSERT_NE(SetupWindow(), nullptr);
    ASSERT_TRUE(tovrek::test::Eventually([] { return CamerasActive() == 0; }));
    ChildProcess second = ChildProcess::Start("Host", {"setup"});
    // Two windows now share the title; each is closed in turn through the one found.
    std::string line;
    ASSERT_TRUE(second.ReadOutputLine(&line));
    EXPECT_NE(line.find("already released"), std::string::npos) << line;
    // The second window is open (and stays locked) before the first closes.
    ASSERT_TRUE(tovrek::test::Eventually(
        [] { return tovrek::test::CountOccurrences(FindWindowTitles(), "Cameras setup") == 2; }));
    // Whichever window is found gets closed, so the test must work out afterwards which process
    // owned it.
    HWND window = SetupWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    ASSERT_TRUE(tovrek::test::Eventually([&] { return !IsWindow(window); }));
    ASSERT_TRUE(
        tovrek::test::Eventually([&] { return first.Wait(0) >= 0 || second.Wait(0) >= 0; }));
    // A result of 0 or more from Wait(0) means that the process has ended. The other child is then
    // the one whose window is still open.
    ChildProcess &closedFirst = first.Wait(0) >= 0 ? first : second;
    ChildProcess &stillOpen = &closedFirst == &first ? second : first;
    const std::string closedOutput = closedFirst.ReadAllOutput(5000);
    EXPECT_NE(closedOutput.find("keeps its cameras released"), std::string::npos) << closedOutput;
    EXPECT_EQ(CamerasActive(), 0);

    // The old handle was seen to be gone above, so this search can only find the remaining window.
    window = SetupWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(stillOpen.Wait(), 0);
    EXPECT_NE(stillOpen.ReadAllOutput(5000).find("restarted its cameras"), std::string::npos);
    EXPECT_TRUE(tovrek::test::Eventually([] { return CamerasActive() == 1; }));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(HostSetupTest, WithoutADisplaySaysSoAndFails) {
    InstallWithCamera();
    ::setenv("TOVREK_TEST_NO_DISPLAY", "1", 1);
    // The variable is set after the install, so of this test's commands only setup runs without a
    // platform.
    std::string output;
    EXPECT_EQ(Host({"setup"}, &output), 1);
    EXPECT_NE(output.find("The camera setup needs a display"), std::string::npos) << output;
    EXPECT_EQ(FindWindowA(nullptr, "Cameras setup"), nullptr);
}

TEST_F(HostSetupTest, ARunningHostReleasesItsCamerasWhileTheListIsOpen) {
    InstallWithCamera();
    std::string seen;
    ChildProcess run = StartHost(&seen);

    ChildProcess setup = ChildProcess::Start("Host", {"setup"});
    HWND window = nullptr;
    // The wait is written out here instead of using SetupWindow, so that a timeout can report what
    // setup printed. Setup is stopped first so that its output comes to an end.
    if (!tovrek::test::Eventually([&] {
            window = FindWindowA(nullptr, "Cameras setup");
            return window != nullptr;
        })) {
        setup.Kill(SIGTERM);
        FAIL() << "no \"Cameras setup\" window; tovrek-host setup said:\n"
               << setup.ReadAllOutput(5000);
    }
    // The host stops its cameras once the window is open, and the window hears it.
    EXPECT_TRUE(tovrek::test::Eventually([] { return CamerasActive() == 0; }));
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(setup.Wait(), 0);
    const std::string setupOutput = setup.ReadAllOutput();
    EXPECT_NE(setupOutput.find("releases its cameras"), std::string::npos) << setupOutput;
    EXPECT_NE(setupOutput.find("restarted its cameras"), std::string::npos) << setupOutput;
    EXPECT_TRUE(tovrek::test::Eventually([] { return CamerasActive() == 1; }));

    run.Kill(SIGTERM);
    // Reads what StartHost left in the pipe, up to the host's exit. The release message is printed
    // after startup, so it is looked for in both parts joined.
    const std::string rest = run.ReadAllOutput();
    EXPECT_EQ(run.Wait(), 0);
    seen += rest;
    EXPECT_NE(seen.find("cameras released for the camera setup"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tovrek::ui
