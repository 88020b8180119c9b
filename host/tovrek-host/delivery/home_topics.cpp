// The home-automation topics, state and discovery messages, and the commands' form.
#include "host/tovrek-host/delivery/home_topics.h"

#include <algorithm>
#include <cstdio>

#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "platform/base/text_forms.h"
#include "system/global_codes.h"

namespace tovrek::host::delivery {
namespace {

// These words serve twice: Common tells the hub which payloads mean available and not available,
// and RetainedMessages publishes kOnline itself. Both uses must share the constants, or the hub
// would not recognise the value.
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// A whole number of at most 9 digits, nothing else.
int32_t NumberOf(const std::string &text) {
    // Nine digits at most keep the value at 999999999 or less, which fits int32_t, so std::stol
    // cannot overflow here. Empty text, a sign or a blank gives -1, which no accepted text can
    // yield; leading zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return static_cast<int32_t>(std::stol(text));
}

std::string NodeId(const HomeOptions &options) {
    return "tovrek_" + options.hostId;
}

// For prefix "ha", host id "h1", component "camera" and object "camera_3" this gives
// "ha/camera/tovrek_h1/camera_3/config". SplitDiscoveryTopic and DiscoveryWildcard rely on this
// order of levels, so the three change together.
std::string DiscoveryTopic(const HomeOptions &options, const char *component,
                           const std::string &object) {
    return options.discoveryPrefix + "/" + component + "/" + NodeId(options) + "/" + object +
           "/config";
}

// The fields every entity of the host shares: its unique id, the device and availability.
std::string Common(const HomeOptions &options, const HomeTopics &topics, const std::string &object,
                   const std::string &name) {
    // The result is a run of JSON members without braces and without a comma at either end, so a
    // caller adds the opening brace before it and a comma before its own members.
    const std::string node = NodeId(options);
    return "\"name\":" + platform::JsonString(name) +
           ",\"unique_id\":" + platform::JsonString(node + "_" + object) +
           ",\"availability_topic\":" + platform::JsonString(topics.Availability()) +
           ",\"payload_available\":\"" + kOnline + "\",\"payload_not_available\":\"" + kOffline +
           "\",\"device\":{\"identifiers\":[" + platform::JsonString(node) +
           "],\"name\":" + platform::JsonString("tovrek " + options.hostId) +
           ",\"model\":\"tovrek-host\"},\"qos\":1";
}

std::string PanelConfig(const HomeOptions &options, const HomeTopics &topics) {
    std::string config = "{" + Common(options, topics, "panel", "Alarm panel") +
                         ",\"state_topic\":" + platform::JsonString(topics.State()) +
                         ",\"command_topic\":" + platform::JsonString(topics.Set());
    // The host's own phases in the hub's words; a value it does not know reads as disarmed.
    config += ",\"value_template\":" +
              platform::JsonString(
                  "{{ {'disarmed': 'disarmed', 'leave': 'arming', 'armed': 'armed_away', "
                  "'enter': 'pending', 'alarm': 'triggered'}[value] | default('disarmed') }}");
    config +=
        ",\"payload_arm_away\":\"ARM_AWAY\",\"payload_arm_home\":\"ARM_HOME\","
        "\"payload_disarm\":\"DISARM\",\"supported_features\":[\"arm_home\",\"arm_away\"]";
    // With a code, the template renders for example {"action":"DISARM","code":"1234"}, the form
    // ReadFlatObject reads. Without one no template is given, and the hub sends the bare word.
    if (options.codeRequired) {
        // The hub asks for the code and sends it with the action; the code itself never leaves
        // the host.
        config +=
            ",\"code\":\"REMOTE_CODE\",\"code_arm_required\":true,\"code_disarm_required\":true,"
            "\"command_template\":" +
            platform::JsonString("{\"action\":\"{{ action }}\",\"code\":\"{{ code }}\"}");
    } else {
        config += ",\"code_arm_required\":false,\"code_disarm_required\":false";
    }
    return config + "}";
}

// <prefix>/<component>/tovrek_<host id>/<object>/config: the object.
bool SplitDiscoveryTopic(const HomeOptions &options, const std::string &prefix,
                         const std::string &topic, std::string *object) {
    const std::string start = prefix + "/";
    const std::string end = "/config";
    // The size test comes first because start and end could otherwise overlap on one slash:
    // "ha/config" begins with "ha/" and ends with "/config", and the subtraction for the middle
    // would wrap below zero. An empty prefix, as with discovery off, matches nothing.
    if (prefix.empty() || topic.size() <= start.size() + end.size() ||
        topic.compare(0, start.size(), start) != 0 ||
        topic.compare(topic.size() - end.size(), end.size(), end) != 0) {
        return false;
    }
    // From "ha/camera/tovrek_h1/camera_3/config" the middle is "camera/tovrek_h1/camera_3", with
    // slashes at 6 and 16. Exactly two slashes must be there, and the nine characters between them
    // must equal the node id, so another host's topic is refused.
    const std::string middle = topic.substr(start.size(), topic.size() - start.size() - end.size());
    const size_t first = middle.find('/');
    const size_t second = first == std::string::npos ? first : middle.find('/', first + 1);
    if (second == std::string::npos || middle.find('/', second + 1) != std::string::npos ||
        middle.compare(first + 1, second - first - 1, NodeId(options)) != 0) {
        return false;
    }
    *object = middle.substr(second + 1);
    // *object is already set when this last test fails, so its text counts only if the result is
    // true.
    return IsTopicWord(middle.substr(0, first)) && IsTopicWord(*object);
}

void SkipBlanks(const std::string &text, size_t *at) {
    while (*at < text.size() &&
           (text[*at] == ' ' || text[*at] == '\t' || text[*at] == '\r' || text[*at] == '\n')) {
        ++*at;
    }
}

// A JSON string at *at of printable ASCII (what actions and codes are); escapes of '"' and
// '\\' only.
bool ReadJsonString(const std::string &text, size_t *at, std::string *value) {
    if (*at >= text.size() || text[*at] != '"') {
        return false;
    }
    value->clear();
    for (size_t i = *at + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        // The index steps onto the escaped character, so an escaped quote is added to the value
        // and does not end it. A backslash at the very end, or before another character such as n
        // or u, refuses the string.
        if (c == '\\') {
            if (++i >= text.size() || (text[i] != '"' && text[i] != '\\')) {
                return false;
            }
            c = text[i];
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            return false;
        }
        value->push_back(c);
    }
    return false;
}

// {"key":"value",...} of strings only; a key given twice is refused.
bool ReadFlatObject(const std::string &text, std::map<std::string, std::string> *fields) {
    size_t at = 0;
    SkipBlanks(text, &at);
    if (at >= text.size() || text[at++] != '{') {
        return false;
    }
    SkipBlanks(text, &at);
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            std::string key;
            std::string value;
            SkipBlanks(text, &at);
            if (!ReadJsonString(text, &at, &key)) {
                return false;
            }
            SkipBlanks(text, &at);
            if (at >= text.size() || text[at++] != ':') {
                return false;
            }
            SkipBlanks(text, &at);
            // emplace leaves an existing key alone and reports false, which is how a repeated key
            // is noticed.
            if (!ReadJsonString(text, &at, &value) || !fields->emplace(key, value).second) {
                return false;
            }
            SkipBlanks(text, &at);
            // After a comma the loop needs another key, so a trailing comma as in
            // {"action":"DISARM",} fails at the closing brace.
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                break;
            }
            return false;
        }
    }
    SkipBlanks(text, &at);
    return at == text.size();
}

}  // namespace

std::string CameraPhaseWord(const std::string &phaseName) {
    if (phaseName == "leave time") {
        return "leave";
    }
    if (phaseName == "armed") {
        return "armed";
    }
    if (phaseName == "enter time") {
        return "enter";
    }
    if (phaseName == "ALARM") {
        return "alarm";
    }
    return "off";
}

std::string SystemPhase(int32_t storedMode, bool detecting,
                        const std::vector<std::string> &phases) {
    // This comes before the forced alarm, so a host that is not detecting reads as disarmed even
    // when the stored mode is the forced alarm.
    if (storedMode == system::kModeDisarmed || !detecting) {
        return "disarmed";
    }
    if (storedMode == system::kModeForceAlarm) {
        return "alarm";
    }
    std::vector<std::string> words;
    for (const std::string &phase : phases) {
        words.push_back(CameraPhaseWord(phase));
    }
    // The order of this list is the priority, not the order of the cameras: phases {"leave time",
    // "enter time"} give "enter". With no camera in these three phases, or no cameras at all, the
    // result is "armed".
    for (const char *wanted : {"alarm", "enter", "leave"}) {
        if (std::find(words.begin(), words.end(), wanted) != words.end()) {
            return wanted;
        }
    }
    return "armed";
}

HomeTopics::HomeTopics(const std::string &prefix, const std::string &hostId)
    : base(prefix + "/" + hostId) {}

std::string HomeTopics::Camera(int32_t number, const char *leaf) const {
    return base + "/camera/" + std::to_string(number) + "/" + leaf;
}

int32_t HomeTopics::CameraOf(const std::string &topic, const char *leaf) const {
    const std::string start = base + "/camera/";
    const std::string end = std::string("/") + leaf;
    // With base "p/h1" and leaf "state", "p/h1/camera/3/state" leaves "3" and gives 3.
    // "p/h1/camera/state" has 17 characters, fewer than the 18 of start and end together, and is
    // refused here before the subtraction below could wrap.
    if (topic.size() <= start.size() + end.size() || topic.compare(0, start.size(), start) != 0 ||
        topic.compare(topic.size() - end.size(), end.size(), end) != 0) {
        return -1;
    }
    return NumberOf(topic.substr(start.size(), topic.size() - start.size() - end.size()));
}

HomeOptions HomeOptionsFromRecord(const DeliveryRecord &record) {
    HomeOptions options;
    options.prefix = FieldText(record.mqttTopicPrefix);
    options.hostId = FieldText(record.mqttHostId);
    options.storedDiscoveryPrefix = FieldText(record.mqttDiscoveryPrefix);
    // discoveryPrefix stays empty when discovery is off, which is what makes DiscoveryMessages
    // return nothing; the stored prefix is kept either way for IsOwnDiscoveryTopic.
    if (record.mqttDiscovery != 0) {
        options.discoveryPrefix = options.storedDiscoveryPrefix;
    }
    options.commands = record.mqttCommands != 0;
    // Only whether a code exists is carried over, so the options can shape messages to the hub
    // without holding the code.
    options.codeRequired = record.mqttCode[0] != '\0';
    return options;
}

std::map<std::string, std::string> DiscoveryMessages(const HomeOptions &options,
                                                     const std::vector<HomeCamera> &cameras) {
    std::map<std::string, std::string> messages;
    if (options.discoveryPrefix.empty()) {
        return messages;
    }
    const HomeTopics topics(options.prefix, options.hostId);
    messages[DiscoveryTopic(options, "alarm_control_panel", "panel")] =
        PanelConfig(options, topics);
    messages[DiscoveryTopic(options, "sensor", "queue")] =
        "{" + Common(options, topics, "queue", "Alarm messages waiting") +
        ",\"state_topic\":" + platform::JsonString(topics.Queue()) +
        ",\"state_class\":\"measurement\",\"unit_of_measurement\":\"messages\"}";
    // Each camera adds three messages to the two of the host, so two cameras give 2 + 3 * 2 = 8.
    // The number, not the name, forms the topics and unique ids, so renaming a camera keeps its
    // entities.
    for (const HomeCamera &camera : cameras) {
        const std::string object = "camera_" + std::to_string(camera.number);
        const std::string name =
            camera.name.empty() ? "Camera " + std::to_string(camera.number) : camera.name;
        const std::string state = platform::JsonString(topics.Camera(camera.number, "state"));
        messages[DiscoveryTopic(options, "camera", object)] =
            "{" + Common(options, topics, object, name) +
            ",\"topic\":" + platform::JsonString(topics.Camera(camera.number, "snapshot")) + "}";
        messages[DiscoveryTopic(options, "binary_sensor", object + "_motion")] =
            "{" + Common(options, topics, object + "_motion", name + " motion") +
            ",\"state_topic\":" + state + ",\"device_class\":\"motion\"" +
            ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"value_template\":" +
            platform::JsonString(
                "{{ 'ON' if value_json.phase in ['enter', 'alarm'] else 'OFF' }}") +
            "}";
        messages[DiscoveryTopic(options, "binary_sensor", object + "_problem")] =
            "{" + Common(options, topics, object + "_problem", name + " problem") +
            ",\"state_topic\":" + state + ",\"device_class\":\"problem\"" +
            ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"value_template\":" +
            platform::JsonString("{{ 'ON' if value_json.problem else 'OFF' }}") + "}";
    }
    return messages;
}

std::map<std::string, std::string> RetainedMessages(const HomeOptions &options,
                                                    const HomeState &state) {
    const HomeTopics topics(options.prefix, options.hostId);
    // The discovery messages start the map, and the states of the host and its cameras are added
    // under their own topics. With discovery on, two cameras give 8 + 3 + 2 = 13 entries; with it
    // off, 5.
    std::map<std::string, std::string> messages = DiscoveryMessages(options, state.cameras);
    messages[topics.Availability()] = kOnline;
    messages[topics.State()] = state.system;
    messages[topics.Queue()] = std::to_string(state.queued);
    for (const HomeCamera &camera : state.cameras) {
        // Whole frames a second: tenths would change the retained message at every refresh.
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.0f", camera.fps);
        messages[topics.Camera(camera.number, "state")] =
            "{\"phase\":" + platform::JsonString(camera.phase) +
            ",\"problem\":" + platform::JsonString(camera.problem) + ",\"fps\":" + fps +
            ",\"name\":" + platform::JsonString(camera.name) + "}";
    }
    return messages;
}

std::string DiscoveryWildcard(const HomeOptions &options) {
    return options.discoveryPrefix + "/+/" + NodeId(options) + "/+/config";
}

int32_t DiscoveryCameraOf(const HomeOptions &options, const std::string &topic) {
    std::string object;
    if (!SplitDiscoveryTopic(options, options.discoveryPrefix, topic, &object)) {
        return -1;
    }
    constexpr char kCamera[] = "camera_";
    if (object.rfind(kCamera, 0) != 0) {
        return -1;
    }
    // sizeof counts the terminating zero, hence the - 1. What follows "camera_" is cut at the next
    // underscore, so "camera_3" and "camera_3_motion" both give 3; with no underscore, find
    // returns npos and substr takes the rest.
    const std::string rest = object.substr(sizeof kCamera - 1);
    return NumberOf(rest.substr(0, rest.find('_')));
}

bool IsOwnDiscoveryTopic(const HomeOptions &options, const std::string &topic) {
    std::string object;
    return SplitDiscoveryTopic(options, options.storedDiscoveryPrefix, topic, &object);
}

bool ParseHomeCommand(const std::string &payload, HomeCommand *command, std::string *error) {
    *command = HomeCommand();
    if (payload.size() > kMaxCommandBytes) {
        *error = "the command is longer than " + std::to_string(kMaxCommandBytes) + " bytes";
        return false;
    }
    std::string action = payload;
    std::map<std::string, std::string> fields;
    // A brace anywhere selects the JSON form. Other payloads are compared whole, so "ARM_AWAY"
    // followed by a blank or newline is refused, while blanks round the JSON object are allowed.
    if (!payload.empty() && payload.find('{') != std::string::npos) {
        if (!ReadFlatObject(payload, &fields)) {
            *error = "not a command: ARM_AWAY, ARM_HOME, DISARM or {\"action\":...,\"code\":...}";
            return false;
        }
        for (const auto &field : fields) {
            if (field.first != "action" && field.first != "code") {
                *error = "unknown field \"" + field.first + "\"";
                return false;
            }
        }
        action = fields.count("action") != 0 ? fields["action"] : std::string();
        // hasCode keeps a code sent as "" apart from no code at all; the bare words leave it
        // false. Comparing the code with a stored one is left to the caller.
        if (fields.count("code") != 0) {
            command->code = fields["code"];
            command->hasCode = true;
        }
    }
    // Both arming words become the same request; command->action keeps which of them was sent.
    if (action == "ARM_AWAY" || action == "ARM_HOME") {
        command->request = "arm";
    } else if (action == "DISARM") {
        command->request = "disarm";
    } else {
        *error = "unknown action: ARM_AWAY, ARM_HOME or DISARM";
        return false;
    }
    command->action = action;
    return true;
}

bool SameCode(const std::string &given, const std::string &stored) {
    // Both are at most a payload long; every byte of the longer one is looked at.
    const size_t length = std::max(given.size(), stored.size());
    // A difference in length is recorded first, because missing bytes are read as zero below:
    // without it, "12" and "12" followed by a zero byte would compare equal.
    unsigned difference = given.size() == stored.size() ? 0U : 1U;
    for (size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < stored.size() ? stored[i] : 0);
        // Differences are gathered with OR and the loop does not leave early, so a mismatch in the
        // first byte costs as many steps as one in the last. Two empty texts compare equal.
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

}  // namespace tovrek::host::delivery
