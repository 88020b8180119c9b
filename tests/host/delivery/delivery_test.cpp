// Alarm delivery as a user meets it: `comm` and a running `tovrek-host run` that takes messages
// released by the system's own release code to a real MQTT broker (Debian's mosquitto), a real
// SMTP server (aiosmtpd) and a command, all on loopback and started here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/alarm_pictures.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/delivery/postbox_queue.h"
#include "host/tovrek-host/run/system_mode.h"
#include "platform/base/text_forms.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"
#include "tests/host/delivery/mqtt_support.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::host::delivery {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;
using WallClock = std::chrono::system_clock;

using tovrek::test::kMosquitto;
using tovrek::test::Subscriber;
// The module probes in this file spell the same interpreter path out inside their shell commands,
// so a change here has to be made there too; otherwise a probe could pass for one interpreter and
// the helper start with another.
constexpr char kPython[] = "/usr/bin/python3";

// Two hex digits for each byte, so "\xFF\xD8" becomes "ffd8". The loop variable must stay
// unsigned: a signed 0xD8 would be widened and printed as ffffffd8, which the three-byte buffer
// cuts to a wrong "ff".
std::string Hex(const std::string &bytes) {
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// Wall clock time as a fraction of seconds since the epoch, the same scale as the number LineTime
// takes from a sink line, so the two can be subtracted.
double Seconds(WallClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The "time" number of a sink line.
double LineTime(const std::string &line) {
    const size_t at = line.find("\"time\": ");
    // The key with its quotes, colon and blank is 8 characters long, so the number starts at at +
    // 8. stod stops at the first character that is not part of it, so the rest of the line does no
    // harm. A line without the key gives 0.
    return at == std::string::npos ? 0 : std::stod(line.substr(at + 8));
}

// Fixture for tests in which the host runs as a process of its own. Test and host share no memory:
// they meet in the stored settings, the installation's folders, the output of commands and what
// the servers received. That is why results are polled or read with a time limit instead of being
// checked at once.
class DeliveryTest : public tovrek::test::HostFixture {
protected:
    // The base class and Install() go first because pendingDir is built from installRoot. The
    // folder has to exist before Release lists it: directory_iterator throws on a missing one.
    void SetUp() override {
        HostFixture::SetUp();
        Install();
        pendingDir = installRoot + "/pending/";
        fs::create_directories(pendingDir);
    }

    // Returns once the host has printed its line about control from another shell, so a command
    // sent next does not race its start. The 30 s hold for each line read. If the output ends or
    // stays silent, the child is returned all the same and the test fails at its first real check.
    ChildProcess StartHost() {
        ChildProcess run = ChildProcess::Start("Host", {"run", "--no-detect", "--no-preview"});
        std::string line;
        while (run.ReadOutputLine(&line, 30000)) {
            if (line.find("control from another shell") != std::string::npos) {
                break;
            }
        }
        return run;
    }

    // The caller gets a child process in either case: the sink, or /bin/false where Python or
    // aiosmtpd is missing. Tests that need mail ask HaveServers first. The delay is handed to the
    // sink script as text, such as "0.4".
    ChildProcess StartSmtpSink(int port, const char *delay = "0") {
        if (::access(kPython, X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) {
            return ChildProcess::StartProgram({"/bin/false"});
        }
        ChildProcess sink =
            ChildProcess::StartProgram({kPython, TOVREK_SMTP_SINK, std::to_string(port), delay});
        std::string line;
        // Waiting for "ready" keeps the host from trying a port nobody listens on yet, which would
        // add a failed try to the test.
        EXPECT_TRUE(sink.ReadOutputLine(&line, 20000) && line == "ready") << line;
        return sink;
    }

    // access: the broker's rules for who may connect.
    ChildProcess StartBroker(int port, const std::string &access = "allow_anonymous true\n") {
        return tovrek::test::StartMosquitto(platformDir, port, access);
    }

    // The system's own path: a pending message written as the recorder writes it, then released
    // in mode 3 (moved to PostBox/Messages, copied to the PostBox, the host woken).
    std::string Release(const std::string &camera, uint32_t picture) {
        system::SettingsStore store;
        EXPECT_TRUE(StoreSystemMode(store, 3));
        char text[300];
        // Eight digits with leading zeros, the form of the picture file names: picture 6 becomes
        // 00000006.jpg. ParseAlarmMessage refuses a shorter number.
        std::snprintf(text, sizeof text, "%s, first alarm picture = %8.8u.jpg", camera.c_str(),
                      picture);
        EXPECT_TRUE(alarm::WriteAlarmMessage(installRoot, pendingDir, text));
        std::string name;
        for (const auto &entry : fs::directory_iterator(pendingDir)) {
            // The file name is chosen while the message is written, so it is looked up here. With
            // several entries the last one listed would win, so this counts on the folder holding
            // just the new message, earlier ones having been moved out by their own release.
            name = entry.path().filename().string();
        }
        // Taken before the dispatch, so the latencies worked out from it include the moving, the
        // copying and the waking of the host.
        lastRelease = WallClock::now();
        alarm::DispatchMessages(installRoot, pendingDir, store);
        EXPECT_TRUE(fs::exists(installRoot + "/PostBox/" + name)) << name;
        return name;
    }

    // Given by the first `comm set` of a broker.
    std::string HostId() {
        system::SettingsStore store;
        return delivery::LoadDeliveryRecord(store).mqttHostId;
    }

    // Counts what lies on disk, so it works with the host running, stopped or killed. The tests
    // take 0 as everything delivered.
    size_t PostBoxMessages() { return delivery::ListPostBox(installRoot).size(); }

    // Polls every 20 ms until done() is true or the time is up, and returns which it was; the
    // caller has to check that. done() runs many times, so it may start a command, and it can
    // leave the last output in a captured variable for the failure text.
    bool WaitUntil(const std::function<bool()> &done, int seconds = 30) {
        return tovrek::test::Eventually(done, std::chrono::seconds(seconds),
                                        std::chrono::milliseconds(20));
    }

    // Mail lines of the sink until `count` arrived.
    std::vector<std::string> ReadMails(ChildProcess &sink, size_t count, int seconds = 30) {
        std::vector<std::string> mails;
        std::string line;
        // The time limit holds for each line, not for the whole call: three mails at 30 s may take
        // up to 90 s. Fewer than count come back when the sink falls silent, so callers check the
        // size. Lines beyond count stay unread for a later call.
        while (mails.size() < count && sink.ReadOutputLine(&line, seconds * 1000)) {
            mails.push_back(line);
        }
        return mails;
    }

    std::string pendingDir;
    // Set by Release just before the dispatch; the start point of the printed latencies.
    WallClock::time_point lastRelease;
};

// Lets a test skip itself where a server is not installed, instead of failing. The cheap file
// checks come first, so no shell is started to import the module when a program is missing.
bool HaveServers() {
    return ::access(kMosquitto, X_OK) == 0 && ::access(kPython, X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
}

// Follows one set of values through storing, showing, the raw files and reading back, then sends
// refused commands against it. The output of the first 'comm show' is kept to prove at the end
// that none of them changed what is shown.
TEST_F(DeliveryTest, CommStoresTheRecordsEncryptedAndRefusesBadFields) {
    Comm({"smtp.url=smtps://mail.example.org:465", "smtp.user=alarm",
          "smtp.password=Pw-Secret-4711", "smtp.from=cam@example.org",
          "smtp.to=me@example.org, you@example.org", "mqtt.host=127.0.0.1", "mqtt.port=1884",
          "ftp.user=up", "ftp.password=Ftp-Secret-0815", "retention.maxAgeDays=30",
          "mqtt.code=Code-Secret-99"});
    const Result shown = Host({"comm", "show"});
    ASSERT_EQ(shown.code, 0) << shown.output;
    // Each expected line includes its line end, so the value has to match in full: "mqtt.port =
    // 1884\n" would not accept 18840. Fields never given above, such as mqtt.commands or
    // retention.floorMiB, check the defaults.
    for (const char *line :
         {"smtp.url = smtps://mail.example.org:465\n", "smtp.password = (set)\n",
          "mqtt.code = (set)\n", "mqtt.commands = 0\n", "mqtt.discovery = 0\n",
          "mqtt.discoveryPrefix = homeassistant\n", "mqtt.snapshotSeconds = 0\n",
          "ftp.password = (set)\n", "mqtt.password = (not set)\n", "mqtt.port = 1884\n",
          "smtp.to = me@example.org, you@example.org\n", "retention.floorMiB = 1024\n",
          "retention.floorPercent = 5\n", "retention.maxAgeDays = 30\n"}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << shown.output;
    }
    // All three passwords and codes set above contain the word "Secret", so one search proves that
    // none of them is printed.
    EXPECT_EQ(shown.output.find("Secret"), std::string::npos) << shown.output;
    // Neither password is anywhere in the clear in the settings hives.
    for (const auto &entry : fs::recursive_directory_iterator(platformDir)) {
        if (entry.is_regular_file()) {
            const std::string bytes = ReadFileBytes(entry.path().string());
            EXPECT_EQ(bytes.find("Pw-Secret-4711"), std::string::npos) << entry.path();
            EXPECT_EQ(bytes.find("Ftp-Secret-0815"), std::string::npos) << entry.path();
            EXPECT_EQ(bytes.find("Code-Secret-99"), std::string::npos) << entry.path();
        }
    }
    // What the other services read back.
    system::SettingsStore store;
    const DeliveryRecord record = LoadDeliveryRecord(store);
    EXPECT_STREQ(record.smtpPassword, "Pw-Secret-4711");
    EXPECT_EQ(record.retentionMaxAgeDays, 30u);
    // The record is used straight after construction, with no load call: the upload side has to
    // find the password stored by 'comm set' by itself.
    alarm::FtpSettings ftp;
    EXPECT_EQ(FtpPassword(ftp.record), "Ftp-Secret-0815");

    // The error is a part of the expected output, not the whole of it, so the wording around it
    // may change without breaking the test.
    struct Bad {
        const char *assignment;
        const char *error;
    };
    // The numbers sit just outside their ranges: for mqtt.snapshotSeconds 4 is one too low and
    // 86401 one too high, while 0 is allowed. In a list of recipients only the bad address is
    // quoted. The last case gives a maximum alone, so it is compared with a minimum the command
    // does not name; an equal pair, as other tests set it, is accepted.
    const Bad bad[] = {
        {"smtp.user=a\nRCPT TO:<x@evil>", "smtp.user: control characters are not allowed"},
        {"smtp.url=http://mail.example.org", "the address must start with smtp://, smtps://"},
        {"smtp.url=smtps://me:pw@mail.example.org", "smtp.url: no user or password in the"},
        {"smtp.to=me@example.org, not-an-address", "'not-an-address' is not a mail address"},
        {"smtp.from=a@b>, c@d", "smtp.from: not a mail address"},
        {"mqtt.host=broker lan", "mqtt.host: not a host name or IP address"},
        {"mqtt.topicPrefix=home/#", "mqtt.topicPrefix: no '+', '#'"},
        {"mqtt.hostId=pc/1", "mqtt.hostId: letters, digits, '-' and '_' only"},
        {"mqtt.discoveryPrefix=ha/+", "mqtt.discoveryPrefix: no '+', '#'"},
        {"mqtt.port=70000", "mqtt.port: a whole number from 1 to 65535"},
        {"mqtt.snapshotSeconds=4", "mqtt.snapshotSeconds: 0, or a whole number from 5 to 86400"},
        {"mqtt.snapshotSeconds=-5", "mqtt.snapshotSeconds: 0, or a whole number from 5 to"},
        {"mqtt.snapshotSeconds=86401", "mqtt.snapshotSeconds: 0, or a whole number from 5 to"},
        {"command.path=sms-send", "command.path: must be an absolute path"},
        {"command.timeLimit=0", "command.timeLimit: a whole number from 1 to 3600"},
        {"ftp.server=ftp://a b", "ftp.server: not a valid URL"},
        {"smtp.password=xx\x01", "smtp.password: control characters are not allowed"},
        {"nosuch=1", "unknown field 'nosuch'"},
        {"smtp.url", "expected FIELD=VALUE"},
        {"retry.maxSeconds=2", "retry.maxSeconds must not be below retry.minSeconds"},
    };
    for (const Bad &test : bad) {
        const Result result = Host({"comm", "set", test.assignment});
        EXPECT_EQ(result.code, 2) << test.assignment;
        EXPECT_NE(result.output.find(test.error), std::string::npos) << test.assignment << "\n"
                                                                     << result.output;
    }
    // A password that would cross the network in the clear.
    Result result = Host({"comm", "set", "mqtt.host=broker.example.org", "mqtt.password=x"});
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.output.find("in the clear: set mqtt.tls=1"), std::string::npos)
        << result.output;
    // Nothing of the refused commands was stored.
    EXPECT_EQ(Host({"comm", "show"}).output, shown.output);
}

// Every process's command line is readable by every local user: a password given on standard
// input never shows in /proc/<pid>/cmdline while 'comm set' runs, and is stored as given.
TEST_F(DeliveryTest, APasswordOnStandardInputNeverShowsInAnyCommandLine) {
    const std::string secret = "Stdin-Secret-9931";
    const std::string fifo = platformDir + "/password.fifo";
    // A FIFO as standard input lets the test hold the command at its first read for as long as it
    // needs to look through /proc. A plain file would be read at once and the process might be
    // gone.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string host = fs::absolute(tovrek::test::HostPath()).string();
    // The host's path and the FIFO reach the shell as $0 and $1, so they need no quoting in the
    // script. exec replaces the shell, which makes comm.Pid() the host's own process id. The two
    // fields without a value take the lines in order: the first goes to smtp.password, the second
    // to mqtt.password.
    ChildProcess comm = ChildProcess::StartProgram(
        {"/bin/sh", "-c",
         "exec \"$0\" comm set smtp.url=smtp://127.0.0.1:2525 smtp.from=a@b.example "
         "smtp.to=c@d.example --password-stdin "
         "smtp.password mqtt.host=127.0.0.1 mqtt.password <\"$1\" 2>&1",
         host, fifo});
    // Opening a FIFO for writing blocks until a reader has it open, so this returns only once the
    // shell has reached its redirection. While this end stays open with nothing written, the
    // command sees neither data nor end of file and has to wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Past the exec, the command waits for its lines: what every user can read of it now.
    ASSERT_TRUE(tovrek::test::Eventually(
        [&] {
            // Until the exec the link names the shell, so the loop goes on. The overload with an
            // error code gives an empty path for a link that cannot be read, which counts as not
            // yet, where the other one would throw and end the test.
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(comm.Pid()) + "/exe", error)
                       .string() == fs::canonical(host).string();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10)));
    std::vector<std::string> seenIn;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        // The arguments in cmdline are separated by NUL bytes. Searching a std::string covers all
        // of them, where a C string search would stop after the first.
        const std::string cmdline = ReadFileBytes((entry.path() / "cmdline").string());
        // The exact values: other tests running beside this one may pass passwords of their own.
        if (cmdline.find(secret) != std::string::npos ||
            cmdline.find("Mqtt-Secret-2") != std::string::npos) {
            seenIn.push_back(entry.path().string());
        }
    }
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(seenIn.empty()) << seenIn.front();
    const std::string lines = secret + "\nMqtt-Secret-2\n";
    // Both lines go out in one write of 32 bytes, far below what a pipe holds, so it does not
    // block. Closing this end afterwards gives the command its end of file.
    ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(writer);
    // Read to the end before waiting: a child blocked on a full output pipe would never exit.
    const std::string output = comm.ReadAllOutput();
    ASSERT_EQ(comm.Wait(), 0) << output;
    EXPECT_EQ(output.find("Secret"), std::string::npos) << output;
    system::SettingsStore store;
    const delivery::DeliveryRecord record = delivery::LoadDeliveryRecord(store);
    EXPECT_STREQ(record.smtpPassword, secret.c_str());
    EXPECT_STREQ(record.mqttPassword, "Mqtt-Secret-2");

    // Without a terminal to ask on and without --password-stdin nothing is read or stored; the
    // flag names a field to read; a line too long or no line at all is refused.
    struct Refusal {
        const char *arguments;
        const char *input;
        const char *says;
    };
    // Standard input is a regular file in these runs, so it is no terminal. The word LONG stands
    // for 5000 characters without a line end, built in the loop, and the empty input for an end of
    // file before any line.
    const Refusal refusals[] = {
        {"smtp.password", "x", "not a terminal to ask on"},
        {"--password-stdin smtp.user=someone", "x", "name a password field without a value"},
        {"--password-stdin smtp.password", "", "no password read"},
        {"--password-stdin smtp.password", "LONG", "no password read"},
    };
    for (const Refusal &r : refusals) {
        const std::string input =
            std::string(r.input) == "LONG" ? std::string(5000, 'p') : std::string(r.input);
        WriteFileBytes(platformDir + "/input", input);
        ChildProcess refused = ChildProcess::StartProgram(
            {"/bin/sh", "-c", "exec \"$0\" comm set " + std::string(r.arguments) + " <\"$1\" 2>&1",
             host, platformDir + "/input"});
        const std::string said = refused.ReadAllOutput();
        EXPECT_EQ(refused.Wait(), 2) << r.arguments << "\n" << said;
        EXPECT_NE(said.find(r.says), std::string::npos) << r.arguments << "\n" << said;
    }
    // The password from the first part is still there, so none of the refused commands replaced or
    // emptied it.
    EXPECT_STREQ(delivery::LoadDeliveryRecord(store).smtpPassword, secret.c_str());
}

// One alarm from arming to the end, seen from outside on three sides: the broker's topics, the
// mail and the PostBox. WaitFor gives the events from the start, so the count asked for grows from
// 2 to 3 to 6, and each wait pins the order before the next step is made.
TEST_F(DeliveryTest, AnAlarmReachesTheBrokerAndTheMailboxWithItsPicturesAndPhases) {
    if (!HaveServers()) {
        GTEST_SKIP() << "mosquitto or python3-aiosmtpd is not installed (scripts/install-deps)";
    }
    Result result = Host({"synthetic", "add", "--name", "Test Porch", "--scene", "still"});
    ASSERT_EQ(result.code, 0) << result.output;
    result = Host({"cameras", "add", "--device", "Test Porch", "--name", "Porch", "leaveTime=5"});
    ASSERT_EQ(result.code, 0) << result.output;
    const std::string jpg = installRoot + "/Alarm/Cam0/JPG/";
    fs::create_directories(jpg);
    std::vector<std::string> pictures;
    for (int i = 0; i < 4; ++i) {
        // The bytes FF D8 and FF D9 are the start and end marks of a JPEG. The number and the fill
        // letter make each picture different, so a swapped attachment shows.
        pictures.push_back("\xFF\xD8 picture " + std::to_string(i) +
                           std::string(300, static_cast<char>('a' + i)) + "\xFF\xD9");
        // The files are 00000006.jpg to 00000009.jpg, matching the first picture 6 of the message
        // released below. The seven zeros allow one more digit only: a fifth picture would get a
        // name of nine digits.
        WriteFileBytes(jpg + "0000000" + std::to_string(i + 6) + ".jpg", pictures.back());
    }
    const int mqttPort = tovrek::test::FreeLoopbackPort();
    const int smtpPort = tovrek::test::FreeLoopbackPort();
    ChildProcess broker = StartBroker(mqttPort);
    ChildProcess sink = StartSmtpSink(smtpPort);
    // Created before the host starts, so the events from arming are not missed.
    Subscriber subscriber(mqttPort);
    // Three attachments are allowed and four pictures exist, so the mail can show both that the
    // limit is reached and that it is kept.
    Comm({"mqtt.host=127.0.0.1", "mqtt.port=" + std::to_string(mqttPort),
          "mqtt.topicPrefix=home/alarm", "smtp.url=smtp://127.0.0.1:" + std::to_string(smtpPort),
          "smtp.starttls=0", "smtp.from=camera@example.org",
          "smtp.to=owner@example.org,second@example.org", "attachPictures=3"});
    ChildProcess run = StartHost();

    // The phases the host reads: the leave time, armed, a forced alarm, its end. Each host has
    // its own level under the prefix.
    ASSERT_EQ(Host({"arm"}).code, 0);
    const std::string base = "home/alarm/" + HostId() + "/camera/0/";
    const std::string events = base + "event";
    // Both events of arming, "leave" and "armed", must have arrived before the message is
    // released. Otherwise it could land between them and break the fixed order checked below.
    ASSERT_EQ(subscriber.WaitFor(events, 2).size(), 2u);

    const std::string name = Release("Porch", 6);
    const auto released = lastRelease;
    const auto withMessage = subscriber.WaitFor(events, 3);
    ASSERT_EQ(withMessage.size(), 3u);
    const auto snapshot = subscriber.WaitFor(base + "snapshot", 1);
    ASSERT_EQ(snapshot.size(), 1u);
    const std::vector<std::string> mails = ReadMails(sink, 1);
    ASSERT_EQ(mails.size(), 1u);
    // Both arrival times and the release come from the wall clock of one computer, so they can be
    // subtracted. The figures are only printed; no limit is checked.
    std::printf("[ latency ] released -> broker %.1f ms, released -> SMTP sink %.1f ms\n",
                1000 * (Seconds(withMessage[2].at) - Seconds(released)),
                1000 * (LineTime(mails[0]) - Seconds(released)));

    // Mode 4 brings the "alarm" event, and going back to mode 3 brings "ended" and "armed": three
    // more, six in all.
    ASSERT_EQ(Host({"mode", "4"}).code, 0);
    ASSERT_EQ(Host({"mode", "3"}).code, 0);
    const auto all = subscriber.WaitFor(events, 6);
    ASSERT_EQ(all.size(), 6u);
    const char *expected[] = {"\"leave\"", "\"armed\"", "\"message\"",
                              "\"alarm\"", "\"ended\"", "\"armed\""};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(all[i].payload.find(std::string("{\"event\":") + expected[i]), std::string::npos)
            << i << ": " << all[i].payload;
        EXPECT_NE(all[i].payload.find("\"camera\":0,\"cameraName\":\"Porch\""), std::string::npos)
            << all[i].payload;
    }
    EXPECT_NE(all[2].payload.find("\"message\":\"" + name + "\""), std::string::npos);
    EXPECT_NE(all[2].payload.find("\"firstPicture\":\"00000006.jpg\""), std::string::npos);
    EXPECT_NE(all[2].payload.find("\"text\":\"KORVA Alarm "), std::string::npos);
    // The closing quote and brace are part of the search, so the text has to be the last field and
    // has to end in the escaped CR LF.
    EXPECT_NE(all[2].payload.find("Porch, first alarm picture = 00000006.jpg\\r\\n\"}"),
              std::string::npos)
        << all[2].payload;
    // The snapshot is the first alarm picture, kept by the broker for later subscribers.
    EXPECT_EQ(snapshot[0].payload, pictures[0]);
    Subscriber late(mqttPort);
    const auto kept = late.WaitFor(base + "snapshot", 1);
    ASSERT_EQ(kept.size(), 1u);
    // A broker marks a message as retained when it hands a stored one to a new subscription, not
    // when it passes on a live one. The first subscriber could not show this, so a late one is
    // needed.
    EXPECT_TRUE(kept[0].retained);
    EXPECT_EQ(kept[0].payload, pictures[0]);

    // The mail: both recipients, the message as text, the first three pictures attached.
    const std::string &mail = mails[0];
    EXPECT_NE(mail.find("\"to\": [\"owner@example.org\", \"second@example.org\"]"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("\"subject\": \"KORVA Alarm: Porch\""), std::string::npos) << mail;
    EXPECT_NE(mail.find("Porch, first alarm picture = 00000006.jpg\\r\\n"), std::string::npos)
        << mail;
    for (int i = 0; i < 3; ++i) {
        const std::string attachment = "{\"name\": \"0000000" + std::to_string(i + 6) +
                                       ".jpg\", \"type\": \"image/jpeg\", \"hex\": \"" +
                                       Hex(pictures[i]) + "\"}";
        EXPECT_NE(mail.find(attachment), std::string::npos) << i << "\n" << mail;
    }
    // The fourth picture lies in the same folder, so only the limit of three keeps it out.
    EXPECT_EQ(mail.find(Hex(pictures[3])), std::string::npos);

    // Delivered: the PostBox copy goes, the kept copy stays.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(installRoot + "/PostBox/" + name); }));
    EXPECT_TRUE(fs::exists(installRoot + "/PostBox/Messages/" + name));
    // Checked without waiting, so this file has to be gone no later than the message it belongs
    // to.
    EXPECT_FALSE(fs::exists(installRoot + "/PostBox/" + name + ".delivery"));
    result = Host({"status"});
    EXPECT_NE(result.output.find("delivery: 0 queued | MQTT ok"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("e-mail ok, 1 sent"), std::string::npos) << result.output;
    run.Kill(SIGTERM);
    // An orderly stop gives 0. A host that simply died of the signal would be reported as 128 plus
    // its number, as the kill test expects for SIGKILL.
    EXPECT_EQ(run.Wait(), 0);
}

// Sends one stored name through both channels. Each Latin-1 byte from 0x80 up has to become its
// own two-byte UTF-8 character: FC becomes C3 BC, C3 becomes C3 83 and A9 becomes C2 A9.
TEST_F(DeliveryTest, ALatin1CameraNameReachesTheBrokerAndTheMailAsUtf8) {
    if (!HaveServers()) {
        GTEST_SKIP() << "mosquitto or python3-aiosmtpd is not installed (scripts/install-deps)";
    }
    Result result = Host({"synthetic", "add", "--name", "Test Porch", "--scene", "still"});
    ASSERT_EQ(result.code, 0) << result.output;
    result = Host({"cameras", "add", "--device", "Test Porch", "leaveTime=5"});
    ASSERT_EQ(result.code, 0) << result.output;
    // The name as the setup dialog stores it: one Latin-1 byte a character. Its last two bytes
    // also read as the UTF-8 of one other letter, which a guess would take.
    const std::string stored =
        "K\xFC"
        "che \xC3\xA9";
    const std::string shown =
        "K\xC3\xBC"
        "che \xC3\x83\xC2\xA9";
    {
        // The raw bytes are stored through the settings class, before the host starts. Loading
        // first keeps the other fields that 'cameras add' wrote, such as the leave time, and the
        // check proves that its record was found.
        server::CameraSettings settings;
        settings.SetCameraNumber(0);
        ASSERT_EQ(settings.LoadSettings(), system::RecordState::kStored);
        settings.SetCameraName(stored.c_str());
        ASSERT_TRUE(settings.SaveSettings());
    }
    const int mqttPort = tovrek::test::FreeLoopbackPort();
    const int smtpPort = tovrek::test::FreeLoopbackPort();
    ChildProcess broker = StartBroker(mqttPort);
    ChildProcess sink = StartSmtpSink(smtpPort);
    Subscriber subscriber(mqttPort);
    Comm({"mqtt.host=127.0.0.1", "mqtt.port=" + std::to_string(mqttPort), "mqtt.topicPrefix=home",
          "smtp.url=smtp://127.0.0.1:" + std::to_string(smtpPort), "smtp.starttls=0",
          "smtp.from=camera@example.org", "smtp.to=owner@example.org"});
    ChildProcess run = StartHost();

    ASSERT_EQ(Host({"arm"}).code, 0);
    const std::string events = "home/" + HostId() + "/camera/0/event";
    ASSERT_EQ(subscriber.WaitFor(events, 2).size(), 2u);
    // The message carries the raw stored bytes, yet its event must still show camera number 0 and
    // the converted name.
    Release(stored, 1);
    const auto all = subscriber.WaitFor(events, 3);
    ASSERT_EQ(all.size(), 3u);
    for (const auto &event : all) {
        // Valid UTF-8 alone is not enough: a result that passed C3 A9 on unchanged would be valid
        // too, but would show one letter instead of two. The comparison of the name that follows
        // tells them apart.
        EXPECT_TRUE(platform::IsUtf8(event.payload)) << event.payload;
        EXPECT_NE(event.payload.find("\"camera\":0,\"cameraName\":\"" + shown + "\""),
                  std::string::npos)
            << event.payload;
    }
    EXPECT_NE(all[2].payload.find(shown + ", first alarm picture = 00000001.jpg"),
              std::string::npos)
        << all[2].payload;

    // The sink prints what a mail reader decodes, with JSON's \u escapes.
    const std::vector<std::string> mails = ReadMails(sink, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("\"subject\": \"KORVA Alarm: K\\u00fcche \\u00c3\\u00a9\""),
              std::string::npos)
        << mails[0];
    EXPECT_NE(mails[0].find("K\\u00fcche \\u00c3\\u00a9, first alarm picture"), std::string::npos)
        << mails[0];
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(DeliveryTest, AServerDownThenUpGetsEveryMessageInOrderWithOneErrorEpisode) {
    if (!HaveServers()) {
        GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps)";
    }
    // The port is picked now and stays unused until the sink is started on it later, so the first
    // tries find nobody listening.
    const int port = tovrek::test::FreeLoopbackPort();
    // With both limits at 1 s the pause between tries cannot grow, so the 3.5 s wait below has
    // room for several of them.
    Comm({"smtp.url=smtp://127.0.0.1:" + std::to_string(port), "smtp.starttls=0",
          "smtp.from=camera@example.org", "smtp.to=owner@example.org", "retry.minSeconds=1",
          "retry.maxSeconds=1"});
    ChildProcess run = StartHost();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 3; ++i) {
        names.push_back(Release("Door " + std::to_string(i), i));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Several tries fail while the server is down; the messages wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(PostBoxMessages(), 3u);
    Result status = Host({"status"});
    EXPECT_NE(status.output.find("delivery: 3 queued"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("e-mail failing since"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("Couldn't connect to server"), std::string::npos) << status.output;

    ChildProcess sink = StartSmtpSink(port);
    const std::vector<std::string> mails = ReadMails(sink, 3);
    ASSERT_EQ(mails.size(), 3u);
    // Mail i must be from Door i: the waiting messages go out in the order of their release, not
    // merely all of them.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(mails[i].find("Door " + std::to_string(i) + ", first alarm picture"),
                  std::string::npos)
            << i << ": " << mails[i];
    }
    EXPECT_TRUE(WaitUntil([&] { return PostBoxMessages() == 0; }));
    const std::string log = ReadFileBytes(installRoot + "/Data/Error.log");
    size_t failed = 0;
    // Counts the matches; ++at steps past the start of the last one so that the search moves on.
    // Several tries failed, but only the first may write to the log, and the recovery writes its
    // own line.
    for (size_t at = 0; (at = log.find("Alarm delivery by e-mail failed", at)) != std::string::npos;
         ++at) {
        ++failed;
    }
    EXPECT_EQ(failed, 1u) << log;
    EXPECT_NE(log.find("Alarm delivery by e-mail works again"), std::string::npos) << log;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// The messages are released before a host runs, so six wait at its start. One sink serves both
// hosts, so its output shows what was taken before and after the kill.
TEST_F(DeliveryTest, AHostKilledWhileDeliveringLosesNoMessage) {
    if (!HaveServers()) {
        GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps)";
    }
    const int port = tovrek::test::FreeLoopbackPort();
    // The delay makes each mail take a while, so the kill falls into the middle of the queue
    // instead of after its end.
    ChildProcess sink = StartSmtpSink(port, "0.4");
    Comm({"smtp.url=smtp://127.0.0.1:" + std::to_string(port), "smtp.starttls=0",
          "smtp.from=camera@example.org", "smtp.to=owner@example.org"});
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 6; ++i) {
        names.push_back(Release("Yard", i));
    }
    ChildProcess first = StartHost();
    std::vector<std::string> mails = ReadMails(sink, 2);
    ASSERT_EQ(mails.size(), 2u);
    // SIGKILL cannot be handled, so the host gets no chance to save anything. Only what is already
    // on disk can carry the second host on.
    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    // Two mails were seen and a third may have been finished by the time of the kill, which leaves
    // at least three of the six.
    EXPECT_GE(PostBoxMessages(), 3u);

    ChildProcess second = StartHost();
    ASSERT_TRUE(WaitUntil([&] { return PostBoxMessages() == 0; }, 60));
    second.Kill(SIGTERM);
    EXPECT_EQ(second.Wait(), 0);
    std::string line;
    // Takes what is still unread, from both hosts, until the sink has been silent for half a
    // second. The lines are added to the two read before the kill, so the counts cover the whole
    // run.
    while (sink.ReadOutputLine(&line, 500)) {
        mails.push_back(line);
    }
    // Every message arrived; one may have arrived twice (taken, then the kill came before its
    // state was stored), never more.
    for (const std::string &name : names) {
        // The message's file name after a '<' identifies the mail. The dot behind it keeps a name
        // from matching a longer one that merely begins the same.
        const auto count = std::count_if(mails.begin(), mails.end(), [&](const std::string &m) {
            return m.find("<" + name + ".") != std::string::npos;
        });
        EXPECT_GE(count, 1) << name;
        EXPECT_LE(count, 2) << name;
    }
    // Only the one message under way at the kill may be doubled, so six messages give at most
    // seven mails.
    EXPECT_LE(mails.size(), names.size() + 1);
}

TEST_F(DeliveryTest, TheCommandGetsTheFilesAsArgumentsWithoutAShellAndKeepsToItsTimeLimit) {
    const std::string script = platformDir + "/notify";
    const std::string calls = platformDir + "/calls";
    // The script appends one line a call, with a '|' after each argument, so the limits between
    // arguments stay visible. While the file "hang" exists it prints a line and sleeps, which lets
    // the test switch between a stuck and a working command without touching the settings.
    WriteFileBytes(script,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s|' \"$a\" >> '" +
                       calls +
                       "'; done\n"
                       "echo >> '" +
                       calls +
                       "'\n"
                       "[ -e '" +
                       platformDir +
                       "/hang' ] && { echo stuck on purpose; sleep 60; }\n"
                       "exit 0\n");
    ::chmod(script.c_str(), 0700);
    // The value is split at blanks into three arguments. The third holds no blank, and a shell on
    // the way would expand it or cut it at the semicolon; its arrival unchanged shows that there
    // was none.
    Comm({"command.path=" + script, "command.args=--to +4912345 $(touch${IFS}/tmp/x);id",
          "command.timeLimit=1", "retry.minSeconds=1", "retry.maxSeconds=2"});
    ChildProcess run = StartHost();

    const std::string name = Release("Gate", 0);
    ASSERT_TRUE(WaitUntil([&] { return PostBoxMessages() == 0; }));
    // The message file is added as the last argument, and it is the kept copy, which remains after
    // delivery. The comparison covers the whole file, so the command ran exactly once.
    EXPECT_EQ(ReadFileBytes(calls), "--to|+4912345|$(touch${IFS}/tmp/x);id|" + installRoot +
                                        "/PostBox/Messages/" + name + "|\n");

    // A command that hangs is stopped after its time limit, with all it started; the message
    // waits and goes once the command works again.
    WriteFileBytes(platformDir + "/hang", "");
    const auto start = std::chrono::steady_clock::now();
    Release("Gate", 1);
    Result status;
    ASSERT_TRUE(WaitUntil([&] {
        status = Host({"status"});
        return status.output.find("was stopped after its time limit of 1 s") != std::string::npos;
    }));
    // The script would sleep for 60 s, so a result within 10 s shows that it was stopped and did
    // not end by itself. The margin over the limit of 1 s covers the start and the status calls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(status.output.find("(output: stuck on purpose)"), std::string::npos) << status.output;
    EXPECT_EQ(PostBoxMessages(), 1u);
    // The next retry finds the script working again, at most about 2 s later by the settings
    // above, and empties the PostBox.
    fs::remove(platformDir + "/hang");
    ASSERT_TRUE(WaitUntil([&] { return PostBoxMessages() == 0; }));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// Nothing listens on the MQTT port, yet the channel reads ok: with no message to send, no try has
// failed. The status is polled because the host needs a moment after its start to report its
// channels.
TEST_F(DeliveryTest, TheStatusShowsTheChannelsSetBeforeTheFirstMessage) {
    Comm({"mqtt.host=127.0.0.1", "mqtt.port=" + std::to_string(tovrek::test::FreeLoopbackPort()),
          "command.path=/bin/true"});
    ChildProcess run = StartHost();
    Result status;
    EXPECT_TRUE(WaitUntil(
        [&] {
            status = Host({"status"});
            return status.output.find(
                       "delivery: 0 queued | MQTT ok, 0 sent | command ok, 0 sent | "
                       "e-mail off\n") != std::string::npos;
        },
        10))
        << status.output;
    EXPECT_EQ(status.output.find("no channel set"), std::string::npos) << status.output;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(DeliveryTest, ARefusedMqttLoginNamesTheBrokersReasonAndTheRightOneDelivers) {
    // No mail is sent here, so this asks for the broker and its password tool instead of calling
    // HaveServers.
    if (::access(kMosquitto, X_OK) != 0 || ::access("/usr/bin/mosquitto_passwd", X_OK) != 0) {
        GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps)";
    }
    // Where the broker still reads it once it has left root for its own user.
    tovrek::test::TempDir brokerDir("tovrek-broker");
    ::chmod(brokerDir.Path().c_str(), 0755);
    const std::string passwords = brokerDir.Path() + "/mosquitto.passwd";
    // The password tool adds to an existing file when it is not told to create one, so an empty
    // one is made first.
    WriteFileBytes(passwords, "");
    ChildProcess passwd = ChildProcess::StartProgram(
        {"/usr/bin/mosquitto_passwd", "-b", passwords, "cam", "Right-Pw-1"});
    ASSERT_EQ(passwd.Wait(), 0) << passwd.ReadAllOutput();
    ::chmod(passwords.c_str(), 0644);
    const int port = tovrek::test::FreeLoopbackPort();
    ChildProcess broker =
        StartBroker(port, "allow_anonymous false\npassword_file " + passwords + "\n");
    Comm({"mqtt.host=127.0.0.1", "mqtt.port=" + std::to_string(port), "mqtt.user=cam",
          "mqtt.password=Wrong-Pw", "retry.minSeconds=1", "retry.maxSeconds=1"});
    ChildProcess run = StartHost();
    Release("Shed", 0);
    Result status;
    ASSERT_TRUE(WaitUntil([&] {
        status = Host({"status"});
        return status.output.find("MQTT failing since") != std::string::npos;
    })) << status.output;
    EXPECT_NE(status.output.find("the broker at 127.0.0.1:" + std::to_string(port) +
                                 " refused the connection: not authorised (code 5)"),
              std::string::npos)
        << status.output;
    // A refused login is a failure to retry, not a reason to drop the message.
    EXPECT_EQ(PostBoxMessages(), 1u);

    // The right password, set while the host runs, is used from the next try.
    Comm({"mqtt.password=Right-Pw-1"});
    EXPECT_TRUE(WaitUntil([&] { return PostBoxMessages() == 0; })) << Host({"status"}).output;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// The host starts without upload settings and gets them while it runs, so the upload can work only
// if it reads them again. The status is checked first to show that no upload was set up at the
// start.
TEST_F(DeliveryTest, ARunningHostUploadsWithTheFtpSettingsOfALaterCommSet) {
    if (std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/install-deps)";
    }
    tovrek::test::TempDir serverRoot("tovrek-ftp");
    ChildProcess server = ChildProcess::StartProgram(
        {kPython, TOVREK_FTP_SERVER_SCRIPT, serverRoot.Path(), "camera", "s3cret", "0"});
    // The server prints its port as its first line. Reading it gives the port to store below and
    // shows that the server is up.
    std::string port;
    ASSERT_TRUE(server.ReadOutputLine(&port, 15000));
    ChildProcess run = StartHost();
    EXPECT_EQ(Host({"status"}).output.find("upload"), std::string::npos);

    Comm({"ftp.server=ftp://127.0.0.1", "ftp.port=" + port, "ftp.user=camera",
          "ftp.password=s3cret", "ftp.uploadEnabled=1"});
    // An alarm picture with its index files, as a camera writes it; the release wakes the host.
    alarm::AlarmPictures pictures;
    pictures.SetCameraNumber(0);
    pictures.SetCameraName("Door");
    pictures.PrepareDirectories(installRoot.c_str());
    // The same number goes to the index files and into the released message, so both point to the
    // picture written here.
    const int32_t number = pictures.PictureNumber();
    pictures.NextAlarmPicture();
    // A grey picture of 32 by 24 pixels at three bytes each, 2304 bytes in all; the size has to
    // fit the width and height given to WritePicture.
    std::vector<BYTE> frame(32 * 24 * 3, 90);
    ASSERT_TRUE(pictures.WritePicture(frame.data(), 32, 24));
    pictures.WriteIndexFiles(number);
    Release("Door", static_cast<uint32_t>(number));
    alarm::FtpSettings ftp;
    // On the server the picture lies below the first page directory, in the same Cam0/JPG folders
    // as in the installation.
    const std::string uploaded = serverRoot.Path() + "/" + ftp.record.pageDirectories[0] +
                                 "/Cam0/JPG/" +
                                 fs::path(pictures.PicturePath()).filename().string();
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(uploaded); })) << uploaded;
    Result status;
    EXPECT_TRUE(WaitUntil([&] {
        status = Host({"status"});
        return status.output.find("upload: 1 pictures and ") != std::string::npos;
    })) << status.output;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    server.Kill(SIGTERM);
    server.Wait(10000);
}

// The camera's name runs from the end of the date to the fixed words before the picture number, so
// it may hold blanks and commas, as "A, B" shows. The number needs its eight digits, so "12.jpg"
// is refused, while a further line after the first is allowed.
TEST(AlarmMessageText, ParsesTheCameraAndTheFirstPicture) {
    struct Case {
        const char *text;
        bool ok;
        const char *camera;
        uint32_t picture;
    };
    const Case cases[] = {
        {"KORVA Alarm 14:03:22 UTC June 05 2004 Door, first alarm picture = 00000012.jpg\r\n", true,
         "Door", 12},
        {"KORVA Alarm 14:03:22 UTC June 05 2004 Back door, first alarm picture = 00999999.jpg\r\n"
         "http://www.example.org/abc/index.html\r\n",
         true, "Back door", 999999},
        {"KORVA Alarm 14:03:22 UTC June 05 2004 A, B, first alarm picture = 00000001.jpg\r\n", true,
         "A, B", 1},
        {"KORVA Alarm 14:03:22 UTC June 05 2004 Door, first alarm picture = 12.jpg\r\n", false, "",
         0},
        {"Hello", false, "", 0},
    };
    for (const Case &test : cases) {
        std::string camera;
        uint32_t picture = 0;
        EXPECT_EQ(ParseAlarmMessage(test.text, &camera, &picture), test.ok) << test.text;
        // On a refusal only the return value counts; what is left in the two outputs is not
        // checked.
        if (test.ok) {
            EXPECT_EQ(camera, test.camera);
            EXPECT_EQ(picture, test.picture);
        }
    }
}

// Only this computer's addresses count as loopback: a name that merely begins like one is sent
// a password with TLS only. ".invalid" never resolves, so no case depends on the network.
TEST(LoopbackHost, AddressesAndNamesCountOnlyWhenEveryAddressIsThisComputers) {
    struct Case {
        const char *host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.45.6.7", true},
        {"::1", true},
        {"[::1]", true},
        {"::ffff:127.0.0.1", true},
        {"localhost", true},
        {"127.attacker.invalid", false},
        {"127.0.0.1.invalid", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::2", false},
        {"[::1", false},
        {"", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(IsLoopbackHost(test.host), test.loopback) << test.host;
    }
}

}  // namespace
}  // namespace tovrek::host::delivery
