// Creation through a local server program: starting it or reaching the running one, the proxy
// of ICameraSlave, a server that dies or hangs, the race of two starters, the idle end, and
// the private socket directory.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/com/camera_slave.h"
#include "platform/com/local_server.h"
#include "platform/com/registration.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::Eventually;
using tovrek::test::ReadFileBytes;
using Clock = std::chrono::steady_clock;

// One row of slave.log, which the test server program writes: four fields separated by blanks. In
// a serve row the name field holds the result of serving as a hexadecimal HRESULT; a method row
// carries the name argument and, where the call has one, the number.
struct LogLine {
    pid_t pid = 0;
    std::string event;  // "start", "serve", or the method
    std::string name;
    long number = 0;
};

// Whether pid is a process that still runs (an orphan that nobody reaped counts as ended).
bool IsRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain blanks or a closing one, so
    // the search goes from the end. The state letter is two characters further on, as in "42
    // (slave) S", where Z is a zombie and X a dead process. A process that is gone has no such
    // file, which gives an empty text and therefore false.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

class LocalServer : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(RegisterLocalServerClass(
                      {CLSID_CameraSlave, "Camera slave (test)", TEST_SLAVE_SERVER_PATH}),
                  S_OK);
    }
    void TearDown() override {
        // Every server this test started: a program that lost the race to start may not have
        // written its first line yet, and would serve on once the winner is gone. All were
        // started (exec'd) before the creations returned.
        tovrek::test::KillServersOfPlatform("com_test_slave_server", platformDir);
        ::unsetenv("TOVREK_COM_CALL_TIMEOUT_MS");
        ::unsetenv("TEST_SLAVE_IDLE_MS");
        CoUninitialize();
        IsolatedTest::TearDown();
    }

    std::vector<LogLine> Log() const {
        std::vector<LogLine> lines;
        std::istringstream text(ReadFileBytes(platformDir + "/slave.log"));
        std::string row;
        while (std::getline(text, row)) {
            std::istringstream fields(row);
            LogLine line;
            // Extraction stops at blanks, so a logged name must not contain one. A field that is
            // missing keeps its default from LogLine.
            fields >> line.pid >> line.event >> line.name >> line.number;
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<LogLine> Calls() const {
        std::vector<LogLine> calls;
        for (const LogLine &line : Log()) {
            if (line.event != "start" && line.event != "serve") {
                calls.push_back(line);
            }
        }
        return calls;
    }
    // Counts processes that have handled a call, not programs that were started. A program that
    // lost the start race writes no method row, so it does not show up here.
    std::set<pid_t> Servers() const {
        std::set<pid_t> pids;
        for (const LogLine &line : Calls()) {
            pids.insert(line.pid);
        }
        return pids;
    }

    static HRESULT Create(ComPtr<ICameraSlave> *slave) {
        return CoCreateInstance(CLSID_CameraSlave, nullptr, CLSCTX_LOCAL_SERVER, IID_ICameraSlave,
                                slave->PutVoid());
    }
};

TEST_F(LocalServer, RegistrationNamesTheProgramAlone) {
    HKEY key = nullptr;
    std::string key32 = "CLSID\\" + GuidToString(CLSID_CameraSlave) + "\\LocalServer32";
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key32.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[4096] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    EXPECT_EQ(
        RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(value), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(value, TEST_SLAVE_SERVER_PATH);

    EXPECT_EQ(RegisterLocalServerClass({CLSID_CameraSlave, "x", "relative/slave"}), E_INVALIDARG);
    // The description and the path differ from what SetUp registered, and the removal still takes
    // the class away, so it does not depend on them. A second removal finds nothing and is still
    // S_OK.
    const LocalServerClassRegistration registration{CLSID_CameraSlave, "x", "/bin/x"};
    EXPECT_EQ(UnregisterLocalServerClass(registration), S_OK);
    EXPECT_EQ(UnregisterLocalServerClass(registration), S_OK);
    ComPtr<ICameraSlave> slave;
    EXPECT_EQ(Create(&slave), REGDB_E_CLASSNOTREG);
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(CoGetClassObject(CLSID_CameraSlave, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               factory.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

// A program that cannot start, or ends without serving, fails the creation well before the
// start bound of ten seconds.
TEST_F(LocalServer, AProgramThatDoesNotServeFailsTheCreationAtOnce) {
    // Three ways to fail: a path that does not exist, a program that starts and ends at once, and
    // a file that exists but is not a program.
    for (const char *program : {"/nonexistent/tovrek-slave", "/bin/true", "/etc/hostname"}) {
        SCOPED_TRACE(program);
        ASSERT_EQ(RegisterLocalServerClass({CLSID_CameraSlave, "x", program}), S_OK);
        auto started = Clock::now();
        ComPtr<ICameraSlave> slave;
        EXPECT_EQ(Create(&slave), CO_E_SERVER_EXEC_FAILURE);
        EXPECT_FALSE(slave);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
    }
}

TEST_F(LocalServer, TheFirstCreationStartsTheServerAndLaterOnesReachIt) {
    ComPtr<ICameraSlave> first;
    ASSERT_EQ(Create(&first), S_OK);
    LONG flag = 0;
    // The test server picks its behaviour from the name, as the tests expect it: answers sets the
    // flag, other leaves it 0, fails returns an error, dies ends the process and hangs gives no
    // reply in time.
    EXPECT_EQ(first->IsResponding("answers", &flag), S_OK);
    EXPECT_EQ(flag, 1);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_CameraSlave, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               factory.PutVoid()),
              S_OK);
    ComPtr<ICameraSlave> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICameraSlave, second.PutVoid()), S_OK);
    EXPECT_EQ(second->FindCameras("other", 7, &flag), S_OK);
    EXPECT_EQ(flag, 0);

    std::vector<LogLine> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].pid, calls[1].pid);
    EXPECT_EQ(calls[1].event, "FindCameras");
    EXPECT_EQ(calls[1].name, "other");
    EXPECT_EQ(calls[1].number, 7);
    // Equal pids alone would not show a second program that started, lost and ended, so the start
    // rows are counted as well.
    int starts = 0;
    for (const LogLine &line : Log()) {
        starts += line.event == "start" ? 1 : 0;
    }
    EXPECT_EQ(starts, 1);
}

TEST_F(LocalServer, TheProxyAnswersItsOwnPartWithoutARoundTrip) {
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(slave->QueryInterface(IID_IUnknown, unknown.PutVoid()), S_OK);
    ComPtr<IClassFactory> other;
    EXPECT_EQ(slave->QueryInterface(IID_IClassFactory, other.PutVoid()), E_NOINTERFACE);
    EXPECT_FALSE(other);
    EXPECT_EQ(slave->Reserved3(), E_NOTIMPL);
    EXPECT_EQ(slave->Reserved4(), E_NOTIMPL);
    EXPECT_EQ(slave->Reserved5(), E_NOTIMPL);
    EXPECT_EQ(slave->Reserved6(), E_NOTIMPL);
    EXPECT_EQ(slave->IsResponding("answers", nullptr), E_POINTER);
    EXPECT_EQ(slave->FindCameras("answers", 1, nullptr), E_POINTER);
    EXPECT_EQ(slave->SetCameraSettings("answers", nullptr, 0, nullptr), E_POINTER);
    // The flag is set to 1 before a call that must fail, so that the 0 afterwards proves the proxy
    // cleared it.
    LONG flag = 1;
    EXPECT_EQ(slave->SetCameraSettings("answers", nullptr, 4, &flag), E_POINTER);
    EXPECT_EQ(flag, 0);
    flag = 1;
    EXPECT_EQ(slave->SetCameraSettings("answers", reinterpret_cast<const BYTE *>("x"), -1, &flag),
              E_INVALIDARG);
    // Names go up to 259 characters, 260 with the terminator. One of 260 is refused by the proxy,
    // and the empty call list below shows that none of the calls so far reached the server.
    const std::string tooLong(260, 'a');
    flag = 1;
    EXPECT_EQ(slave->IsResponding(tooLong.c_str(), &flag), E_INVALIDARG);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(Calls().empty());

    // The longest name and a null one cross as they are; a failure's flag never reaches the
    // caller.
    const std::string longest(259, 'n');
    EXPECT_EQ(slave->IsResponding(longest.c_str(), &flag), S_OK);
    EXPECT_EQ(slave->IsResponding(nullptr, &flag), S_OK);
    flag = 1;
    EXPECT_EQ(slave->IsResponding("fails", &flag), E_FAIL);
    EXPECT_EQ(flag, 0);
    std::vector<LogLine> calls = Calls();
    // The three calls are the longest name, the null one and the failing one. A null name is
    // logged as (null), which shows that it did not arrive as an empty text.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, longest);
    EXPECT_EQ(calls[1].name, "(null)");
}

TEST_F(LocalServer, ACameraRecordArrivesByteForByte) {
    std::vector<BYTE> record(1136);
    for (size_t i = 0; i < record.size(); ++i) {
        // Since 7 is odd, each full run of 256 bytes takes every value once. Adding i / 256 shifts
        // each run by one, so byte 0 is 0 but byte 256 is 1, and a block put in the place of
        // another would show.
        record[i] = static_cast<BYTE>(i * 7 + i / 256);  // every value, zeros included
    }
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    LONG taken = 0;
    ASSERT_EQ(slave->SetCameraSettings("answers", record.data(), 1136, &taken), S_OK);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(ReadFileBytes(platformDir + "/record.bin"),
              std::string(record.begin(), record.end()));
    std::vector<LogLine> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].number, 1136);
}

TEST_F(LocalServer, AServerThatDiesMidCallGivesAnErrorAtOnce) {
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    auto started = Clock::now();
    LONG flag = 1;
    HRESULT hr = slave->IsResponding("dies", &flag);
    // Any failure will do for the interrupted call. The next one on the same proxy must give
    // RPC_E_DISCONNECTED, as the proxy does not connect again by itself.
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(flag, 0);
    // Well inside the call bound of two minutes: the end of the connection is the answer.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    flag = 1;
    EXPECT_EQ(slave->IsResponding("answers", &flag), RPC_E_DISCONNECTED);
    EXPECT_EQ(flag, 0);

    // The next creation starts a new server.
    ComPtr<ICameraSlave> again;
    ASSERT_EQ(Create(&again), S_OK);
    EXPECT_EQ(again->IsResponding("answers", &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Servers().size(), 2u);
}

TEST_F(LocalServer, AServerThatDoesNotAnswerIsGivenUpAfterTheBound) {
    ::setenv("TOVREK_COM_CALL_TIMEOUT_MS", "300", 1);
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    LONG flag = 1;
    EXPECT_EQ(slave->IsResponding("hangs", &flag), RPC_E_TIMEOUT);
    EXPECT_EQ(flag, 0);
    // A late answer could still arrive on that connection, so the proxy is done with it.
    EXPECT_EQ(slave->IsResponding("answers", &flag), RPC_E_DISCONNECTED);
}

TEST_F(LocalServer, ConcurrentCreationsEndWithOneServer) {
    constexpr int kClients = 4;
    std::vector<std::thread> clients;
    // The vectors get their full size before a thread starts, and each thread writes only to its
    // own index, so no lock is needed. E_FAIL stays behind if a thread never stores a result.
    std::vector<HRESULT> results(kClients, E_FAIL);
    std::vector<LONG> flags(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ComPtr<ICameraSlave> slave;
            results[i] = Create(&slave);
            if (SUCCEEDED(results[i])) {
                results[i] = slave->IsResponding("answers", &flags[i]);
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[i], S_OK) << i;
        EXPECT_EQ(flags[i], 1) << i;
    }
    EXPECT_EQ(Servers().size(), 1u);
    // Programs that lost the race said so and ended.
    for (const LogLine &line : Log()) {
        // 0x00000001 is S_FALSE, the result for a program that found another one already serving.
        // The winner is still serving and has no such row yet. The rows are not counted, because a
        // loser may not have written its own by now.
        if (line.event == "serve") {
            EXPECT_EQ(line.name, "0x00000001");
        }
    }
}

TEST_F(LocalServer, TheServerEndsWhenIdleButNotWhileAnObjectLives) {
    ::setenv("TEST_SLAVE_IDLE_MS", "200", 1);
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    // Three idle periods pass with no call while the proxy is held, so the live object has to be
    // what keeps the server running.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    LONG flag = 0;
    ASSERT_EQ(slave->IsResponding("answers", &flag), S_OK);
    pid_t server = Calls().at(0).pid;
    EXPECT_TRUE(IsRunning(server));

    slave.Reset();
    EXPECT_TRUE(Eventually([&] { return !IsRunning(server); }));
    bool served = false;
    for (const LogLine &line : Log()) {
        served = served || (line.event == "serve" && line.name == "0x00000000");
    }
    EXPECT_TRUE(served);
    EXPECT_FALSE(
        std::filesystem::exists(platformDir + "/state/com/" + GuidToString(CLSID_CameraSlave)));
}

TEST_F(LocalServer, TheSocketDirectoryIsPrivate) {
    ComPtr<ICameraSlave> slave;
    ASSERT_EQ(Create(&slave), S_OK);
    struct stat info {};
    ASSERT_EQ(::lstat((platformDir + "/state/com").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// A directory that is not private is never used, and no server is started for it.
TEST_F(LocalServer, AnUnsafeSocketDirectoryIsRefused) {
    const std::string directory = platformDir + "/state/com";
    // The target of the link is itself private and owned by this user, so being a link is the only
    // reason left to refuse it. In the last case, likewise, the mode is right and only the owner
    // is wrong.
    const std::string elsewhere = platformDir + "/elsewhere";
    struct Case {
        const char *what;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { std::filesystem::create_directory_symlink(elsewhere, directory); }},
        {"open to others",
         [&] {
             std::filesystem::create_directories(directory);
             ::chmod(directory.c_str(), 0755);
         }},
        {"another user's",
         [&] {
             std::filesystem::create_directories(directory);
             ::chmod(directory.c_str(), 0700);
             ASSERT_EQ(::chown(directory.c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
    };
    ::mkdir(elsewhere.c_str(), 0700);
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.what);
        if (std::string(entry.what) == "another user's" && ::geteuid() != 0) {
            continue;  // only root can give a directory away
        }
        // remove_all deletes a link and not what it points to, so each case starts without the
        // directory, and elsewhere stays as it is.
        std::filesystem::remove_all(directory);
        entry.prepare();
        ComPtr<ICameraSlave> slave;
        EXPECT_EQ(Create(&slave), E_ACCESSDENIED);
    }
    // Not even a start row: the directory is examined before the program is started.
    EXPECT_TRUE(Log().empty());
}

// A fake server of another user: the socket takes the listener's credentials at listen().
TOVREK_CHILD(ForeignListener) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, args.at(0).c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters. The socket is bound while the process is still root, because the private
    // directory lets no other user in. The group is given up before the user, since without root
    // it could no longer be changed. listen comes last, after the switch, so the socket carries
    // user 65534.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::listen(fd, 4) != 0) {
        return 1;
    }
    // The parent waits for this line before it connects. Output to a pipe is buffered, so it has
    // to be flushed.
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
            ::sleep(30);  // says nothing: the client must refuse it before it asks
            ::close(client);
        }
    }
}

TEST_F(LocalServer, AServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can listen as another user";
    }
    // The directory is correct in owner and mode, so the refusal has to come from the check of who
    // is listening.
    const std::string directory = platformDir + "/state/com";
    std::filesystem::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
    auto listener = tovrek::test::ChildProcess::Start(
        "ForeignListener", {directory + "/" + GuidToString(CLSID_CameraSlave)});
    std::string line;
    ASSERT_TRUE(listener.ReadOutputLine(&line));
    ASSERT_EQ(line, "listening");
    ComPtr<ICameraSlave> slave;
    EXPECT_EQ(Create(&slave), E_ACCESSDENIED);
    EXPECT_TRUE(Log().empty());
}

// A client of another user: it keeps only the right to pass the private directory's
// permissions, so it reaches the socket, and the server must refuse it by its credentials.
TOVREK_CHILD(ForeignClient) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2] = {};
    capabilities[0].effective = capabilities[0].permitted = 1U << CAP_DAC_OVERRIDE;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, args.at(0).c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // PR_SET_KEEPCAPS must come before the change of user, or leaving root would empty the
    // permitted set. The change still clears the effective set, so capset then raises the one
    // capability again and drops the others. connect follows at the end, because the server sees
    // the credentials held at that moment.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0 ||
        ::syscall(SYS_capset, &header, capabilities) != 0 || fd < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::printf("no connection\n");
        return 1;
    }
    // An Open of the camera slave, framed as the platform frames it.
    std::vector<uint8_t> frame(4 + 4 + 2 * sizeof(GUID));
    // The length does not count its own four bytes: 4 for the kind and 2 * 16 for the two ids make
    // 36, in a frame of 40. The class id starts at byte 8 and the interface id at byte 24.
    const uint32_t length = 4 + 2 * sizeof(GUID);
    const uint32_t kind = 1;
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, &kind, 4);
    std::memcpy(frame.data() + 8, &CLSID_CameraSlave, sizeof(GUID));
    std::memcpy(frame.data() + 8 + sizeof(GUID), &IID_ICameraSlave, sizeof(GUID));
    char answer[64];
    // MSG_NOSIGNAL turns a connection already closed by the server into an error, instead of a
    // SIGPIPE that would end this process before it could print its line.
    bool sent =
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    std::printf("%s\n", sent && ::recv(fd, answer, sizeof answer, 0) > 0 ? "answered" : "refused");
    return 0;
}

TEST_F(LocalServer, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can connect as another user";
    }
    ComPtr<ICameraSlave> slave;
    // This creation starts the real server, so its socket exists, and holding the object keeps the
    // server from its idle end.
    ASSERT_EQ(Create(&slave), S_OK);
    auto client = tovrek::test::ChildProcess::Start(
        "ForeignClient", {platformDir + "/state/com/" + GuidToString(CLSID_CameraSlave)});
    std::string line;
    ASSERT_TRUE(client.ReadOutputLine(&line));
    EXPECT_EQ(line, "refused");
    EXPECT_EQ(client.Wait(), 0);
    LONG flag = 0;
    EXPECT_EQ(slave->IsResponding("answers", &flag), S_OK);
    EXPECT_EQ(flag, 1);
}

}  // namespace
}  // namespace tovrek::platform
