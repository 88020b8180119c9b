// Installing and first use: the tree 'cmake --install' lays out and whether what it installed
// runs from there, what --version tells, the note on video devices the user may not open, and
// the demo's closing summary.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "platform/media/media.h"
#include "platform/v4l2/device_io.h"
#include "tests/platform/v4l2/fake_v4l2.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;

using Result = tovrek::test::ProgramResult;

// A program with its standard error joined to its standard output.
TOVREK_CHILD(Exec) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
}

Result Execute(const std::vector<std::string> &argv, int timeoutMs = 60000) {
    return tovrek::test::RunChild("Exec", argv, timeoutMs);
}

std::string BuiltHost() {
    return tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host");
}

std::string BuildDirectory() {
    const char *dir = std::getenv("TOVREK_BUILD_DIR");
    return dir != nullptr ? dir : "";
}

// The line of `text` that starts with `start`, without it; "<missing>" when there is none.
std::string LineAfter(const std::string &text, const std::string &start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, start.size(), start) == 0) {
            return line.substr(start.size());
        }
    }
    return "<missing>";
}

bool IsExecutableFile(const fs::path &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & S_IXOTH) != 0;
}

using InstallTest = tovrek::test::IsolatedTest;

TEST_F(InstallTest, VersionNamesTheBuildAndTheModuleItWouldLoad) {
    const std::string expectedFirst = std::string("tovrek-host ") + TOVREK_EXPECTED_VERSION + " (" +
                                      TOVREK_EXPECTED_BUILD_TYPE + " build)";
    const std::string hive = platformDir + "/state/registry/machine.db";

    Result fresh = Execute({BuiltHost(), "--version"});
    ASSERT_EQ(fresh.code, 0) << fresh.output;
    EXPECT_EQ(fresh.output.substr(0, fresh.output.find('\n')), expectedFirst);
    EXPECT_EQ(LineAfter(fresh.output, "module:   ").substr(0, 13), "not installed");
    EXPECT_EQ(LineAfter(fresh.output, "settings: "), platformDir + "/state (none stored yet)");
    // Asking stores nothing: no empty settings store is left behind.
    EXPECT_FALSE(fs::exists(hive));

    // Registered from a copy, the module line names the copy; gone, it says so.
    const std::string module = platformDir + "/copy/libtovrek.so";
    fs::create_directories(platformDir + "/copy");
    fs::copy_file(tovrek::test::BuiltProgram("server/libtovrek.so"), module);
    const Result install =
        Execute({BuiltHost(), "install", "--root", installRoot, "--module", module});
    ASSERT_EQ(install.code, 0) << install.output;
    Result installed = Execute({BuiltHost(), "--version"});
    ASSERT_EQ(installed.code, 0) << installed.output;
    EXPECT_EQ(LineAfter(installed.output, "module:   "), module);
    EXPECT_EQ(LineAfter(installed.output, "settings: "), platformDir + "/state");
    fs::remove(module);
    Result missing = Execute({BuiltHost(), "--version"});
    EXPECT_EQ(LineAfter(missing.output, "module:   "),
              module + " (registered, but the file is missing)");

    EXPECT_EQ(Execute({BuiltHost(), "--version", "extra"}).code, 2);
    EXPECT_NE(Execute({BuiltHost(), "--help"}).output.find("tovrek-host --version"),
              std::string::npos);
}

// 'cmake --install' of this build tree into a prefix of the test, straight or staged in a
// DESTDIR as a package build does: every program the README names, the module where the host
// looks for it, and both units pointing at the installed program, never at the staging area.
TEST_F(InstallTest, InstallTreeHoldsEveryProgramAndUnitsFollowThePrefix) {
    struct Case {
        const char *name;
        bool staged;
    };
    for (const Case &c : {Case{"prefix", false}, Case{"DESTDIR", true}}) {
        SCOPED_TRACE(c.name);
        const std::string prefix = platformDir + "/" + c.name + "/opt/tovrek";
        const std::string destdir = c.staged ? platformDir + "/" + c.name + "/stage" : "";
        if (c.staged) {
            ::setenv("DESTDIR", destdir.c_str(), 1);
        }
        const Result install =
            Execute({TOVREK_CMAKE_COMMAND, "--install", BuildDirectory(), "--prefix", prefix});
        ::unsetenv("DESTDIR");
        ASSERT_EQ(install.code, 0) << install.output;

        const fs::path tree = destdir + prefix;
        for (const char *program : {"bin/tovrek-host", "bin/tovrek-reg", "bin/bremlint"}) {
            EXPECT_TRUE(IsExecutableFile(tree / program)) << program;
        }
        EXPECT_TRUE(fs::is_regular_file(tree / "lib/libtovrek.so"));
        for (const char *unit :
             {"lib/systemd/system/tovrek-host.service", "share/systemd/user/tovrek-host.service"}) {
            SCOPED_TRACE(unit);
            const std::string text = ReadFileBytes((tree / unit).string());
            EXPECT_EQ(LineAfter(text, "ExecStart="), prefix + "/bin/tovrek-host run");
            EXPECT_EQ(text.find("@"), std::string::npos) << "a placeholder was left";
            EXPECT_EQ(fs::status(tree / unit).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
        }
        EXPECT_EQ(
            LineAfter(ReadFileBytes((tree / "lib/systemd/system/tovrek-host.service").string()),
                      "WantedBy="),
            "multi-user.target");
        EXPECT_EQ(
            LineAfter(ReadFileBytes((tree / "share/systemd/user/tovrek-host.service").string()),
                      "WantedBy="),
            "default.target");
    }
}

// The installed programs work from where they were installed, away from the build tree: the
// host registers the module beside it and tells so, tovrek-reg reads what it stored.
TEST_F(InstallTest, InstalledHostUsesTheModuleBesideIt) {
    const std::string prefix = platformDir + "/usr";
    const Result install =
        Execute({TOVREK_CMAKE_COMMAND, "--install", BuildDirectory(), "--prefix", prefix});
    ASSERT_EQ(install.code, 0) << install.output;
    const std::string host = prefix + "/bin/tovrek-host";

    const Result registered = Execute({host, "install", "--root", installRoot});
    ASSERT_EQ(registered.code, 0) << registered.output;
    EXPECT_EQ(LineAfter(registered.output, "registered "), prefix + "/lib/libtovrek.so");
    EXPECT_EQ(LineAfter(Execute({host, "--version"}).output, "module:   "),
              prefix + "/lib/libtovrek.so");
    const Result query =
        Execute({prefix + "/bin/tovrek-reg", "query", "HKLM\\Software\\Classes\\CLSID", "/s"});
    EXPECT_EQ(query.code, 0) << query.output;
    EXPECT_NE(query.output.find(prefix + "/lib/libtovrek.so"), std::string::npos) << query.output;
}

// Opens through the fake kernel, except for the nodes it denies, as the kernel does to a user
// outside the device's group.
class DenyingIo final : public tovrek::v4l2::DeviceIo {
public:
    DenyingIo(tovrek::test::FakeV4l2 &kernel, std::set<std::string> deniedNodes)
        : fake(kernel), denied(std::move(deniedNodes)) {}
    int Open(const std::string &path, int flags) override {
        if (denied.count(path) != 0) {
            errno = EACCES;
            return -1;
        }
        return fake.Open(path, flags);
    }
    int Close(int fd) override { return fake.Close(fd); }
    int Ioctl(int fd, unsigned long request, void *argument) override {
        return fake.Ioctl(fd, request, argument);
    }
    void *Mmap(size_t length, int protection, int flags, int fd, off_t offset) override {
        return fake.Mmap(length, protection, flags, fd, offset);
    }
    int Munmap(void *address, size_t length) override { return fake.Munmap(address, length); }
    int Poll(pollfd *descriptors, nfds_t count, int timeoutMilliseconds) override {
        return fake.Poll(descriptors, count, timeoutMilliseconds);
    }

private:
    tovrek::test::FakeV4l2 &fake;
    std::set<std::string> denied;
};

// What 'tovrek-host devices' prints with the given nodes denied (webcams at video0 and video2).
std::string DevicesOutput(const std::string &nodeDirectory, const std::set<std::string> &denied) {
    tovrek::test::FakeV4l2 fake(nodeDirectory);
    fake.AddNode("video0", tovrek::test::UsbWebcam("Desk Camera", "usb-1"));
    fake.AddNode("video2", tovrek::test::UsbWebcam("Door Camera", "usb-2"));
    // A node of a video device belongs to its group, as udev sets it.
    if (const group *video = ::getgrnam("video"); video != nullptr) {
        for (const char *node : {"video0", "video2"}) {
            EXPECT_EQ(::chown((nodeDirectory + "/" + node).c_str(), static_cast<uid_t>(-1),
                              video->gr_gid),
                      0);
        }
    }
    std::set<std::string> deniedPaths;
    for (const std::string &node : denied) {
        deniedPaths.insert(nodeDirectory + "/" + node);
    }
    DenyingIo io(fake, deniedPaths);
    tovrek::v4l2::SetDeviceIo(&io);
    std::ostringstream captured;
    std::streambuf *previous = std::cout.rdbuf(captured.rdbuf());
    const int code = DevicesCommand({});
    std::cout.rdbuf(previous);
    tovrek::v4l2::SetDeviceIo(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fake.OpenDescriptors(), 0u) << "a device node was left open";
    return captured.str();
}

TEST_F(InstallTest, DevicesTellsOfVideoNodesTheUserMayNotOpen) {
    const std::string nodeDirectory = platformDir + "/dev";
    ASSERT_EQ(::mkdir(nodeDirectory.c_str(), 0700), 0);
    ASSERT_EQ(tovrek::v4l2::WriteDeviceDirectory(nodeDirectory), 0);
    MediaSetDeviceErrorHook([](LPCWSTR, const char *) {});
    const bool videoGroup = ::getgrnam("video") != nullptr && ::geteuid() == 0;

    struct Case {
        const char *name;
        std::set<std::string> denied;
        std::vector<std::string> listed;
        std::vector<std::string> notListed;
        std::string deniedPaths;  // "" when no note is wanted
    };
    const std::string dir = nodeDirectory;
    const Case cases[] = {
        {"all open", {}, {"Desk Camera", "Door Camera"}, {}, ""},
        {"one denied", {"video2"}, {"Desk Camera"}, {"Door Camera"}, dir + "/video2"},
        {"all denied",
         {"video0", "video2"},
         {"no video capture device is present"},
         {"Desk Camera", "Door Camera"},
         dir + "/video0, " + dir + "/video2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(nodeDirectory + "/video0");
        fs::remove_all(nodeDirectory + "/video2");
        const std::string output = DevicesOutput(nodeDirectory, c.denied);
        for (const std::string &text : c.listed) {
            EXPECT_NE(output.find(text), std::string::npos) << output;
        }
        for (const std::string &text : c.notListed) {
            EXPECT_EQ(output.find(text), std::string::npos) << output;
        }
        if (c.deniedPaths.empty()) {
            EXPECT_EQ(output.find("note:"), std::string::npos) << output;
            continue;
        }
        const std::string note = LineAfter(output, "note: you may not open ");
        EXPECT_EQ(note.substr(0, c.deniedPaths.size() + 21),
                  c.deniedPaths + " (permission denied),")
            << output;
        EXPECT_NE(note.find("usermod -aG "), std::string::npos) << output;
        if (videoGroup) {
            EXPECT_NE(note.find("the group \"video\""), std::string::npos) << output;
        }
    }
    MediaSetDeviceErrorHook(nullptr);
}

// The summary says what the error log holds: nothing written (the good case), an empty file, or
// its lines; and the start page it points to is the one whose links work from a file.
TEST_F(InstallTest, DemoSummaryTellsWhatTheErrorLogHolds) {
    const std::string root = installRoot;
    fs::create_directories(root + "/Data");
    const std::string errorLog = root + "/Data/Error.log";
    struct Case {
        const char *name;
        bool write;
        std::string content;
        std::string expectedLine;  // after the error log's path
        std::string shown;         // a line of the log the summary must show, or ""
    };
    const Case cases[] = {
        {"absent", false, "", ": none", ""},
        {"empty", true, "", " (empty)", ""},
        {"with lines", true, "12:00:01 camera 0: the device is gone\r\n", "",
         "12:00:01 camera 0: the device is gone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(errorLog);
        if (c.write) {
            tovrek::test::WriteFileBytes(errorLog, c.content);
        }
        std::ostringstream out;
        PrintDemoSummary(out, platformDir, root);
        const std::string text = out.str();
        EXPECT_EQ(LineAfter(text, "error log           "), errorLog + c.expectedLine) << text;
        if (!c.shown.empty()) {
            EXPECT_EQ(LineAfter(text, "                    " + c.shown), "") << text;
        }
        EXPECT_EQ(LineAfter(text, "start page          "),
                  "file://" + root + "/Alarm/index.html (open it in a browser)");
    }
}

}  // namespace
}  // namespace tovrek::host
