// The host's delivery record (how alarms reach people: SMTP, MQTT, a command, the retry and
// retention limits) and the `comm` fields over it and over the FTP record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm/alarm_messages.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::host::delivery {}  // namespace tovrek::host::delivery

namespace tovrek::host::delivery {

// Stored encrypted as "Binary1" under "Software\\KORVA\\COMM\\DELIVERY".
constexpr char kDeliveryKey[] = "COMM\\DELIVERY";
constexpr uint32_t kDeliveryRecordVersion = 1;

// Bounds of mqtt.snapshotSeconds: the shortest keeps a broker with many hosts and cameras
// from carrying a picture stream.
constexpr int32_t kMinSnapshotSeconds = 5;
constexpr int32_t kMaxSnapshotSeconds = 86400;

// Little-endian, fixed layout; texts are zero-terminated 8-bit. A record stored by an older
// version (shorter) keeps the defaults for the fields it does not carry.
struct DeliveryRecord {
    uint32_t version;
    uint32_t length;  // bytes of the record as stored
    // E-mail: empty url = channel off.
    char smtpUrl[260];     // smtp://host[:port] or smtps://host[:port]
    int32_t smtpStartTls;  // 1: STARTTLS required on smtp://
    char smtpUser[128];
    char smtpPassword[128];
    char smtpFrom[260];
    char smtpTo[1024];       // addresses separated by commas
    char smtpCaFile[260];    // empty: the system's certificates
    int32_t attachPictures;  // alarm pictures attached to a mail, from the first one
    // MQTT: empty host = channel off.
    char mqttHost[256];
    int32_t mqttPort;
    int32_t mqttTls;
    char mqttCaFile[260];
    char mqttUser[128];
    char mqttPassword[128];
    char mqttTopicPrefix[128];
    char mqttClientId[64];
    // The owner's command: empty path = channel off.
    char commandPath[260];
    char commandArgs[1024];    // fixed arguments, separated by blanks
    int32_t commandTimeLimit;  // seconds
    int32_t retryMinSeconds;
    int32_t retryMaxSeconds;
    // The retention limits of the install root's disk.
    uint32_t retentionFloorMiB;
    uint32_t retentionFloorPercent;
    uint32_t retentionMaxAgeDays;  // 0: pictures are not removed for their age
    // Home automation over MQTT (the broker of the fields above). Empty host id: made once
    // from the computer's name and random digits, then stored, so it outlives the process.
    char mqttHostId[48];
    int32_t mqttCommands;   // 1: arm and disarm taken from <prefix>/<host id>/set
    char mqttCode[64];      // empty: a command needs no code
    int32_t mqttDiscovery;  // 1: retained discovery messages for the hub
    char mqttDiscoveryPrefix[64];
    // Seconds between the cameras' retained snapshots from their live frames; 0: only at
    // alarms. Otherwise kMinSnapshotSeconds to kMaxSnapshotSeconds.
    int32_t mqttSnapshotSeconds;
    uint8_t reserved[68];
};
static_assert(sizeof(DeliveryRecord) == 4612);
static_assert(offsetof(DeliveryRecord, smtpUrl) == 8);
static_assert(offsetof(DeliveryRecord, mqttHost) == 2076);
static_assert(offsetof(DeliveryRecord, commandPath) == 3048);
static_assert(offsetof(DeliveryRecord, retentionFloorMiB) == 4344);
static_assert(offsetof(DeliveryRecord, mqttHostId) == 4356);

DeliveryRecord DefaultDeliveryRecord();

// Reads the stored record; defaults when none (or nothing usable) is stored. Every text comes
// back zero-terminated and every number within its range.
DeliveryRecord LoadDeliveryRecord(system::SettingsStore &store);
[[nodiscard]] bool SaveDeliveryRecord(system::SettingsStore &store, const DeliveryRecord &record);

// The FTP record's login fields are read beside the record (alarm/alarm_messages.h).
using alarm::FtpPassword;
using alarm::FtpUser;

// Everything `comm` shows and sets.
struct CommSettings {
    alarm::FtpRecord ftp;
    DeliveryRecord delivery;
};

// Applies "field=value"; false with *error naming the field and what is wrong. Nothing is
// changed on an error.
bool ApplyCommAssignment(CommSettings &settings, const std::string &assignment, std::string *error);
// Whether the field holds a secret (a password): never shown, and best not given as an argument.
bool IsSecretCommField(const std::string &name);
// "field = value" lines for every field; passwords as "(set)" or "(not set)".
std::string DescribeComm(const CommSettings &settings);
// One line per field: name, what it takes.
std::string CommFieldsHelp();

// A configuration that delivery would refuse to use, e.g. a password that would cross the
// network in the clear; "" when usable. Checked by `comm set` and again before every delivery.
std::string SmtpConfigurationProblem(const DeliveryRecord &record);
std::string MqttConfigurationProblem(const DeliveryRecord &record);

// Why commands from the broker are refused on this link ("" when they may be taken): a code
// or a command would cross the network in the clear.
std::string MqttCommandLinkProblem(const DeliveryRecord &record);

// A new host id: the computer's name in lower case and six random hex digits, so that hosts
// of one name (or one computer) differ.
std::string NewMqttHostId();
// Gives the record a host id when it sends to a broker and has none; true when it did.
bool AssignMqttHostId(DeliveryRecord &record);

// A topic level of letters, digits, '-' and '_' (what a host id may hold).
bool IsTopicWord(const std::string &text);

// The fixed arguments of the command, split at blanks.
std::vector<std::string> CommandArguments(const DeliveryRecord &record);

// A server on this computer: a password sent to it in the clear crosses no network. An address
// (IPv4, IPv6, "[::1]") counts when it is a loopback address; a name when it resolves and every
// address it resolves to is one (so "127.example.net" does not count for looking like one). A
// name may be resolved through DNS: call it off a camera's path.
bool IsLoopbackHost(const std::string &host);

}  // namespace tovrek::host::delivery
