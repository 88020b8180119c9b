// Home automation over MQTT: the commands' form, the host's phase and the discovery schema in
// process; then real hosts (`tovrek-host run`) against a real mosquitto on loopback: retained
// state and availability, arm and disarm with a code, a refused store, a kill -9, and three
// hosts on one broker.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarm/alarm_messages.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/delivery/home_topics.h"
#include "host/tovrek-host/delivery/postbox_queue.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/settings_store.h"
#include "tests/host/delivery/mqtt_support.h"
#include "tests/host/host_fixture.h"
#include "tests/support/jpeg_reading.h"
#include "tests/support/test_support.h"

namespace tovrek::host::delivery {

namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::Subscriber;
using tovrek::test::WriteFileBytes;

// The tests that run the schema checker skip themselves when this path is not executable.
constexpr char kPython[] = "/usr/bin/python3";

// Every message given through the schema checker; its answer ("ok N" or the faults).
std::string CheckDiscovery(const std::string &dir, const std::map<std::string, std::string> &all) {
    // The checker reads one message per line, topic and payload split by a tab. An empty payload
    // stands for a cleared retained message and is left out; a payload with a newline would break
    // into two lines, so it is left out as well.
    std::string lines;
    for (const auto &[topic, payload] : all) {
        if (!payload.empty() && payload.find('\n') == std::string::npos) {
            lines += topic + "\t" + payload + "\n";
        }
    }
    const std::string input = dir + "/retained.txt";
    WriteFileBytes(input, lines);
    // A shell is started rather than python itself because the input reaches the checker by
    // redirection of its standard input.
    ChildProcess checker = ChildProcess::StartProgram(
        {"/bin/sh", "-c", std::string(kPython) + " " + TOVREK_DISCOVERY_SCHEMA + " < " + input});
    std::string answer;
    std::string line;
    // The newline is put back after every line read, so a checker that prints one line gives for
    // example "ok 16\n". The tests compare that whole text, which means a further line of faults
    // makes them fail too.
    while (checker.ReadOutputLine(&line, 20000)) {
        answer += line + "\n";
    }
    checker.Wait();
    return answer;
}

// An IPv4 address of this computer that is not loopback; "" when it has none.
std::string OtherAddress() {
    // Failure to list the interfaces and a list without a fitting address both come back as "",
    // and the caller skips its test on that.
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::string();
    }
    std::string found;
    // The loop ends at the first address found, so with several network cards the order of the
    // system's list decides.
    for (ifaddrs *entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read. The cast further down is right for AF_INET entries and no others.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) {
            found = text;
        }
    }
    ::freeifaddrs(list);
    // The text was copied out of the list's memory before the list was freed.
    return found;
}

// Runs a table of payloads through ParseHomeCommand, then tries the length limit and the
// comparison of codes on their own.
TEST(HomeCommands, AreTakenOnlyInTheirExactForms) {
    struct Case {
        const char *payload;
        const char *request;  // "" when refused
        const char *code;
    };
    // Both ARM forms give the request "arm". In JSON, spaces, the order of keys and escapes are
    // free: the code written a\"b arrives as a"b. Refused are another case, a trailing space, an
    // unknown action, a key given twice, an unknown key, a code that is a number, text after the
    // object, an object left open, and a raw control character inside a string.
    const Case cases[] = {
        {"ARM_AWAY", "arm", ""},
        {"ARM_HOME", "arm", ""},
        {"DISARM", "disarm", ""},
        {R"({"action":"DISARM","code":"12 34"})", "disarm", "12 34"},
        {R"( { "code" : "a\"b" , "action" : "ARM_AWAY" } )", "arm", "a\"b"},
        {R"({"action":"ARM_AWAY"})", "arm", ""},
        {"arm_away", "", ""},
        {"ARM_AWAY ", "", ""},
        {"ARM_NIGHT", "", ""},
        {"", "", ""},
        {R"({"action":"DISARM","code":"1","code":"2"})", "", ""},
        {R"({"action":"DISARM","extra":"x"})", "", ""},
        {R"({"action":"DISARM","code":1234})", "", ""},
        {R"({"action":"DISARM"} trailing)", "", ""},
        {R"({"action":"DISARM")", "", ""},
        {"{\"action\":\"DISARM\",\"code\":\"\x01\"}", "", ""},
    };
    for (const Case &test : cases) {
        // Made anew for every case, so that a code or an error text left by the case before cannot
        // make this one pass.
        delivery::HomeCommand command;
        std::string error;
        const bool taken = delivery::ParseHomeCommand(test.payload, &command, &error);
        // An empty request in the table marks a payload that must be refused.
        EXPECT_EQ(taken, test.request[0] != '\0') << test.payload << ": " << error;
        if (taken) {
            EXPECT_EQ(command.request, test.request) << test.payload;
            EXPECT_EQ(command.code, test.code) << test.payload;
        } else {
            // A refusal must say why: the host sends the reason back in its set/result message,
            // which the tests below read.
            EXPECT_FALSE(error.empty()) << test.payload;
        }
    }
    delivery::HomeCommand command;
    std::string error;
    // The code has 300 characters and the payload around it 29 more, so both lie above the 256
    // bytes named in the error.
    EXPECT_FALSE(delivery::ParseHomeCommand(
        R"({"action":"DISARM","code":")" + std::string(300, '1') + "\"}", &command, &error));
    EXPECT_NE(error.find("longer than 256 bytes"), std::string::npos);

    EXPECT_TRUE(delivery::SameCode("1234", "1234"));
    // Wrong in turn: nothing, a beginning of the code, the code with one digit more, another last
    // digit, and the code followed by a zero byte. The last is a string of 5 bytes that a
    // comparison stopping at the first zero would take for equal.
    for (const std::string &wrong : {std::string(), std::string("123"), std::string("12345"),
                                     std::string("1235"), std::string("1234\0", 5)}) {
        EXPECT_FALSE(delivery::SameCode(wrong, "1234")) << wrong;
    }
}

// Without TLS a command link is accepted for the loopback names and addresses listed here; the
// same broker.lan that is refused plain is accepted with TLS on.
TEST(HomeCommands, AreRefusedOnALinkWithoutTlsToAnotherComputer) {
    struct Case {
        const char *host;
        int32_t tls;
        bool refused;
    };
    for (const Case &test :
         {Case{"broker.lan", 0, true}, Case{"192.168.1.5", 0, true}, Case{"broker.lan", 1, false},
          Case{"127.0.0.1", 0, false}, Case{"localhost", 0, false}, Case{"::1", 0, false}}) {
        // Starts from the defaults, so the host and the TLS switch are the two things that differ
        // between cases.
        delivery::DeliveryRecord record = delivery::DefaultDeliveryRecord();
        std::snprintf(record.mqttHost, sizeof record.mqttHost, "%s", test.host);
        record.mqttTls = test.tls;
        // MqttCommandLinkProblem answers with a text; an empty one means that commands may be
        // taken.
        EXPECT_EQ(!delivery::MqttCommandLinkProblem(record).empty(), test.refused)
            << test.host << " tls " << test.tls;
    }
}

// Checks how one phase is made out of the stored mode, the detection switch and the phases of the
// cameras.
TEST(HomeState, TheHostsPhaseComesFromTheStoredModeAndItsCameras) {
    struct Case {
        int32_t mode;
        bool detecting;
        std::vector<std::string> phases;
        const char *expected;
    };
    // The stored mode and detection come first: disarmed hides a camera in ALARM, and without
    // detection an armed mode still reads as disarmed. After that the strongest camera phase wins
    // wherever it stands in the list: alarm over enter, enter over leave, leave over armed. With
    // no cameras an armed host is simply armed. kModeForceAlarm gives alarm while its camera is
    // merely armed, and kModeRestart follows the cameras as the armed mode does.
    const Case cases[] = {
        {system::kModeDisarmed, true, {"ALARM"}, "disarmed"},
        {system::kModeArmed, false, {"armed"}, "disarmed"},
        {system::kModeArmed, true, {}, "armed"},
        {system::kModeArmed, true, {"armed", "leave time"}, "leave"},
        {system::kModeArmed, true, {"leave time", "enter time"}, "enter"},
        {system::kModeArmed, true, {"enter time", "ALARM", "leave time"}, "alarm"},
        {system::kModeForceAlarm, true, {"armed"}, "alarm"},
        {system::kModeRestart, true, {"leave time"}, "leave"},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(delivery::SystemPhase(test.mode, test.detecting, test.phases), test.expected)
            << test.mode << " " << test.detecting << " " << test.phases.size();
    }
}

// Builds the retained messages of two hosts in process, has the checker pass them, then damages a
// set to see that the checker notices.
TEST(HomeDiscovery, MessagesHoldToTheHubsSchemaWithAndWithoutACode) {
    if (::access(kPython, X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    tovrek::test::TempDir dir;
    delivery::HomeState state;
    state.system = "armed";
    // The second camera has an id that does not follow on the first, and a name with a two-byte
    // UTF-8 letter and quotes, so that JSON escaping is tried. Its literal is split because a hex
    // escape takes in every hex digit after it: unsplit, the c of "che" would become part of \xBC.
    state.cameras = {{0, "Porch", "armed", "", 10},
                     {7,
                      "K\xC3\xBC"
                      "che \"1\"",
                      "off", "no frames", 0}};
    for (bool code : {false, true}) {
        delivery::HomeOptions options{"home/cams",     "pc-1a2b3c", "homeassistant",
                                      "homeassistant", true,        code};
        const auto messages = delivery::RetainedMessages(options, state);
        // Two hosts side by side: nothing of one may stand for the other's.
        delivery::HomeOptions other = options;
        // The host id is the one difference, so it alone has to keep the topics of the two hosts
        // apart.
        other.hostId = "pc-ffffff";
        auto both = messages;
        for (const auto &message : delivery::RetainedMessages(other, state)) {
            // A map insert reports false for a key already there, so a topic that both hosts use
            // fails here and is named in the output.
            ASSERT_TRUE(both.insert(message).second) << message.first;
        }
        // The number grows with hosts and cameras: two hosts with two cameras give 16, so 8 for a
        // host. Further down, one host with one camera gives 5.
        EXPECT_EQ(CheckDiscovery(dir.Path(), both), "ok 16\n") << code;
        // at() throws if the panel's topic is missing, so a renamed topic fails the test instead
        // of comparing an empty text.
        const std::string panel =
            messages.at("homeassistant/alarm_control_panel/tovrek_pc-1a2b3c/panel/config");
        // The panel asks the hub's user for a code exactly when the host has one set.
        EXPECT_EQ(panel.find("\"code\":\"REMOTE_CODE\"") != std::string::npos, code) << panel;
    }
    // A checker that passes anything proves nothing: a fault of each kind is found.
    delivery::HomeOptions options{"home/cams",     "pc-1a2b3c", "homeassistant",
                                  "homeassistant", true,        true};
    auto messages = delivery::RetainedMessages(options, state);
    // Two changes bring out the four faults looked for: camera 7 loses its state message while
    // other messages still belong to that camera, and the queue sensor's config is cut down to a
    // bare name.
    messages.erase("home/cams/pc-1a2b3c/camera/7/state");
    messages["homeassistant/sensor/tovrek_pc-1a2b3c/queue/config"] = R"({"name":"x"})";
    const std::string faults = CheckDiscovery(dir.Path(), messages);
    // Each fault is searched for by itself, so the order of the checker's lines does not matter.
    for (const char *fault : {"required key state_topic missing", "needs unique_id and device",
                              "camera/7/state holds nothing", "is no camera's snapshot"}) {
        EXPECT_NE(faults.find(fault), std::string::npos) << fault << "\n" << faults;
    }
}

// What a host clears on the broker is found by these: another host's messages never match.
TEST(HomeDiscovery, OnlyThisHostsMessagesAreTakenForItsOwn) {
    const delivery::HomeOptions options{"home", "pc-1", "", "ha", false, false};
    struct Case {
        const char *topic;
        int32_t camera;  // DiscoveryCameraOf with discovery on under "ha"
        bool own;        // IsOwnDiscoveryTopic
    };
    // A topic is the host's own if prefix, device part and the closing "config" all match as whole
    // levels. So pc-1 matches neither pc-10 nor pc, and an extra level in between is foreign. The
    // panel and camera_x are the host's own yet give -1, as they hold no camera number.
    const Case cases[] = {
        {"ha/camera/tovrek_pc-1/camera_12/config", 12, true},
        {"ha/binary_sensor/tovrek_pc-1/camera_3_motion/config", 3, true},
        {"ha/alarm_control_panel/tovrek_pc-1/panel/config", -1, true},
        {"ha/camera/tovrek_pc-10/camera_1/config", -1, false},
        {"ha/camera/tovrek_pc/camera_1/config", -1, false},
        {"ha/camera/tovrek_pc-1/camera_1/state", -1, false},
        {"other/camera/tovrek_pc-1/camera_1/config", -1, false},
        {"ha/camera/x/tovrek_pc-1/camera_1/config", -1, false},
        {"ha/camera/tovrek_pc-1/camera_x/config", -1, true},
    };
    // DiscoveryCameraOf is asked with this copy and IsOwnDiscoveryTopic with the options above, so
    // the second must recognise topics under "ha" without discoveryPrefix being set to it.
    delivery::HomeOptions on = options;
    on.discoveryPrefix = "ha";
    for (const Case &test : cases) {
        EXPECT_EQ(delivery::DiscoveryCameraOf(on, test.topic), test.camera) << test.topic;
        EXPECT_EQ(delivery::IsOwnDiscoveryTopic(options, test.topic), test.own) << test.topic;
    }
    const delivery::HomeTopics topics("home", "pc-1");
    // The state topics follow the same rule: -1 for another host, for an empty camera number, and
    // for a level too many.
    EXPECT_EQ(topics.CameraOf("home/pc-1/camera/4/state", "state"), 4);
    EXPECT_EQ(topics.CameraOf("home/pc-10/camera/4/state", "state"), -1);
    EXPECT_EQ(topics.CameraOf("home/pc-1/camera//state", "state"), -1);
    EXPECT_EQ(topics.CameraOf("home/pc-1/camera/4/x/state", "state"), -1);
}

// One host in a private platform and install root of its own.
struct HostPlace {
    // Held by pointer, so a HostPlace can be moved into a vector while the directory object itself
    // stays where it is. The two strings are paths inside that directory.
    std::unique_ptr<tovrek::test::TempDir> dir;
    std::string platformDir;
    std::string installRoot;
};

// Base of the tests that run real processes. A test starts the broker, installs a host against the
// port chosen in SetUp, runs it, and then watches it through a Subscriber. Host, Comm, HostId and
// Run work on the platform that TOVREK_PLATFORM_DIR names at that moment, so with several hosts
// the order of Use and these calls matters.
class HomeAutomationTest : public tovrek::test::HostFixture {
protected:
    // A skip here keeps the test body from running, so the bodies need not ask again for the
    // broker or python.
    void SetUp() override {
        HostFixture::SetUp();
        if (::access(tovrek::test::kMosquitto, X_OK) != 0 ||
            ::access("/usr/bin/mosquitto_passwd", X_OK) != 0 || ::access(kPython, X_OK) != 0) {
            GTEST_SKIP() << "mosquitto or python3 is not installed (scripts/install-deps)";
        }
        // Picked once, because broker, host settings and subscribers have to agree on it.
        port = tovrek::test::FreeLoopbackPort();
    }
    // A test may have left the variable on a HostPlace that ended with its body, so it is set back
    // before the base class cleans up.
    void TearDown() override {
        ::setenv("TOVREK_PLATFORM_DIR", platformDir.c_str(), 1);
        HostFixture::TearDown();
    }

    // The broker with a password file: only the hosts' user and the hub's may connect.
    ChildProcess StartBroker() {
        // Where the broker still reads it once it has left root for its own user.
        brokerDir = std::make_unique<tovrek::test::TempDir>("tovrek-broker");
        ::chmod(brokerDir->Path().c_str(), 0755);
        const std::string passwords = brokerDir->Path() + "/mosquitto.passwd";
        // mosquitto_passwd without its -c option adds to a file that exists already, hence the
        // empty file first.
        WriteFileBytes(passwords, "");
        // The users are added one after the other, with a Wait in between, because each run
        // rewrites the same file.
        for (const auto &[user, password] : {std::pair{"cam", "Cam-Pw-1"}, {"hub", "Hub-Pw-2"}}) {
            ChildProcess passwd = ChildProcess::StartProgram(
                {"/usr/bin/mosquitto_passwd", "-b", passwords, user, password});
            EXPECT_EQ(passwd.Wait(), 0);
        }
        ::chmod(passwords.c_str(), 0644);
        // With anonymous access off, a host or subscriber that gives a wrong name or password
        // cannot connect, so these tests cover the login as well.
        return tovrek::test::StartMosquitto(
            platformDir, port, "allow_anonymous false\npassword_file " + passwords + "\n");
    }

    // Installs a host with a synthetic camera in the current platform and sets its MQTT.
    void InstallHost(const std::string &root, const std::vector<std::string> &extra) {
        // A failed ASSERT returns from this method but not from the test that called it. A caller
        // that must not go on has to ask HasFatalFailure, as the test with three hosts does.
        ASSERT_EQ(Host({"install", "--root", root}).code, 0);
        Comm({"web.port=0"});
        ASSERT_EQ(Host({"synthetic", "add", "--name", "Test Porch", "--scene", "still"}).code, 0);
        // The leave time of 30 keeps a camera that has just been armed in that phase long enough
        // for the tests to see the state "leave".
        ASSERT_EQ(
            Host({"cameras", "add", "--device", "Test Porch", "--name", "Porch", "leaveTime=30"})
                .code,
            0);
        std::vector<std::string> settings = {"mqtt.host=127.0.0.1",
                                             "mqtt.port=" + std::to_string(port), "mqtt.user=cam",
                                             "mqtt.password=Cam-Pw-1", "mqtt.topicPrefix=home"};
        // What a test adds goes into the same Comm call as the broker's address and login, so the
        // host is not left with half of its settings.
        settings.insert(settings.end(), extra.begin(), extra.end());
        Comm(settings);
    }

    // As `comm show` tells the user.
    std::string HostId() {
        // Takes the rest of the line after the field. With "mqtt.hostId = pc-1a2b3c" at the start
        // of the output, at is 0, the field is 14 long and the newline stands at 23, which leaves
        // 9 characters. Without a newline the length becomes huge and substr stops at the end of
        // the text. A missing field gives "".
        const std::string shown = Host({"comm", "show"}).output;
        const std::string field = "mqtt.hostId = ";
        const size_t at = shown.find(field);
        return at == std::string::npos
                   ? std::string()
                   : shown.substr(at + field.size(), shown.find('\n', at) - at - field.size());
    }

    // A private platform for one more host; the current platform until another Use.
    HostPlace NewPlace() {
        // The install root lies inside the place's platform directory, so both share one temporary
        // directory. The caller has to keep the returned place for as long as its host is in use.
        HostPlace place;
        place.dir = std::make_unique<tovrek::test::TempDir>("tovrek-home");
        place.platformDir = place.dir->Path();
        place.installRoot = place.platformDir + "/install";
        fs::create_directories(place.installRoot);
        Use(place);
        return place;
    }
    // Changes the environment of the test process, which programs started later inherit. A host
    // that already runs keeps what it was started with.
    void Use(const HostPlace &place) {
        ::setenv("TOVREK_PLATFORM_DIR", place.platformDir.c_str(), 1);
    }

    ChildProcess Run(const std::vector<std::string> &flags = {}) {
        std::string seen;
        ChildProcess run = StartRunningHost(flags, &seen);
        return run;
    }

    int port = 0;
    // A member and not a local of StartBroker, because the password file and the certificates in
    // it must outlast the call that made them.
    std::unique_ptr<tovrek::test::TempDir> brokerDir;
};

// What the hub does: reads the retained messages, arms and disarms with the code, and sees a
// host killed and started again.
TEST_F(HomeAutomationTest, TheHubSeesTheHostArmsAndDisarmsItWithTheCodeAndSeesItDieAndReturn) {
    ChildProcess broker = StartBroker();
    InstallHost(installRoot, {"mqtt.commands=1", "mqtt.code=4711", "mqtt.discovery=1"});
    system::SettingsStore store;
    // A known stored mode to begin with, so that the check after the refused commands shows that
    // they wrote nothing.
    ASSERT_TRUE(host::StoreSystemMode(store, system::kModeDisarmed));
    const std::string id = HostId();
    const std::string base = "home/" + id;
    // Six characters must follow the last dash: in "pc-1a2b3c" the dash is at 2, and 2 + 7 is the
    // size of 9.
    ASSERT_EQ(id.size(), id.rfind('-') + 7) << id;

    ChildProcess run = Run({"--no-detect"});
    // Subscribes to every topic, and with the hub's own login. It may connect after the host's
    // first messages and still get them, since the broker hands over retained ones.
    Subscriber hub(port, "#", "hub", "Hub-Pw-2");
    ASSERT_TRUE(hub.WaitForLatest(base + "/availability", "online"));
    ASSERT_TRUE(hub.WaitForLatest(base + "/state", "disarmed"));
    ASSERT_TRUE(hub.WaitForLatest(base + "/queue", "0"));
    const std::string panelTopic =
        "homeassistant/alarm_control_panel/tovrek_" + HostId() + "/panel/config";
    ASSERT_FALSE(hub.WaitFor(panelTopic, 1).empty());
    EXPECT_TRUE(
        tovrek::test::Eventually([&] { return hub.Latest().count(base + "/camera/0/state") != 0; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(20)));
    EXPECT_EQ(CheckDiscovery(platformDir, hub.Latest()), "ok 5\n");
    EXPECT_NE(hub.Latest()[panelTopic].find("\"code_arm_required\":true"), std::string::npos);

    // Refused: no code, a wrong code, a malformed command; each answered and logged, the
    // code given never.
    const std::string errorLog = installRoot + "/Data/Error.log";
    // The answers carry no number of their own and are read by position below, so the order of
    // these three messages matters.
    hub.Publish(base + "/set", "ARM_AWAY");
    hub.Publish(base + "/set", R"({"action":"ARM_AWAY","code":"4712"})");
    hub.Publish(base + "/set", "SELF_DESTRUCT");
    const auto refused = hub.WaitFor(base + "/set/result", 3);
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].payload,
              R"({"action":"ARM_AWAY","result":"refused","reason":"a code is required"})");
    EXPECT_EQ(refused[1].payload,
              R"({"action":"ARM_AWAY","result":"refused","reason":"wrong code"})");
    EXPECT_NE(refused[2].payload.find("\"reason\":\"unknown action"), std::string::npos);
    // Read as soon as the third answer is in, so the host must have written the wrong code's
    // refusal to its log by then.
    const std::string errors = ReadFileBytes(errorLog);
    EXPECT_NE(errors.find("Home automation: command ARM_AWAY refused: wrong code"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("4712"), std::string::npos);
    // A store opened anew reads what is stored now, which matters because the host that could have
    // changed it is another process.
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), system::kModeDisarmed);

    // With the code: armed, with the history line naming MQTT, the client and the broker.
    hub.Publish(base + "/set", R"({"action":"ARM_AWAY","code":"4711"})");
    // WaitFor counts from the beginning of the subscription: the three refusals are among the
    // four, and the new answer is at index 3.
    const auto armed = hub.WaitFor(base + "/set/result", 4);
    ASSERT_EQ(armed.size(), 4u);
    // Compared as a beginning, since the reply may go on after "(mode 3)".
    EXPECT_EQ(armed[3].payload.rfind(
                  R"({"action":"ARM_AWAY","result":"accepted","reply":"armed (mode 3))", 0),
              0u)
        << armed[3].payload;
    // The phase is leave and not armed because the camera's leave time has just begun.
    EXPECT_TRUE(hub.WaitForLatest(base + "/state", "leave"));
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), system::kModeArmed);
    const std::string history = ReadFileBytes(installRoot + "/Data/History.log");
    EXPECT_NE(history.find("Host: armed (mode 3) by " + host::UserText(::geteuid()) +
                           " through MQTT (client id \"tovrek-" + HostId() +
                           "-home\" at broker 127.0.0.1:" + std::to_string(port) + ", host id " +
                           HostId() + ", ARM_AWAY)"),
              std::string::npos)
        << history;

    // Killed: the broker says offline for it; the retained state stays as it was.
    run.Kill(SIGKILL);
    run.Wait();
    // SIGKILL leaves the host no moment to publish anything, so this message has to be the last
    // will that the broker keeps for it.
    EXPECT_TRUE(hub.WaitForLatest(base + "/availability", "offline"));
    // The camera is removed while the host is down: its entities go when the host is back.
    const Result deleted = Host({"cameras", "delete", "0"});
    ASSERT_EQ(deleted.code, 0) << deleted.output;
    // The accepted command left the armed mode in the store; it is set back so that the next run
    // starts from disarmed.
    ASSERT_TRUE(host::StoreSystemMode(store, system::kModeDisarmed));
    ChildProcess again = Run({"--no-detect"});
    // Two views from here on. This one gets what the broker still retains, and the first
    // subscriber, connected all along, sees the empty payloads by which retained messages are
    // cleared.
    Subscriber late(port, "#", "hub", "Hub-Pw-2");
    EXPECT_TRUE(late.WaitForLatest(base + "/availability", "online"));
    EXPECT_TRUE(late.WaitForLatest(base + "/state", "disarmed"));
    EXPECT_TRUE(
        hub.WaitForLatest("homeassistant/camera/tovrek_" + HostId() + "/camera_0/config", ""));
    EXPECT_TRUE(hub.WaitForLatest(base + "/camera/0/state", ""));
    EXPECT_TRUE(tovrek::test::Eventually(
        [&] {
            // Both outcomes are right: a message cleared before this subscriber came is absent,
            // one cleared afterwards arrives empty. The panel's config has to be there in either
            // case.
            const auto latest = late.Latest();
            const auto motion = latest.find("homeassistant/binary_sensor/tovrek_" + HostId() +
                                            "/camera_0_motion/config");
            return latest.count(panelTopic) != 0 &&
                   (motion == latest.end() || motion->second.empty());
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50)));
    again.Kill(SIGTERM);
    // An orderly end must give exit code 0, and the hub must see offline after it just as after
    // the kill.
    EXPECT_EQ(again.Wait(), 0);
    EXPECT_TRUE(hub.WaitForLatest(base + "/availability", "offline"));

    // Discovery switched off: the hub forgets the device.
    Comm({"mqtt.discovery=0"});
    // The config messages of the run before are still retained at the broker. This start, with
    // discovery off, has to clear them.
    ChildProcess third = Run({"--no-detect"});
    EXPECT_TRUE(hub.WaitForLatest(panelTopic, ""));
    EXPECT_TRUE(hub.WaitForLatest("homeassistant/sensor/tovrek_" + HostId() + "/queue/config", ""));
    // The plain topics do not depend on discovery and go on.
    EXPECT_TRUE(hub.WaitForLatest(base + "/state", "disarmed"));
    third.Kill(SIGTERM);
    EXPECT_EQ(third.Wait(), 0);
}

// Killed in an alarm with a message released but not yet sent: after the restart the hub sees
// the host's state of now, and the message arrives once.
TEST_F(HomeAutomationTest, AHostKilledInAnAlarmShowsTheTruthAfterItsRestartAndDeliversOnce) {
    ChildProcess broker = StartBroker();
    InstallHost(installRoot, {"mqtt.discovery=1"});
    const std::string base = "home/" + HostId();
    // Started with detection this time, so the host arms by itself and its camera begins in the
    // leave time.
    ChildProcess run = Run();
    Subscriber hub(port, "#", "hub", "Hub-Pw-2");
    ASSERT_TRUE(hub.WaitForLatest(base + "/state", "leave"));
    ASSERT_EQ(Host({"mode", "4"}).code, 0);
    ASSERT_TRUE(hub.WaitForLatest(base + "/state", "alarm"));
    // The host's own state can change before the camera's message is out, so the camera is waited
    // for separately. The text is compared as a beginning, as more fields follow the phase.
    EXPECT_TRUE(tovrek::test::Eventually(
        [&] {
            return hub.Latest()[base + "/camera/0/state"].rfind("{\"phase\":\"alarm\"", 0) == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    run.Kill(SIGKILL);
    run.Wait();
    // Seen before the restart, so that the "online" awaited later must come from the new run.
    ASSERT_TRUE(hub.WaitForLatest(base + "/availability", "offline"));

    // The message the camera server released as the host died, by the system's own path.
    const std::string pending = installRoot + "/pending/";
    fs::create_directories(pending);
    system::SettingsStore store;
    // Replaces the mode that raised the alarm, so the restarted host has an armed mode to begin
    // from.
    ASSERT_TRUE(host::StoreSystemMode(store, system::kModeArmed));
    ASSERT_TRUE(alarm::WriteAlarmMessage(installRoot, pending,
                                         "Porch, first alarm picture = 00000001.jpg"));
    alarm::DispatchMessages(installRoot, pending, store);
    // Exactly one message must be waiting. Were the box empty already, the later wait for an empty
    // box would prove nothing.
    ASSERT_EQ(delivery::ListPostBox(installRoot).size(), 1u);

    ChildProcess again = Run();
    EXPECT_TRUE(hub.WaitForLatest(base + "/availability", "online"));
    // Started again it arms: the leave time, not the alarm of before.
    EXPECT_TRUE(hub.WaitForLatest(base + "/state", "leave"));
    // An empty box tells that the host is done with the message, so the counting comes after it.
    EXPECT_TRUE(tovrek::test::Eventually([&] { return delivery::ListPostBox(installRoot).empty(); },
                                         std::chrono::seconds(20), std::chrono::milliseconds(50)));
    size_t messages = 0;
    // Counts over everything received and not over Latest, which holds one payload per topic and
    // would hide a second delivery. Other kinds of event share this topic, so the payload is
    // looked at too.
    for (const auto &event : hub.Snapshot()) {
        messages += event.topic == base + "/camera/0/event" &&
                            event.payload.find("\"event\":\"message\"") != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(messages, 1u);
    again.Kill(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

// A file size limit on the running host fails its settings store's writes, as a full disk
// would.
TEST_F(HomeAutomationTest, ACommandTheStoreRefusesIsAnsweredAndTheStateClaimsNothing) {
    ChildProcess broker = StartBroker();
    InstallHost(installRoot, {"mqtt.commands=1"});
    // No code is set in this test, so the bare ARM_AWAY below gets past the code check and as far
    // as the store.
    system::SettingsStore store;
    ASSERT_TRUE(host::StoreSystemMode(store, system::kModeDisarmed));
    const std::string base = "home/" + HostId();
    ChildProcess run = Run({"--no-detect"});
    Subscriber hub(port, "#", "hub", "Hub-Pw-2");
    ASSERT_TRUE(hub.WaitForLatest(base + "/state", "disarmed"));
    // The present limits are read first so that the hard limit can be handed back unchanged; the
    // soft one alone goes down to 4096 bytes. This is done once the host is up, so its start is
    // not disturbed.
    rlimit current{};
    ASSERT_EQ(::prlimit(run.Pid(), RLIMIT_FSIZE, nullptr, &current), 0);
    const rlimit wanted{4096, current.rlim_max};
    // A write beyond the limit fails with EFBIG and also raises SIGXFSZ, which ends a process that
    // neither ignores nor handles it. The exit code 0 at the end shows that the host lives through
    // this.
    ASSERT_EQ(::prlimit(run.Pid(), RLIMIT_FSIZE, &wanted, nullptr), 0);

    hub.Publish(base + "/set", "ARM_AWAY");
    const auto results = hub.WaitFor(base + "/set/result", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(
        results[0].payload.rfind(
            R"({"action":"ARM_AWAY","result":"refused","reason":"system mode 3 was not stored in the settings store)",
            0),
        0u)
        << results[0].payload;
    // Refreshes go on meanwhile; the state stays what the camera server reads.
    EXPECT_FALSE(
        tovrek::test::Eventually([&] { return hub.Latest()[base + "/state"] != "disarmed"; },
                                 std::chrono::seconds(2), std::chrono::milliseconds(50)));
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), system::kModeDisarmed);
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// Several PCs of one home on one broker: each appears once, a command reaches only its host,
// and a host killed flips only its own availability.
TEST_F(HomeAutomationTest, ThreeHostsOnOneBrokerKeepToThemselves) {
    ChildProcess broker = StartBroker();
    // Locals are destroyed in reverse order, so the processes in runs go before the places they
    // work in, and the broker goes last.
    std::vector<HostPlace> places;
    std::vector<std::string> ids;
    std::vector<ChildProcess> runs;
    // Started without detection, each host is disarmed whatever mode it stored.
    for (int i = 0; i < 3; ++i) {
        places.push_back(NewPlace());
        // The hosts share topic prefix and broker login, which leaves the host id to tell them
        // apart.
        InstallHost(places.back().installRoot, {"mqtt.commands=1", "mqtt.discovery=1"});
        ASSERT_FALSE(HasFatalFailure());
        // HostId asks the platform in use, so it has to be called before the next round moves on
        // to a new place.
        ids.push_back(HostId());
        runs.push_back(Run({"--no-detect", "--no-preview"}));
    }
    ASSERT_NE(ids[0], ids[1]);
    ASSERT_NE(ids[1], ids[2]);
    ASSERT_NE(ids[0], ids[2]);
    Subscriber hub(port, "#", "hub", "Hub-Pw-2");
    for (const std::string &id : ids) {
        ASSERT_TRUE(hub.WaitForLatest("home/" + id + "/availability", "online")) << id;
        ASSERT_TRUE(hub.WaitForLatest("home/" + id + "/state", "disarmed")) << id;
    }
    EXPECT_TRUE(tovrek::test::Eventually(
        [&] { return CheckDiscovery(platformDir, hub.Latest()) == "ok 15\n"; },
        std::chrono::seconds(10), std::chrono::milliseconds(200)))
        << CheckDiscovery(platformDir, hub.Latest());
    // Each host once: one panel each, under its own device.
    size_t panels = 0;
    for (const auto &[topic, payload] : hub.Latest()) {
        panels += topic.find("/panel/config") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(panels, 3u);

    hub.Publish("home/" + ids[1] + "/set", "ARM_HOME");
    // Once this is seen the command has been carried out, so the loop below can read files and
    // states without waiting.
    EXPECT_TRUE(hub.WaitForLatest("home/" + ids[1] + "/state", "leave"));
    // Only host 1 armed and wrote why.
    for (size_t i = 0; i < 3; ++i) {
        const std::string history = ReadFileBytes(places[i].installRoot + "/Data/History.log");
        // The text must be in the history of host 1 and missing from the other two, so a command
        // that reached a wrong host fails as well.
        EXPECT_EQ(history.find("through MQTT") != std::string::npos, i == 1) << i << history;
        EXPECT_EQ(hub.Latest()["home/" + ids[i] + "/state"], i == 1 ? "leave" : "disarmed") << i;
    }
    runs[2].Kill(SIGKILL);
    runs[2].Wait();
    EXPECT_TRUE(hub.WaitForLatest("home/" + ids[2] + "/availability", "offline"));
    // Asked right after the third host's will arrived: the will of one host must leave the
    // availability of the others alone.
    EXPECT_EQ(hub.Latest()["home/" + ids[0] + "/availability"], "online");
    EXPECT_EQ(hub.Latest()["home/" + ids[1] + "/availability"], "online");
    for (int i : {0, 1}) {
        runs[static_cast<size_t>(i)].Kill(SIGTERM);
        EXPECT_EQ(runs[static_cast<size_t>(i)].Wait(), 0);
    }
}

// Snapshots every N seconds from the live picture, switched on with the host running: the link
// follows the `comm set` at once, pictures the streaming camera once per period as a retained
// JPEG, and a camera that shares no frames (switched off here) gets none and holds up nobody.
TEST_F(HomeAutomationTest, PeriodicSnapshotsComeFromTheLivePictureOncePerPeriod) {
    ChildProcess broker = StartBroker();
    InstallHost(installRoot, {"mqtt.discovery=1"});
    ASSERT_EQ(Host({"synthetic", "add", "--name", "Test Yard", "--scene", "still"}).code, 0);
    // Becomes camera 1, after Porch as camera 0. Being disabled, it has a state message but no
    // picture to share.
    ASSERT_EQ(Host({"cameras", "add", "--device", "Test Yard", "--name", "Yard", "enabled=0"}).code,
              0);
    const std::string base = "home/" + HostId();
    const std::string snapshot = base + "/camera/0/snapshot";
    ChildProcess run = Run();
    Subscriber hub(port, "#", "hub", "Hub-Pw-2");
    ASSERT_TRUE(hub.WaitForLatest(base + "/availability", "online"));
    ASSERT_TRUE(tovrek::test::Eventually(
        [&] {
            // Waits until the host has reported on the disabled camera, so that a missing snapshot
            // later on is not merely a late one.
            return hub.Latest()[base + "/camera/1/state"].find(R"("problem":"disabled")") !=
                   std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    // Off by default: nothing but alarms would picture it.
    EXPECT_TRUE(hub.WaitFor(snapshot, 1, 1).empty());

    // Changed from a separate command while the host runs; no restart follows in this test.
    const Result set = Host({"comm", "set", "mqtt.snapshotSeconds=5"});
    ASSERT_EQ(set.code, 0) << set.output;
    EXPECT_NE(set.output.find("its home-automation link at once"), std::string::npos) << set.output;
    // Well within the link's periodic read of the settings (30 s): the wake reached it.
    const auto first = hub.WaitFor(snapshot, 1, 5);
    ASSERT_EQ(first.size(), 1u);
    // The count takes in the first picture, so this waits for one more, with 10 seconds for a
    // period of 5.
    const auto pictures = hub.WaitFor(snapshot, 2, 10);
    ASSERT_EQ(pictures.size(), 2u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        tovrek::test::DecodedJpeg picture;
        ASSERT_TRUE(tovrek::test::DecodeJpeg(pictures[i].payload, &picture)) << i;
        // Decoding without a warning shows that the JPEG arrived whole.
        EXPECT_EQ(picture.warnings, 0) << i;
        EXPECT_GT(picture.width, 0);
        EXPECT_GT(picture.height, 0);
        if (i > 0) {
            // Replaced within the period, never more often.
            const auto gap = pictures[i].at - pictures[i - 1].at;
            // The period is 5000 ms. Times are taken on arrival, so 200 ms less is allowed, and
            // 1500 ms more for making and sending the picture.
            EXPECT_GE(gap, std::chrono::milliseconds(4800)) << i;
            EXPECT_LE(gap, std::chrono::milliseconds(6500)) << i;
        }
    }
    // Retained: a hub that comes later gets the picture at once.
    Subscriber late(port, snapshot.c_str(), "hub", "Hub-Pw-2");
    const auto kept = late.WaitFor(snapshot, 1, 5);
    ASSERT_EQ(kept.size(), 1u);
    // The broker sets this mark on a message it hands out because of a new subscription, so the
    // picture came from its store and was not just published.
    EXPECT_TRUE(kept[0].retained);
    tovrek::test::DecodedJpeg picture;
    EXPECT_TRUE(tovrek::test::DecodeJpeg(kept[0].payload, &picture));
    // This subscriber was there from the start of the run, so a snapshot of the disabled camera
    // would have been recorded.
    EXPECT_EQ(hub.Latest().count(base + "/camera/1/snapshot"), 0u);

    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// A broker on another address than loopback, plain and with TLS from a test CA: commands are
// refused on the plain link and taken on the TLS one.
TEST_F(HomeAutomationTest, CommandsNeedTlsToABrokerOffThisComputer) {
    // The test needs an address that counts as another computer for the host although the broker
    // runs here, hence one that is not loopback.
    const std::string address = OtherAddress();
    if (address.empty() || ::access("/usr/bin/openssl", X_OK) != 0) {
        GTEST_SKIP() << "no address but loopback, or no openssl";
    }
    brokerDir = std::make_unique<tovrek::test::TempDir>("tovrek-broker");
    const std::string dir = brokerDir->Path();
    ::chmod(dir.c_str(), 0755);
    // Shared by the CA's key and the server's. Without -nodes openssl would ask for a passphrase,
    // and nobody is there to type one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a CA, a request for the server and the certificate signed by that CA. The address goes
    // into subjectAltName because a client checks an IP address against that entry. The && chain
    // stops at the first failure and hands its exit code to Wait. The final chmod lets the broker
    // read the key after it has left root for its own user.
    ChildProcess makeCa = ChildProcess::StartProgram(
        {"/bin/sh", "-c",
         "cd " + dir + " && openssl req -x509" + ec +
             " -keyout ca.key -out ca.crt -days 1 -subj /CN=test-ca 2>&1 && openssl req" + ec +
             " -keyout server.key -out server.csr -subj /CN=" + address +
             " 2>&1 && printf 'subjectAltName=IP:" + address +
             "' > san && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
             "-CAcreateserial -out server.crt -days 1 -extfile san 2>&1 && chmod 644 *"});
    ASSERT_EQ(makeCa.Wait(), 0) << makeCa.ReadAllOutput();
    const int tlsPort = tovrek::test::FreeLoopbackPort();
    // One broker with two listeners, plain on port and TLS on tlsPort. Login is left open, as this
    // test is about the link and not about users.
    ChildProcess broker = tovrek::test::StartMosquitto(
        dir, port,
        "listener " + std::to_string(tlsPort) + " " + address + "\ncafile " + dir +
            "/ca.crt\ncertfile " + dir + "/server.crt\nkeyfile " + dir +
            "/server.key\nallow_anonymous true\n",
        address);
    ASSERT_TRUE(tovrek::test::PortOpen(tlsPort, address));

    ASSERT_EQ(Host({"install", "--root", installRoot}).code, 0);
    Comm({"web.port=0", "mqtt.host=" + address, "mqtt.port=" + std::to_string(port),
          "mqtt.commands=1", "mqtt.topicPrefix=home"});
    const std::string base = "home/" + HostId();
    // Stays on the plain listener for the whole test. Both listeners belong to the same broker, so
    // it also sees the host once that one has moved to TLS.
    Subscriber hub(port, "#", "", "", address);
    ChildProcess run = Run({"--no-detect"});
    ASSERT_TRUE(hub.WaitForLatest(base + "/availability", "online"));
    hub.Publish(base + "/set", "ARM_AWAY");
    const auto refused = hub.WaitFor(base + "/set/result", 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].payload.find("\"result\":\"refused\",\"reason\":\"the broker link has "
                                      "no TLS and the broker is not on this computer"),
              std::string::npos)
        << refused[0].payload;
    run.Kill(SIGTERM);
    ASSERT_EQ(run.Wait(), 0);
    // A refused command must leave no line about MQTT in the history; this also makes the same
    // search at the end meaningful.
    EXPECT_EQ(ReadFileBytes(installRoot + "/Data/History.log").find("through MQTT"),
              std::string::npos);

    // Set between the two runs, so the second host starts with the TLS port and the CA that signed
    // the broker's certificate.
    Comm({"mqtt.port=" + std::to_string(tlsPort), "mqtt.tls=1", "mqtt.caFile=" + dir + "/ca.crt"});
    ChildProcess tls = Run({"--no-detect"});
    ASSERT_TRUE(
        tovrek::test::Eventually([&] { return hub.Latest()[base + "/availability"] == "online"; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(20)));
    hub.Publish(base + "/set", "ARM_AWAY");
    // The refusal from the plain link is still counted, so the answer to this command is the
    // second.
    const auto taken = hub.WaitFor(base + "/set/result", 2);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_NE(taken[1].payload.find("\"result\":\"accepted\""), std::string::npos)
        << taken[1].payload;
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/History.log").find("through MQTT"),
              std::string::npos);
    tls.Kill(SIGTERM);
    EXPECT_EQ(tls.Wait(), 0);
}

}  // namespace

}  // namespace tovrek::host::delivery
