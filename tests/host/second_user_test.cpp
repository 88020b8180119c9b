// A second local user against an installed, running system: it cannot read the settings hive
// or the alarm pictures, cannot change the mode through the host's control socket, cannot plant
// a link that the host then writes through, cannot stall the cameras by holding the object
// namespace's lock, and cannot answer a user's commands in the host's place. Needs root to
// create the throwaway user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/state_dirs.h"
#include "system/settings_store.h"
#include "tests/host/fault_fixture.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using test::faults::HostFaultTest;

// The program's full path on PATH; empty when there is none.
std::string Which(const std::string &program) {
    std::string path;
    if (std::FILE *pipe = ::popen(("command -v " + program + " 2>/dev/null").c_str(), "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, pipe) != nullptr) {
            path = line;
            path.erase(path.find_last_not_of("\r\n") + 1);
        }
        ::pclose(pipe);
    }
    return path.empty() || path[0] != '/' ? std::string() : path;
}

bool Have(const char *program) {
    return !Which(program).empty();
}

class SecondUserTest : public HostFaultTest {
protected:
    void SetUp() override {
        test::faults::HostFaultTest::SetUp();
        if (::geteuid() != 0 || !Have("useradd") || !Have("userdel") || !Have("setpriv")) {
            GTEST_SKIP() << "needs root with useradd, userdel and setpriv to create a second user";
        }
        user = "tvk" + std::to_string(::getpid());
        if (std::system(
                ("useradd --no-create-home --shell /usr/sbin/nologin " + user + " >/dev/null 2>&1")
                    .c_str()) != 0) {
            user.clear();
            GTEST_SKIP() << "useradd refused a throwaway user";
        }
        const passwd *entry = ::getpwnam(user.c_str());
        ASSERT_NE(entry, nullptr);
        uid = entry->pw_uid;
        gid = entry->pw_gid;
        // The test's private directories stand in for /var/lib and /srv: anyone may pass
        // through them, so that only the system's own modes keep the second user out.
        for (test::faults::fs::path dir = installRoot;
             dir != test::faults::fs::path(platformDir).parent_path(); dir = dir.parent_path()) {
            ::chmod(dir.c_str(), 0755);
        }
    }
    void TearDown() override {
        if (!user.empty()) {
            std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
        }
        test::faults::HostFaultTest::TearDown();
    }

    // A command as the second user, with this test's environment (so the same platform state).
    test::ChildProcess StartAsOther(const std::vector<std::string> &command) {
        std::vector<std::string> argv = {Which("setpriv"), "--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(gid), "--clear-groups"};
        argv.insert(argv.end(), command.begin(), command.end());
        // setpriv runs the command without a search of PATH.
        argv[4] = argv[4][0] == '/'                         ? argv[4]
                  : argv[4].find('/') != std::string::npos ? fs::absolute(argv[4]).string()
                                                           : Which(argv[4]);
        return test::ChildProcess::StartProgram(argv);
    }
    Result AsOther(const std::vector<std::string> &command) {
        test::ChildProcess child = StartAsOther(command);
        Result result;
        result.output = child.ReadAllOutput(30000);
        result.code = child.Wait(30000);
        return result;
    }

    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(SecondUserTest, CannotReadSettingsOrPicturesChangeTheModePlantALinkOrStallTheCameras) {
    InstallWithIntruder("320x240");
    std::vector<std::string> problems;
    // The second user reaches what anyone may read here, so a refusal below is the system's.
    const std::string open = platformDir + "/readable-by-anyone";
    test::WriteFileBytes(open, "x");
    ::chmod(open.c_str(), 0644);
    const test::faults::Result control = AsOther({"cat", open});
    ASSERT_EQ(control.code, 0) << control.output;

    // A link planted where the next index file of the camera will be created.
    const std::string victim = platformDir + "/victim";
    test::WriteFileBytes(victim, "precious\n");
    const std::string planted = installRoot + "/PostBox/Yard_00000000.ipr";
    if (AsOther({"ln", "-s", victim, planted}).code == 0) {
        problems.push_back("the second user could plant a link in the PostBox");
    }

    std::string seen;
    test::ChildProcess run = StartRunningHost(&seen);
    // The second user tries to hold the lock of the namespace the camera's streaming thread
    // looks its events up in, for longer than the whole alarm takes.
    test::ChildProcess holder = StartAsOther(
        {"flock", "-x", platform::GlobalNamespaceDir(), "-c", "echo locked; sleep 60"});
    std::string held;
    if (holder.ReadOutputLine(&held, 3000) && held == "locked") {
        problems.push_back("the second user holds the object namespace's lock");
    }
    ASSERT_EQ(Host({"arm"}).code, 0);
    ASSERT_TRUE(test::WaitForLine(run, "ALARM confirmed", &seen, 40000)) << seen;
    holder.Kill(SIGKILL);
    holder.Wait();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    for (const char *mode : {"disarm", "arm"}) {
        const test::faults::Result refused = AsOther({test::HostPath(), mode});
        if (refused.code == 0) {
            problems.push_back(std::string("the second user's '") + mode +
                               "' was accepted: " + refused.output);
        }
    }
    const test::faults::Result setMode = AsOther({test::HostPath(), "mode", "1"});
    if (setMode.code == 0) {
        problems.push_back("the second user's 'mode 1' was accepted: " + setMode.output);
    }
    system::SettingsStore store;
    EXPECT_EQ(store.GetSystemMode(), 3) << "the mode changed under the second user";

    for (const test::faults::fs::path &hive : test::faults::FilesEndingIn(platformDir, ".db")) {
        if (AsOther({"cat", hive.string()}).code == 0) {
            problems.push_back("the second user can read the hive " + hive.string());
        }
    }
    const std::vector<test::faults::fs::path> pictures =
        test::faults::FilesEndingIn(fs::path(installRoot) / "Alarm", ".jpg");
    EXPECT_FALSE(pictures.empty());
    for (const test::faults::fs::path &picture : pictures) {
        if (picture.parent_path().filename() == "JPG" &&
            AsOther({"cat", picture.string()}).code == 0) {
            problems.push_back("the second user can read the picture " + picture.string());
            break;
        }
    }
    run.Kill(SIGTERM);
    run.Wait();
    if (test::ReadFileBytes(victim) != "precious\n") {
        problems.push_back("the host wrote through the planted link into " + victim);
    }
    EXPECT_TRUE(problems.empty()) << test::faults::Lines(problems);
}

// Another account's socket where the commands look for the host: in a control directory that
// account made first (the /tmp fallback without XDG_RUNTIME_DIR), or moved into the user's own
// directory. The command talks to neither and says so, instead of printing their "armed".
TEST_F(SecondUserTest, CommandsRefuseAControlSocketOfAnotherUser) {
    // The system's python: one of root's own (a shim under /root) is out of the other's reach.
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs python3 for the other user's socket";
    }
    const std::string fake =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4)\n"
        "print('ready', flush=True)\n"
        "while True:\n"
        "    c,_=s.accept()\n"
        "    try: c.recv(4096); c.sendall(b'armed\\n')\n"
        "    except OSError: pass\n"
        "    c.close()\n";
    const std::string script = platformDir + "/fake_host.py";
    test::WriteFileBytes(script, fake);
    ::chmod(script.c_str(), 0644);

    // The victim is the second user, without a runtime directory: its commands look in
    // /tmp/tovrek-<uid>, which this test (another account, root) made first, open to all.
    const std::string planted = "/tmp/tovrek-" + std::to_string(uid);
    fs::remove_all(planted);
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    ::chmod(planted.c_str(), 0777);
    test::ChildProcess plantedHost =
        test::ChildProcess::StartProgram({python, script, planted + "/host.sock"});
    std::string line;
    ASSERT_TRUE(plantedHost.ReadOutputLine(&line, 10000) && line == "ready") << line;
    const Result victim =
        AsOther({"sh", "-c", "exec env -u TOVREK_PLATFORM_DIR -u XDG_RUNTIME_DIR \"$0\" arm 2>&1",
                 fs::absolute(test::HostPath()).string()});
    EXPECT_NE(victim.code, 0) << victim.output;
    EXPECT_EQ(victim.output.find("armed"), std::string::npos) << victim.output;
    EXPECT_NE(victim.output.find(planted), std::string::npos) << victim.output;
    plantedHost.Kill(SIGKILL);
    plantedHost.Wait();
    fs::remove_all(planted);

    // The user's own directory (root's here), but the socket in it is the second user's: bound
    // in a directory of theirs and moved in.
    const std::string theirs = platformDir + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);
    test::ChildProcess otherHost = StartAsOther({python, script, theirs + "/host.sock"});
    ASSERT_TRUE(otherHost.ReadOutputLine(&line, 10000) && line == "ready") << line;
    ASSERT_EQ(::rename((theirs + "/host.sock").c_str(), (platformDir + "/host.sock").c_str()), 0);
    test::ChildProcess ownArm = test::ChildProcess::StartProgram(
        {"/bin/sh", "-c", "exec \"$0\" arm 2>&1", fs::absolute(test::HostPath()).string()});
    Result own;
    own.output = ownArm.ReadAllOutput(30000);
    own.code = ownArm.Wait(30000);
    EXPECT_NE(own.code, 0) << own.output;
    EXPECT_EQ(own.output.find("armed"), std::string::npos) << own.output;
    EXPECT_NE(own.output.find("served by user " + std::to_string(uid)), std::string::npos)
        << own.output;
    otherHost.Kill(SIGKILL);
    otherHost.Wait();
}

}  // namespace
}  // namespace tovrek::host
