// Two computers on one machine: this test process is the desktop (its own platform directory,
// computer name DESKTOP) and a second platform directory is REMOTE-PC, reached through a real
// sshd started on loopback with keys made for the test. The slave is created through the COM
// layer as the dialogs create it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/com/camera_slave.h"
#include "platform/com/com_base.h"
#include "remote/camera_slave_object.h"
#include "remote/slave_protocol.h"
#include "remote/ssh_runner.h"
#include "server/camera_server.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"
#include "tests/support/test_support.h"

namespace tovrek::remote {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ProgramResult;
using tovrek::test::ReadFileBytes;
using tovrek::test::TempDir;
using tovrek::test::WriteFileBytes;

const char kRemoteName[] = "REMOTE-PC";

// tovrek-host as the desktop (the test's environment) or as REMOTE-PC (args[0] "remote" takes
// the platform directory from args[1]); standard error joined to the output.
TOVREK_CHILD(Host) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> rest = args;
    if (!rest.empty() && rest[0] == "remote") {
        ::setenv("TOVREK_PLATFORM_DIR", rest[1].c_str(), 1);
        ::setenv("TOVREK_COMPUTER_NAME", kRemoteName, 1);
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    return tovrek::test::ExecProgram(tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host"),
                                     rest);
}

// Any program by its full path, standard error joined to the output.
TOVREK_CHILD(Program) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    return tovrek::test::ExecProgram(args[0],
                                     std::vector<std::string>(args.begin() + 1, args.end()));
}

// sshd in the foreground, its log to a file of the test.
TOVREK_CHILD(Sshd) {
    const int log = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
        ::dup2(log, STDERR_FILENO);
    }
    return tovrek::test::ExecProgram("/usr/sbin/sshd", {"-D", "-e", "-f", args[1]});
}

// Ended and reaped, or ended and waiting for its parent: either way no longer running.
bool ProcessEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool PortAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class CameraSlaveTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (::geteuid() != 0) {
            // sshd serves other users only when it starts as root, as a system's sshd does.
            GTEST_SKIP() << "needs root to run an sshd that logs in";
        }
        ::setenv("TOVREK_COMPUTER_NAME", "DESKTOP", 1);
        remoteTree = std::make_unique<TempDir>("tovrek-remote");
        remotePlatform = remoteTree->Path() + "/platform";
        remoteRoot = remoteTree->Path() + "/install";
        sshDir = remoteTree->Path() + "/ssh";
        for (const std::string &dir : {remotePlatform, remoteRoot, sshDir}) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        }
        for (const char *key : {"host_key", "client_key", "other_key"}) {
            Run("Program", {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f",
                            sshDir + "/" + key});
        }
        WriteFileBytes(sshDir + "/authorized_keys", ReadFileBytes(sshDir + "/client_key.pub"));
        WriteFileBytes(sshDir + "/known_hosts",
                       "remote-pc " + ReadFileBytes(sshDir + "/host_key.pub"));
        WriteFileBytes(sshDir + "/other_known_hosts",
                       "wrong-key-pc " + ReadFileBytes(sshDir + "/other_key.pub"));
        sshPort = tovrek::test::FreeLoopbackPort();
        closedPort = tovrek::test::FreeLoopbackPort();
        ASSERT_GT(sshPort, 0);
        ASSERT_GT(closedPort, 0);
        // The user's own ssh_config decides everything but the options the slave sets.
        WriteFileBytes(sshDir + "/ssh_config",
                       HostEntry("remote-pc", sshPort, "known_hosts") +
                           HostEntry("wrong-key-pc", sshPort, "other_known_hosts") +
                           HostEntry("refused-pc", closedPort, "known_hosts"));
        ::setenv("TOVREK_SLAVE_SSH_CONFIG", (sshDir + "/ssh_config").c_str(), 1);
        ::unsetenv("TOVREK_SLAVE_TIMEOUT");

        Local({"install", "--root", installRoot});
        Remote({"install", "--root", remoteRoot});
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ComPtr<IUnknown> classObject;
        ASSERT_EQ(CreateCameraSlaveClassObject(IID_IUnknown, classObject.PutVoid()), S_OK);
        ASSERT_EQ(CoRegisterClassObject(platform::CLSID_CameraSlave, classObject.Get(),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
    }

    void TearDown() override {
        if (cookie != 0) {
            CoRevokeClassObject(cookie);
            CoUninitialize();
        }
        // The slave server that the commands started lives on for a while after them.
        tovrek::test::KillServersOfPlatform("tovrek-slave", platformDir);
        if (sshd) {
            sshd->Kill(SIGTERM);
            sshd->Wait(10000);
            sshd.reset();
        }
        // A hanging fake tovrek-host outlives the killed connection; it wrote its process id.
        const std::string hung =
            remoteTree ? ReadFileBytes(remoteTree->Path() + "/hang.pid") : std::string();
        if (!hung.empty()) {
            ::kill(std::atoi(hung.c_str()), SIGKILL);
        }
        ::unsetenv("TOVREK_SLAVE_SSH_CONFIG");
        ::unsetenv("TOVREK_COMPUTER_NAME");
        remoteTree.reset();
        IsolatedTest::TearDown();
    }

    // A Host of the client's ssh_config: 127.0.0.1 at `port` (none: ssh's own), as root with the
    // test's key, its host key known under keyAlias in knownHosts.
    std::string HostEntry(const std::string &alias, int port, const std::string &knownHosts,
                          const std::string &keyAlias = std::string()) const {
        return "Host " + alias + "\n  HostName 127.0.0.1\n" +
               (port > 0 ? "  Port " + std::to_string(port) + "\n" : std::string()) +
               "  User root\n  IdentityFile " + sshDir +
               "/client_key\n  IdentitiesOnly yes\n  HostKeyAlias " +
               (keyAlias.empty() ? alias : keyAlias) + "\n  UserKnownHostsFile " + sshDir + "/" +
               knownHosts + "\n  GlobalKnownHostsFile /dev/null\n";
    }
    // A client ssh_config of its own, in use from now on.
    void UseSshConfig(const std::string &name, const std::string &text) {
        WriteFileBytes(sshDir + "/" + name, text);
        ::setenv("TOVREK_SLAVE_SSH_CONFIG", (sshDir + "/" + name).c_str(), 1);
    }

    // Starts sshd with tovrek-host looked for in binDirectory (the build's by default).
    void StartSshd(std::string binDirectory = std::string()) {
        if (binDirectory.empty()) {
            const std::string program = tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host");
            binDirectory = program.substr(0, program.rfind('/'));
        }
        // Privilege separation needs this directory; the package makes it at boot.
        ::mkdir("/run/sshd", 0755);
        std::string environment = "TOVREK_PLATFORM_DIR=" + remotePlatform +
                                  " TOVREK_COMPUTER_NAME=remote-pc PATH=" + binDirectory +
                                  ":/usr/bin:/bin";
        // The sanitizer runs' settings reach the remote program too.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char *value = std::getenv(name)) {
                environment += std::string(" ") + name + "=" + value;
            }
        }
        WriteFileBytes(sshDir + "/sshd_config",
                       "Port " + std::to_string(sshPort) + "\nListenAddress 127.0.0.1\nHostKey " +
                           sshDir + "/host_key\nPidFile " + sshDir +
                           "/sshd.pid\nAuthorizedKeysFile " + sshDir +
                           "/authorized_keys\nStrictModes no\nPermitRootLogin "
                           "prohibit-password\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nUsePAM no\nPrintMotd no\n"
                           "LogLevel ERROR\nSetEnv " +
                           environment + "\n");
        sshd = std::make_unique<ChildProcess>(
            ChildProcess::Start("Sshd", {sshDir + "/sshd.log", sshDir + "/sshd_config"}));
        ASSERT_TRUE(tovrek::test::Eventually([&] { return PortAccepts(sshPort); },
                                             std::chrono::seconds(20),
                                             std::chrono::milliseconds(20)))
            << ReadFileBytes(sshDir + "/sshd.log");
    }

    static ProgramResult Run(const std::string &child, const std::vector<std::string> &args) {
        ProgramResult result = tovrek::test::RunChild(child, args);
        EXPECT_EQ(result.code, 0) << args[0] << ": " << result.output;
        return result;
    }
    ProgramResult Local(const std::vector<std::string> &args) { return Run("Host", args); }
    ProgramResult Remote(std::vector<std::string> args) {
        args.insert(args.begin(), {"remote", remotePlatform});
        return Run("Host", args);
    }

    // The slave as the dialogs create it: local server, IUnknown first, then ICameraSlave.
    static ComPtr<platform::ICameraSlave> CreateSlave() {
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(platform::CLSID_CameraSlave, nullptr, CLSCTX_LOCAL_SERVER,
                                   IID_IUnknown, unknown.PutVoid()),
                  S_OK);
        ComPtr<platform::ICameraSlave> slave;
        EXPECT_EQ(unknown.As(platform::IID_ICameraSlave, &slave), S_OK);
        return slave;
    }
    static LONG Responding(const std::string &host) {
        LONG flag = 0;
        CreateSlave()->IsResponding(host.c_str(), &flag);
        return flag;
    }
    static LONG Find(const std::string &host, LONG firstFree) {
        LONG flag = 0;
        CreateSlave()->FindCameras(host.c_str(), firstFree, &flag);
        return flag;
    }
    static LONG Push(const std::string &host, const BYTE *record, LONG length) {
        LONG flag = 0;
        CreateSlave()->SetCameraSettings(host.c_str(), record, length, &flag);
        return flag;
    }

    // Every stored record here as its raw stored values, to show that nothing changed.
    static std::string StoredHereSnapshot() {
        std::string snapshot;
        system::SettingsStore store;
        char name[MAX_PATH] = {};
        for (DWORD index = 0; store.EnumSubkey(server::kCameraRecordsKey, index, name); ++index) {
            server::CameraSettings settings;
            settings.SetCameraNumber(server::CameraNumberFromSubkeyName(name));
            settings.LoadSettings();
            DWORD size = 0;
            const BYTE *bytes = settings.MainRecordBytes(&size);
            snapshot += std::string(name) + ":" +
                        std::string(reinterpret_cast<const char *>(bytes), size) + "\n";
        }
        return snapshot;
    }

    static void StoreLocalCamera(int32_t number, const std::string &device) {
        server::CameraSettings settings;
        settings.SetCameraNumber(number);
        settings.SetDeviceDisplayName(device.c_str());
        settings.SetDeviceFriendlyName(device.c_str());
        settings.SetCameraName(("Local " + std::to_string(number)).c_str());
        settings.SetComputerName("DESKTOP");
        ASSERT_TRUE(settings.SaveSettings());
    }

    // REMOTE-PC's cameras: "Yard" stored as camera 0, "Gate" present without a camera.
    void GiveRemoteTwoDevices() {
        Remote({"comm", "set", "web.port=0"});  // hosts of tests side by side would share it
        Remote({"synthetic", "add", "--name", "Yard", "--scene", "still", "--size", "320x240"});
        Remote({"synthetic", "add", "--name", "Gate", "--scene", "still", "--size", "320x240"});
        Remote({"cameras", "add", "--device", "Yard", "--name", "Back yard"});
    }

    std::string ErrorLog() const { return ReadFileBytes(installRoot + "/Data/Error.log"); }

    std::unique_ptr<TempDir> remoteTree;
    std::string remotePlatform;
    std::string remoteRoot;
    std::string sshDir;
    int sshPort = -1;
    int closedPort = -1;
    std::unique_ptr<ChildProcess> sshd;
    DWORD cookie = 0;
};

TEST_F(CameraSlaveTest, FindStoresTheRemoteCamerasOnceFromTheFirstFreeNumber) {
    StartSshd();
    GiveRemoteTwoDevices();
    // A gap below the first free number stays; a camera above it is stepped over.
    StoreLocalCamera(0, "@local:0");
    StoreLocalCamera(2, "@local:2");
    StoreLocalCamera(4, "@local:4");

    EXPECT_EQ(Responding("remote-pc"), 1) << ErrorLog();
    ASSERT_EQ(Find("remote-pc", 2), 1) << ErrorLog();

    struct Expected {
        int32_t number;
        const char *device;
        const char *name;
        int32_t enabled;
    };
    for (const Expected &e :
         {Expected{3, "Yard", "Back yard", 1}, Expected{5, "Gate", "Camera 1", 1}}) {
        server::CameraSettings found;
        found.SetCameraNumber(e.number);
        ASSERT_EQ(found.LoadSettings(), system::RecordState::kStored) << e.number;
        EXPECT_EQ(found.GetDeviceFriendlyName(), e.device);
        EXPECT_EQ(found.GetCameraName(), e.name);
        EXPECT_EQ(found.GetComputerName(), kRemoteName);
        EXPECT_EQ(found.GetEnabled(), e.enabled);
        EXPECT_EQ(found.GetCameraNumber(), e.number);
    }
    server::CameraSettings gap;
    gap.SetCameraNumber(1);
    EXPECT_EQ(gap.LoadSettings(), system::RecordState::kMissing);

    // Listing changed nothing there: Gate is still without a camera.
    EXPECT_EQ(
        tovrek::test::RunChild("Host", {"remote", remotePlatform, "cameras", "show", "1"}).code, 2);

    const std::string before = StoredHereSnapshot();
    EXPECT_EQ(Find("remote-pc", 0), 1) << ErrorLog();
    EXPECT_EQ(StoredHereSnapshot(), before);
}

TEST_F(CameraSlaveTest, APushChangesTheRemoteRecordAndItsRunningCamera) {
    StartSshd();
    GiveRemoteTwoDevices();
    ASSERT_EQ(Find("remote-pc", 0), 1) << ErrorLog();

    ChildProcess run = ChildProcess::Start("Host", {"remote", remotePlatform, "run"});
    std::string seen;
    ASSERT_TRUE(tovrek::test::WaitForLine(run, "control from another shell", &seen)) << seen;

    server::CameraSettings yard;  // camera 0 here is REMOTE-PC's camera 0
    ASSERT_EQ(yard.LoadSettings(), system::RecordState::kStored);
    ASSERT_EQ(yard.GetDeviceFriendlyName(), "Yard");
    yard.SetCameraName("Front yard");
    yard.SetLeaveTime(20);
    DWORD size = 0;
    const BYTE *record = yard.MainRecordBytes(&size);
    EXPECT_EQ(Push("remote-pc", record, static_cast<LONG>(size)), 1) << ErrorLog();

    const std::string shown = Remote({"cameras", "show", "0"}).output;
    EXPECT_NE(shown.find("name            Front yard"), std::string::npos) << shown;
    EXPECT_NE(shown.find("leaveTime       20"), std::string::npos) << shown;
    EXPECT_NE(shown.find("computer        REMOTE-PC"), std::string::npos) << shown;
    std::string status;
    EXPECT_TRUE(tovrek::test::Eventually(
        [&] {
            status = Remote({"status"}).output;
            return status.find("camera 0 \"Front yard\"") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << status;

    // A record the store would refuse, one of another length, one of a device REMOTE-PC lacks:
    // none is taken and the stored record stays.
    yard.SetCameraName("Never");
    yard.SetMatrixSize(65);
    record = yard.MainRecordBytes(&size);
    EXPECT_EQ(Push("remote-pc", record, static_cast<LONG>(size)), 0);
    yard.SetMatrixSize(16);
    EXPECT_EQ(Push("remote-pc", record, static_cast<LONG>(size) - 1), 0);
    yard.SetDeviceDisplayName("@synthetic:99");
    EXPECT_EQ(Push("remote-pc", record, static_cast<LONG>(size)), 0);
    EXPECT_EQ(Remote({"cameras", "show", "0"}).output, shown);
    const std::string log = ErrorLog();
    EXPECT_NE(
        log.find("Slave remote-pc: the record was not stored there: refused matrixSize is 65"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Slave remote-pc: a record of 1135 bytes is not a camera's main record"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused the device @synthetic:99 is not on REMOTE-PC"), std::string::npos)
        << log;

    run.Kill(SIGTERM);
    run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0);
}

// Each way the other computer can fail gives flag 0 on both calls, leaves the store here as it
// was and says why in the error log.
TEST_F(CameraSlaveTest, UnreachableComputersChangeNothingHere) {
    StartSshd();
    GiveRemoteTwoDevices();
    StoreLocalCamera(0, "@local:0");
    const std::string before = StoredHereSnapshot();
    struct Failure {
        std::string host;
        const char *logged;
    };
    const std::vector<Failure> failures = {
        {"no-such-host.invalid", "Could not resolve hostname"},
        {"refused-pc", "Connection refused"},
        {"wrong-key-pc", "Host key verification failed"},
        {"ssh://root@remote-pc:" + std::to_string(closedPort), "Connection refused"},
        {"", "not a destination ssh may be given"},
        {"-oProxyCommand=touch " + sshDir + "/ran", "not a destination ssh may be given"},
        {"ssh://-oProxyCommand=touch${IFS}" + sshDir + "/ran",
         "not a destination ssh may be given"},
        {"remote-pc;touch${IFS}" + sshDir + "/ran", "not a destination ssh may be given"},
        {"remote-pc extra", "not a destination ssh may be given"},
        {"remote-pc\nforged", "not a destination ssh may be given"},
        {std::string(260, 'a'), "not a destination ssh may be given"},
    };
    for (const Failure &failure : failures) {
        EXPECT_EQ(Responding(failure.host), 0) << failure.host;
        EXPECT_EQ(Find(failure.host, 0), 0) << failure.host;
        const std::string log = ErrorLog();
        EXPECT_NE(log.find("Slave " + OneLine(failure.host, 259) + ": "), std::string::npos)
            << failure.host << "\n"
            << log;
        EXPECT_NE(log.find(failure.logged), std::string::npos) << failure.host << "\n" << log;
    }
    EXPECT_EQ(StoredHereSnapshot(), before);
    EXPECT_EQ(::access((sshDir + "/ran").c_str(), F_OK), -1);
}

TEST_F(CameraSlaveTest, AComputerWithoutTovrekHostIsNotResponding) {
    StartSshd("/nonexistent");
    EXPECT_EQ(Responding("remote-pc"), 0);
    EXPECT_EQ(Find("remote-pc", 0), 0);
    EXPECT_NE(ErrorLog().find("Slave remote-pc: no usable tovrek-host there (exit status 127)"),
              std::string::npos)
        << ErrorLog();
    EXPECT_EQ(StoredHereSnapshot(), "");
}

TEST_F(CameraSlaveTest, ARemoteThatHangsIsStoppedAtTheBound) {
    const std::string fakeBin = remoteTree->Path() + "/fake-bin";
    ASSERT_EQ(::mkdir(fakeBin.c_str(), 0700), 0);
    WriteFileBytes(fakeBin + "/tovrek-host",
                   "#!/bin/sh\necho $$ > " + remoteTree->Path() + "/hang.pid\nexec sleep 60\n");
    ASSERT_EQ(::chmod((fakeBin + "/tovrek-host").c_str(), 0700), 0);
    StartSshd(fakeBin);
    ::setenv("TOVREK_SLAVE_TIMEOUT", "2", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Responding("remote-pc"), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Only that it ended, with the reason: the bound is 2 s, a loaded machine adds to it.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_NE(ErrorLog().find("Slave remote-pc: no answer within 2 s"), std::string::npos)
        << ErrorLog();
    EXPECT_EQ(StoredHereSnapshot(), "");
    // The command there does not outlive the stopped run: it stops itself at the same bound.
    const pid_t hung = std::atoi(ReadFileBytes(remoteTree->Path() + "/hang.pid").c_str());
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(tovrek::test::Eventually([&] { return ProcessEnded(hung); },
                                         std::chrono::seconds(15), std::chrono::milliseconds(100)));
}

// A command reaches the slave server an earlier command started, which lives on with that
// command's environment: each call runs with the settings of its own caller.
TEST_F(CameraSlaveTest, EachCommandsSettingsHoldInTheSharedSlave) {
    const std::string fakeBin = remoteTree->Path() + "/fake-bin";
    ASSERT_EQ(::mkdir(fakeBin.c_str(), 0700), 0);
    WriteFileBytes(fakeBin + "/tovrek-host",
                   "#!/bin/sh\necho $$ > " + remoteTree->Path() + "/hang.pid\nexec sleep 60\n");
    ASSERT_EQ(::chmod((fakeBin + "/tovrek-host").c_str(), 0700), 0);
    StartSshd(fakeBin);
    // Started by this command, without a bound of its own (30 s) and with the test's config.
    ProgramResult result =
        tovrek::test::RunChild("Host", {"cameras", "check-remote", "refused-pc"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("Connection refused"), std::string::npos) << result.output;

    ::setenv("TOVREK_SLAVE_TIMEOUT", "2", 1);
    auto start = std::chrono::steady_clock::now();
    result = tovrek::test::RunChild("Host", {"cameras", "check-remote", "remote-pc"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("Slave remote-pc: no answer within 2 s"), std::string::npos)
        << result.output;

    // Here remote-pc is the closed port.
    UseSshConfig("refusing_config", HostEntry("remote-pc", closedPort, "known_hosts"));
    result = tovrek::test::RunChild("Host", {"cameras", "check-remote", "remote-pc"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("Connection refused"), std::string::npos) << result.output;

    // A call the caller gives up on says so, rather than only "not responding".
    UseSshConfig("ssh_config_again", HostEntry("remote-pc", sshPort, "known_hosts"));
    ::setenv("TOVREK_SLAVE_TIMEOUT", "10", 1);
    ::setenv("TOVREK_COM_CALL_TIMEOUT_MS", "1500", 1);
    result = tovrek::test::RunChild("Host", {"cameras", "check-remote", "remote-pc"});
    ::unsetenv("TOVREK_COM_CALL_TIMEOUT_MS");
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("Slave not responding\nthe camera slave gave no answer within "
                                 "1500 ms, the bound of a call to it (RPC_E_TIMEOUT)"),
              std::string::npos)
        << result.output;
    ::setenv("TOVREK_SLAVE_TIMEOUT", "91", 1);
    result = tovrek::test::RunChild("Host", {"cameras", "check-remote", "remote-pc"});
    ::unsetenv("TOVREK_SLAVE_TIMEOUT");
    EXPECT_EQ(result.code, 2) << result.output;
    EXPECT_NE(result.output.find("TOVREK_SLAVE_TIMEOUT=91 is not 1 to 90 seconds"),
              std::string::npos)
        << result.output;
    // One server served them all.
    EXPECT_EQ(tovrek::test::KillServersOfPlatform("tovrek-slave", platformDir), 1);
}

// The other computer's name is what it reported, which ssh need not know: the setup window's
// pushes, and 'cameras set', go where the cameras were found, with its port.
TEST_F(CameraSlaveTest, ChangesGoWhereTheCamerasWereFound) {
    StartSshd();
    GiveRemoteTwoDevices();
    // No Host remote-pc: the computer name leads nowhere. portless-pc has no port of its own.
    UseSshConfig("alias_config", HostEntry("camera-pc", sshPort, "known_hosts", "remote-pc") +
                                     HostEntry("portless-pc", 0, "known_hosts", "remote-pc"));
    const std::string port = std::to_string(sshPort);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"cameras", "check-remote", "--port", port, "portless-pc"},
          {"cameras", "check-remote", "ssh://root@portless-pc:" + port},
          {"cameras", "check-remote", "--port", port, "ssh://portless-pc:" + port}}) {
        EXPECT_EQ(Local(args).output, "Slave responding\n") << args.back();
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"cameras", "check-remote", "--port", "1", "ssh://h:2"},
          {"cameras", "check-remote", "--port", "0", "portless-pc"},
          {"cameras", "check-remote", "portless-pc:" + port},
          {"cameras", "find-remote", "ssh://-oProxyCommand=touch"},
          {"cameras", "check-remote", "remote-pc extra"}}) {
        const ProgramResult refused = tovrek::test::RunChild("Host", args);
        EXPECT_EQ(refused.code, 2) << args.back() << ": " << refused.output;
    }

    ProgramResult result = Local({"cameras", "find-remote", "ssh://camera-pc:" + port});
    EXPECT_NE(result.output.find("on REMOTE-PC"), std::string::npos) << result.output;
    server::CameraSettings yard;
    ASSERT_EQ(yard.LoadSettings(), system::RecordState::kStored);
    ASSERT_EQ(yard.GetDeviceFriendlyName(), "Yard");
    EXPECT_EQ(yard.GetComputerName(), kRemoteName);
    EXPECT_EQ(yard.GetSshDestination(), "ssh://camera-pc:" + port);

    // As the setup window does it: the computer name of the record.
    EXPECT_EQ(Responding(kRemoteName), 1) << ErrorLog();
    yard.SetCameraName("Front yard");
    DWORD size = 0;
    const BYTE *record = yard.MainRecordBytes(&size);
    EXPECT_EQ(Push(kRemoteName, record, static_cast<LONG>(size)), 1) << ErrorLog();
    EXPECT_NE(Remote({"cameras", "show", "0"}).output.find("name            Front yard"),
              std::string::npos);

    result = Local({"cameras", "set", "0", "leaveTime=25"});
    EXPECT_NE(result.output.find("sent to REMOTE-PC (ssh://camera-pc:" + port + ")"),
              std::string::npos)
        << result.output;
    EXPECT_NE(Remote({"cameras", "show", "0"}).output.find("leaveTime       25"),
              std::string::npos);
    result = Local({"cameras", "list"});
    EXPECT_NE(result.output.find("on REMOTE-PC (ssh ssh://camera-pc:" + port + ")"),
              std::string::npos)
        << result.output;

    // Renumbered, a camera still knows where it is reached.
    Local({"cameras", "delete", "0"});
    result = Local({"cameras", "set", "0", "enterTime=11"});
    EXPECT_NE(result.output.find("sent to REMOTE-PC"), std::string::npos) << result.output;
    EXPECT_NE(Remote({"cameras", "show", "1"}).output.find("enterTime       11"),
              std::string::npos);

    // A change the other computer does not take is kept here, said, and fails.
    sshd->Kill(SIGTERM);
    sshd->Wait(10000);
    sshd.reset();
    result = tovrek::test::RunChild("Host", {"cameras", "set", "0", "enterTime=12"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("not sent: camera 0 is changed here, but REMOTE-PC"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Connection refused"), std::string::npos) << result.output;
    server::CameraSettings gate;
    ASSERT_EQ(gate.LoadSettings(), system::RecordState::kStored);
    EXPECT_EQ(gate.GetEnterTime(), 12);
}

// A destination may since lead to another computer: its camera of the same device is not
// changed by a record of this one's.
TEST_F(CameraSlaveTest, ARecordOfAnotherComputerIsRefusedThere) {
    StartSshd();
    GiveRemoteTwoDevices();
    ASSERT_EQ(Find("remote-pc", 0), 1) << ErrorLog();
    server::CameraSettings yard;
    ASSERT_EQ(yard.LoadSettings(), system::RecordState::kStored);
    yard.SetComputerName("OTHER-PC");
    yard.SetCameraName("Never");
    DWORD size = 0;
    const BYTE *record = yard.MainRecordBytes(&size);
    EXPECT_EQ(Push("remote-pc", record, static_cast<LONG>(size)), 0);
    EXPECT_NE(ErrorLog().find("refused the record is of a camera of OTHER-PC, not of REMOTE-PC"),
              std::string::npos)
        << ErrorLog();
    EXPECT_EQ(Remote({"cameras", "show", "0"}).output.find("Never"), std::string::npos);
}

// Another computer's answer is not trusted: a camera record with a field out of the range
// 'cameras set' keeps is refused with the reason, and none of the answer is stored here.
TEST_F(CameraSlaveTest, AHostileCameraListIsRefusedWithTheReason) {
    const std::string fakeBin = remoteTree->Path() + "/fake-bin";
    const std::string answerFile = remoteTree->Path() + "/answer";
    ASSERT_EQ(::mkdir(fakeBin.c_str(), 0700), 0);
    WriteFileBytes(fakeBin + "/tovrek-host", "#!/bin/sh\nexec cat " + answerFile + "\n");
    ASSERT_EQ(::chmod((fakeBin + "/tovrek-host").c_str(), 0700), 0);
    StartSshd(fakeBin);

    struct Case {
        const char *reason;  // empty: the record is sound and stored
        std::function<void(server::CameraSettings &)> spoil;
    };
    const std::vector<Case> cases = {
        {"enabled is 5, not in 0 to 1", [](server::CameraSettings &c) { c.SetEnabled(5); }},
        {"detectFps is 1000000, not in 1 to 10",
         [](server::CameraSettings &c) { c.SetDetectFps(1000000); }},
        {"matrixSize is -5, not in 2 to 64",
         [](server::CameraSettings &c) { c.SetMatrixSize(-5); }},
        {"the capture size 100000x100000 at 0,0 is not one the cameras take",
         [](server::CameraSettings &c) { c.SetFrameRect(0, 0, 100000, 100000); }},
        {"captureRate is -1, not in 0 to 10000000",
         [](server::CameraSettings &c) { c.SetCaptureRate(-1); }},
        {"name must not contain control characters",
         [](server::CameraSettings &c) {
             c.SetCameraName(
                 "Yard\x9b"
                 "2J");
         }},
        {"", [](server::CameraSettings &) {}},
    };
    for (const Case &c : cases) {
        server::CameraSettings record;
        record.SetDeviceDisplayName("synthetic:yard");
        record.SetDeviceFriendlyName("Yard");
        record.SetCameraName("Back yard");
        record.SetComputerName("REMOTE-PC");
        c.spoil(record);
        DWORD size = 0;
        const BYTE *bytes = record.MainRecordBytes(&size);
        ASSERT_EQ(size, remote::kMainRecordSize);
        WriteFileBytes(
            answerFile,
            remote::FormatAnswer("REMOTE-PC", {"camera " + remote::Base64Encode(bytes, size)}));
        const bool sound = std::string(c.reason).empty();
        EXPECT_EQ(Find("remote-pc", 0), sound ? 1 : 0) << c.reason << "\n" << ErrorLog();
        if (sound) {
            EXPECT_NE(StoredHereSnapshot(), "");
        } else {
            EXPECT_EQ(StoredHereSnapshot(), "") << c.reason;
            EXPECT_NE(ErrorLog().find("is refused (" + std::string(c.reason)), std::string::npos)
                << c.reason << "\n"
                << ErrorLog();
        }
    }
}

TEST_F(CameraSlaveTest, TheCommandLineChecksAndFindsAsTheDialogsDo) {
    StartSshd();
    GiveRemoteTwoDevices();
    // The commands reach the slave as the windows do: through the server program that install
    // registered, started by the first of them and reached again by the others.
    ProgramResult result = Local({"cameras", "check-remote", "remote-pc"});
    EXPECT_EQ(result.output, "Slave responding\n");
    result = Local({"cameras", "find-remote", "remote-pc"});
    EXPECT_NE(result.output.find("added   0  Back yard"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("added   1  Camera 1"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("on REMOTE-PC"), std::string::npos) << result.output;
    result = Local({"cameras", "find-remote", "remote-pc"});
    EXPECT_NE(result.output.find("no camera added"), std::string::npos) << result.output;
    EXPECT_EQ(tovrek::test::KillServersOfPlatform("tovrek-slave", platformDir), 1);

    result = tovrek::test::RunChild("Host", {"cameras", "check-remote", "refused-pc"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.output.find("Slave not responding\nerror log: "), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Connection refused"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tovrek::remote
