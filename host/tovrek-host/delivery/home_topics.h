// What a home-automation hub sees of one host over MQTT: the topics under <prefix>/<host id>,
// the retained state messages, the discovery messages and the commands it may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovrek::host::delivery {

struct DeliveryRecord;

// One camera as the hub is told of it.
struct HomeCamera {
    int32_t number = 0;
    std::string name;     // UTF-8
    std::string phase;    // off, leave, armed, enter, alarm
    std::string problem;  // empty when there is none
    double fps = 0;
};

// The host as the hub is told of it; built on the host's thread.
struct HomeState {
    std::string system = "disarmed";  // disarmed, leave, armed, enter, alarm
    std::vector<HomeCamera> cameras;
    size_t queued = 0;  // alarm messages waiting for delivery
};

// The host's phase from its stored mode, whether it detects, and its cameras' phases (the
// names of host::PhaseName): a forced alarm or a camera in alarm is "alarm", else the first
// camera in its enter time, else in its leave time, else "armed".
std::string SystemPhase(int32_t storedMode, bool detecting, const std::vector<std::string> &phases);
// host::PhaseName's text as a topic value: "leave time" is "leave", "ALARM" is "alarm".
std::string CameraPhaseWord(const std::string &phaseName);

class HomeTopics {
public:
    HomeTopics(const std::string &prefix, const std::string &hostId);
    const std::string &Base() const { return base; }
    std::string Availability() const { return base + "/availability"; }
    std::string State() const { return base + "/state"; }
    std::string Set() const { return base + "/set"; }
    std::string SetResult() const { return base + "/set/result"; }
    std::string Queue() const { return base + "/queue"; }
    std::string Camera(int32_t number, const char *leaf) const;
    // The camera number of <base>/camera/<n>/<leaf>; -1 for any other topic.
    int32_t CameraOf(const std::string &topic, const char *leaf) const;

private:
    std::string base;
};

struct HomeOptions {
    std::string prefix;           // the record's topic prefix
    std::string hostId;           // one topic level
    std::string discoveryPrefix;  // "" when discovery is off
    // As stored, also while discovery is off: where messages of before are looked for.
    std::string storedDiscoveryPrefix;
    bool commands = false;
    bool codeRequired = false;
};
HomeOptions HomeOptionsFromRecord(const DeliveryRecord &record);

// Every retained message the host keeps on the broker for this state: topic -> payload. A
// topic no longer in it is cleared (an empty retained message).
std::map<std::string, std::string> RetainedMessages(const HomeOptions &options,
                                                    const HomeState &state);

// The discovery messages alone (topic -> JSON), one device per host.
std::map<std::string, std::string> DiscoveryMessages(const HomeOptions &options,
                                                     const std::vector<HomeCamera> &cameras);
// The subscription that finds this host's discovery messages left on the broker, and the
// camera number a discovery topic of this host belongs to (-1: none, or not a camera's).
std::string DiscoveryWildcard(const HomeOptions &options);
int32_t DiscoveryCameraOf(const HomeOptions &options, const std::string &topic);
// Whether topic is a discovery message of this host under the stored prefix.
bool IsOwnDiscoveryTopic(const HomeOptions &options, const std::string &topic);

// A command from <base>/set: "ARM_AWAY", or {"action":"ARM_AWAY","code":"..."} as the hub's
// command template sends it. At most kMaxCommandBytes.
constexpr size_t kMaxCommandBytes = 256;
struct HomeCommand {
    std::string action;   // ARM_AWAY, ARM_HOME or DISARM
    std::string request;  // the host's control request: "arm" or "disarm"
    std::string code;
    bool hasCode = false;
};
// False with *error (never holding the payload, which may carry a code) when it is none.
bool ParseHomeCommand(const std::string &payload, HomeCommand *command, std::string *error);
// Compares in a time that does not depend on where the texts differ.
bool SameCode(const std::string &given, const std::string &stored);

}  // namespace tovrek::host::delivery
