// The delivery record, its stored form, and the `comm` fields with their checks.
#include "host/tovrek-host/delivery/delivery_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>

#include "host/tovrek-host/common/versioned_record.h"
#include "platform/url/url.h"
#include "system/settings_store.h"

namespace tovrek::host::delivery {
namespace {

// Used twice: by DefaultDeliveryRecord for a new record, and by Sanitise for a stored one whose
// prefix is empty. Clearing mqtt.discoveryPrefix therefore brings this value back at the next
// load.
constexpr char kDefaultDiscoveryPrefix[] = "homeassistant";

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// compare below 0x20 and be taken for a control character.
bool HasControlCharacter(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A mail address as a header and the SMTP envelope carry it: local@domain, nothing that could
// end a header or an address.
bool IsMailAddress(const std::string &address) {
    const size_t at = address.find('@');
    // Exactly one '@' with text on both sides: "a@" has '@' at index 1 and size 2, so at + 1 >=
    // size refuses it, and "a@b@c" fails on the second '@'.
    if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
        address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    return std::none_of(address.begin(), address.end(), [](char c) {
        return c == ' ' || c == '<' || c == '>' || c == ',' || c == '"' || c == ';' || c == '(' ||
               c == ')' || c == '\\';
    });
}

// Splits at the separator, trims blanks around each item and drops items that are empty or blank:
// "a@x, ,b@y" gives "a@x" and "b@y". Text with no real item gives an empty list, which
// CheckAddressList reports.
std::vector<std::string> SplitList(const std::string &text, char separator) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, separator)) {
        const size_t first = item.find_first_not_of(' ');
        const size_t last = item.find_last_not_of(' ');
        if (first != std::string::npos) {
            items.push_back(item.substr(first, last - first + 1));
        }
    }
    return items;
}

// One setting of `comm`: its name, its help text and the functions that read and change it inside
// a CommSettings. ApplyCommAssignment, IsSecretCommField, DescribeComm and CommFieldsHelp all work
// from the list of these, so a new setting needs only a new entry there. The two pointers are not
// owned and must outlive the list, which string literals do.
struct Field {
    const char *name;
    const char *takes;
    // Makes DescribeComm print only whether a value is set, never the value itself.
    bool secret;
    std::function<std::string(const CommSettings &)> get;
    // Checks the value and stores it; "" when done, else what is wrong.
    std::function<std::string(CommSettings &, const std::string &)> set;
};

// A text field of at most N-1 characters, checked further by `check` ("" = fine).
template <typename Record, size_t N>
Field TextField(const char *name, const char *takes, bool secret, Record CommSettings::*record,
                char (Record::*field)[N],
                const std::function<std::string(const std::string &)> &check = nullptr) {
    Field result{name, takes, secret, nullptr, nullptr};
    // The member pointers are captured by value because the lambda outlives this call; references
    // to the parameters would dangle.
    result.get = [record, field](const CommSettings &s) {
        return alarm::RecordText((s.*record).*field);
    };
    result.set = [record, field, check](CommSettings &s, const std::string &value) {
        // N comes from the array's own type, so the limit follows the record's layout. One byte
        // stays free for the terminator, and longer text is refused rather than cut. The count is
        // in bytes, so a UTF-8 letter may use up more than one.
        if (value.size() > N - 1) {
            return "at most " + std::to_string(N - 1) + " characters";
        }
        if (HasControlCharacter(value)) {
            return std::string("control characters are not allowed");
        }
        // An empty value skips the check and clears the field, which is how an optional setting is
        // switched off. The check functions rely on this: CheckAbsolutePath and CheckTopicPrefix
        // read the first or last character without testing for empty text.
        if (check && !value.empty()) {
            const std::string problem = check(value);
            if (!problem.empty()) {
                return problem;
            }
        }
        SetFieldText((s.*record).*field, value);
        return std::string();
    };
    return result;
}

// A whole-number field with inclusive bounds. The bounds must fit into Int, since the value is
// narrowed to it after the range test.
template <typename Record, typename Int>
Field NumberField(const char *name, const char *takes, Record CommSettings::*record,
                  Int Record::*field, int64_t min, int64_t max) {
    Field result{name, takes, false, nullptr, nullptr};
    result.get = [record, field](const CommSettings &s) {
        return std::to_string((s.*record).*field);
    };
    result.set = [record, field, min, max](CommSettings &s, const std::string &value) {
        int64_t number = 0;
        size_t used = 0;
        try {
            number = std::stoll(value, &used, 10);
        } catch (const std::exception &) {
            // stoll throws when there are no digits or the number does not fit 64 bits. With used
            // at 0 the length comparison below then refuses any text that is not empty.
            used = 0;
        }
        // used != size refuses trailing text: "30s" parses as 30 with used 2 of 3. Empty text
        // needs its own test because used and size are then both 0. A leading '+' or blank is
        // refused explicitly because stoll would accept it.
        if (value.empty() || used != value.size() || value[0] == '+' || value[0] == ' ' ||
            number < min || number > max) {
            return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        }
        (s.*record).*field = static_cast<Int>(number);
        return std::string();
    };
    return result;
}

std::string CheckUrl(const std::string &value, std::initializer_list<const char *> schemes) {
    platform::UrlParts parts;
    if (!platform::ParseUrl(value, &parts)) {
        return "not a valid URL (scheme://host[:port])";
    }
    if (!parts.userInfo.empty()) {
        // A password there would be shown by 'comm show' and logged with the address.
        return "no user or password in the address: use the .user and .password fields";
    }
    for (const char *scheme : schemes) {
        if (parts.scheme == scheme) {
            return std::string();
        }
    }
    std::string list;
    for (const char *scheme : schemes) {
        list += (list.empty() ? "" : ", ") + std::string(scheme) + "://";
    }
    return "the address must start with " + list;
}

std::string CheckHostName(const std::string &value) {
    platform::UrlParts parts;
    // Borrows the URL parser by putting a dummy scheme in front. The parsed host must equal the
    // whole input, so anything the parser splits off, such as the port in "broker:1883", makes the
    // value invalid; the port has a field of its own.
    if (!platform::ParseUrl("x://" + value, &parts) || parts.host != value) {
        return "not a host name or IP address";
    }
    return std::string();
}

std::string CheckAbsolutePath(const std::string &value) {
    return value[0] == '/' ? std::string() : std::string("must be an absolute path");
}

// Checks every item but changes nothing: the text is stored as typed, blanks included.
// SmtpConfigurationProblem also calls this on the stored text, where an empty field gives "no
// address".
std::string CheckAddressList(const std::string &value) {
    const std::vector<std::string> items = SplitList(value, ',');
    if (items.empty()) {
        return "no address";
    }
    for (const std::string &item : items) {
        if (!IsMailAddress(item)) {
            return "'" + item + "' is not a mail address (name@domain)";
        }
    }
    return std::string();
}

// '+' and '#' are MQTT wildcards and may not appear in a topic that is published to. A '/' at
// either end would add an empty topic level once further levels are joined on.
std::string CheckTopicPrefix(const std::string &value) {
    if (value.find_first_of("+#") != std::string::npos || value.front() == '/' ||
        value.back() == '/') {
        return "no '+', '#', and no '/' at either end";
    }
    return std::string();
}

std::string CheckTopicWord(const std::string &value) {
    return IsTopicWord(value) ? std::string() : std::string("letters, digits, '-' and '_' only");
}

// 0, or a period within the bounds.
Field SnapshotSecondsField() {
    // Static because Field keeps only the pointer from c_str(); a local string would be gone by
    // the time CommFieldsHelp prints it.
    static const std::string takes =
        "0: snapshots at alarms only; " + std::to_string(kMinSnapshotSeconds) + " to " +
        std::to_string(kMaxSnapshotSeconds) + ": also every N seconds from the live picture";
    Field field = NumberField("mqtt.snapshotSeconds", takes.c_str(), &CommSettings::delivery,
                              &DeliveryRecord::mqttSnapshotSeconds, 0, kMaxSnapshotSeconds);
    // The wrapped setter covers 0 to the maximum and the code around it closes the gap between 0
    // and kMinSnapshotSeconds. By the time the gap is tested the number is already stored in `s`,
    // so a refused value can remain there; ApplyCommAssignment passes a copy for this reason.
    const auto inRange = field.set;
    field.set = [inRange](CommSettings &s, const std::string &value) {
        if (!inRange(s, value).empty() || (s.delivery.mqttSnapshotSeconds != 0 &&
                                           s.delivery.mqttSnapshotSeconds < kMinSnapshotSeconds)) {
            return "0, or a whole number from " + std::to_string(kMinSnapshotSeconds) + " to " +
                   std::to_string(kMaxSnapshotSeconds);
        }
        return std::string();
    };
    return field;
}

// The list of all settings, built at the first call and shared afterwards. Its order is the order
// in which DescribeComm and CommFieldsHelp print, and names must be unique because lookups stop at
// the first match. The number bounds of the delivery record are repeated in Sanitise: widen one
// here only, and a value accepted now falls back to its default at the next load.
const std::vector<Field> &Fields() {
    using D = DeliveryRecord;
    using F = alarm::FtpRecord;
    static const std::vector<Field> fields = {
        TextField("ftp.server", "ftp://, ftps:// or sftp:// address", false, &CommSettings::ftp,
                  &F::serverAddress,
                  [](const std::string &v) {
                      return CheckUrl(v, {"ftp", "ftps", "sftp"});
                  }),
        NumberField("ftp.port", "1 to 65535", &CommSettings::ftp, &F::ftpPort, 1, 65535),
        TextField("ftp.user", "text", false, &CommSettings::ftp, &F::text268),
        TextField("ftp.password", "text (never shown)", true, &CommSettings::ftp, &F::text300),
        TextField("ftp.webAddress", "public address of the published pages", false,
                  &CommSettings::ftp, &F::webAddress,
                  [](const std::string &v) {
                      return platform::ParseUrl(v, nullptr) ||
                                     platform::ParseUrl("http://" + v, nullptr)
                                 ? std::string()
                                 : std::string("not a valid address");
                  }),
        NumberField("ftp.uploadEnabled", "0 or 1", &CommSettings::ftp, &F::uploadEnabled, 0, 1),
        NumberField("ftp.linkEnabled", "0 or 1", &CommSettings::ftp, &F::linkEnabled, 0, 1),

        TextField("smtp.url", "smtp://host[:port] or smtps://host[:port]; empty: no e-mail", false,
                  &CommSettings::delivery, &D::smtpUrl,
                  [](const std::string &v) {
                      return CheckUrl(v, {"smtp", "smtps"});
                  }),
        NumberField("smtp.starttls", "1: STARTTLS required on smtp://, 0: used when offered",
                    &CommSettings::delivery, &D::smtpStartTls, 0, 1),
        TextField("smtp.user", "text", false, &CommSettings::delivery, &D::smtpUser),
        TextField("smtp.password", "text (never shown)", true, &CommSettings::delivery,
                  &D::smtpPassword),
        TextField("smtp.from", "name@domain", false, &CommSettings::delivery, &D::smtpFrom,
                  [](const std::string &v) {
                      return IsMailAddress(v) ? std::string()
                                              : std::string("not a mail address (name@domain)");
                  }),
        TextField("smtp.to", "addresses separated by commas", false, &CommSettings::delivery,
                  &D::smtpTo, CheckAddressList),
        TextField("smtp.caFile", "absolute path of CA certificates; empty: the system's", false,
                  &CommSettings::delivery, &D::smtpCaFile, CheckAbsolutePath),
        NumberField("attachPictures", "0 to 10 alarm pictures attached to a mail",
                    &CommSettings::delivery, &D::attachPictures, 0, 10),

        TextField("mqtt.host", "broker host name or address; empty: no MQTT", false,
                  &CommSettings::delivery, &D::mqttHost, CheckHostName),
        NumberField("mqtt.port", "1 to 65535", &CommSettings::delivery, &D::mqttPort, 1, 65535),
        NumberField("mqtt.tls", "0 or 1", &CommSettings::delivery, &D::mqttTls, 0, 1),
        TextField("mqtt.caFile", "absolute path of CA certificates; empty: the system's", false,
                  &CommSettings::delivery, &D::mqttCaFile, CheckAbsolutePath),
        TextField("mqtt.user", "text", false, &CommSettings::delivery, &D::mqttUser),
        TextField("mqtt.password", "text (never shown)", true, &CommSettings::delivery,
                  &D::mqttPassword),
        TextField("mqtt.topicPrefix", "topic prefix, e.g. home/tovrek", false,
                  &CommSettings::delivery, &D::mqttTopicPrefix, CheckTopicPrefix),
        TextField("mqtt.clientId", "text; empty: tovrek-<host id>", false, &CommSettings::delivery,
                  &D::mqttClientId),

        TextField("mqtt.hostId", "this host's topic level; empty: made from the computer's name",
                  false, &CommSettings::delivery, &D::mqttHostId, CheckTopicWord),
        NumberField("mqtt.commands", "1: arm and disarm from <prefix>/<host id>/set (0: off)",
                    &CommSettings::delivery, &D::mqttCommands, 0, 1),
        TextField("mqtt.code", "code a command must carry (never shown); empty: none", true,
                  &CommSettings::delivery, &D::mqttCode),
        NumberField("mqtt.discovery", "1: retained discovery messages for a hub (0: off)",
                    &CommSettings::delivery, &D::mqttDiscovery, 0, 1),
        TextField("mqtt.discoveryPrefix", "the hub's discovery prefix; empty: homeassistant", false,
                  &CommSettings::delivery, &D::mqttDiscoveryPrefix, CheckTopicPrefix),
        SnapshotSecondsField(),

        TextField("command.path", "absolute path of a program; empty: no command", false,
                  &CommSettings::delivery, &D::commandPath, CheckAbsolutePath),
        TextField("command.args", "fixed arguments separated by blanks (no shell)", false,
                  &CommSettings::delivery, &D::commandArgs),
        NumberField("command.timeLimit", "1 to 3600 seconds", &CommSettings::delivery,
                    &D::commandTimeLimit, 1, 3600),

        NumberField("retry.minSeconds", "1 to 3600: first wait after a failure",
                    &CommSettings::delivery, &D::retryMinSeconds, 1, 3600),
        NumberField("retry.maxSeconds", "1 to 86400: longest wait between tries",
                    &CommSettings::delivery, &D::retryMaxSeconds, 1, 86400),

        NumberField("retention.floorMiB", "0 to 1048576: free space kept on the disk (MiB)",
                    &CommSettings::delivery, &D::retentionFloorMiB, 0, 1048576),
        NumberField("retention.floorPercent", "0 to 90: free space kept on the disk (%)",
                    &CommSettings::delivery, &D::retentionFloorPercent, 0, 90),
        NumberField("retention.maxAgeDays", "0 to 3650: older pictures go (0: off)",
                    &CommSettings::delivery, &D::retentionMaxAgeDays, 0, 3650),
    };
    return fields;
}

// Numbers out of range in a stored record (written elsewhere or by an older version) take
// their defaults, so nothing downstream sees a time limit of 0 or a negative port.
void Sanitise(DeliveryRecord &record) {
    const DeliveryRecord defaults = DefaultDeliveryRecord();
    // Both comparisons are made in int64_t so that one lambda serves fields of different integer
    // types. A stored mqttPort of 70000 becomes 1883, while 8883 stays.
    auto within = [](auto &value, auto fallback, int64_t min, int64_t max) {
        if (static_cast<int64_t>(value) < min || static_cast<int64_t>(value) > max) {
            value = fallback;
        }
    };
    within(record.smtpStartTls, defaults.smtpStartTls, 0, 1);
    within(record.attachPictures, defaults.attachPictures, 0, 10);
    within(record.mqttPort, defaults.mqttPort, 1, 65535);
    within(record.mqttTls, defaults.mqttTls, 0, 1);
    within(record.commandTimeLimit, defaults.commandTimeLimit, 1, 3600);
    within(record.retryMinSeconds, defaults.retryMinSeconds, 1, 3600);
    within(record.retryMaxSeconds, defaults.retryMaxSeconds, 1, 86400);
    within(record.retentionFloorMiB, defaults.retentionFloorMiB, 0, 1048576);
    within(record.retentionFloorPercent, defaults.retentionFloorPercent, 0, 90);
    within(record.retentionMaxAgeDays, defaults.retentionMaxAgeDays, 0, 3650);
    within(record.mqttCommands, defaults.mqttCommands, 0, 1);
    within(record.mqttDiscovery, defaults.mqttDiscovery, 0, 1);
    // 0 means no periodic snapshots and lies outside the range below, so it has to be let through
    // first; otherwise a non-zero default would replace it.
    if (record.mqttSnapshotSeconds != 0) {
        within(record.mqttSnapshotSeconds, defaults.mqttSnapshotSeconds, kMinSnapshotSeconds,
               kMaxSnapshotSeconds);
    }
    TerminateField(record.smtpUrl);
    TerminateField(record.smtpUser);
    TerminateField(record.smtpPassword);
    TerminateField(record.smtpFrom);
    TerminateField(record.smtpTo);
    TerminateField(record.smtpCaFile);
    TerminateField(record.mqttHost);
    TerminateField(record.mqttCaFile);
    TerminateField(record.mqttUser);
    TerminateField(record.mqttPassword);
    TerminateField(record.mqttTopicPrefix);
    TerminateField(record.mqttClientId);
    TerminateField(record.mqttHostId);
    TerminateField(record.mqttCode);
    TerminateField(record.mqttDiscoveryPrefix);
    // Done after the fields are terminated, as it reads the text. An id that is not a plain topic
    // word is emptied, which lets AssignMqttHostId make a new one; one that is already empty also
    // comes here and stays empty.
    if (!IsTopicWord(alarm::RecordText(record.mqttHostId))) {
        SetFieldText(record.mqttHostId, "");
    }
    if (record.mqttDiscoveryPrefix[0] == '\0') {
        SetFieldText(record.mqttDiscoveryPrefix, kDefaultDiscoveryPrefix);
    }
    TerminateField(record.commandPath);
    TerminateField(record.commandArgs);
}

}  // namespace

// True for non-empty text of ASCII letters, digits, '-' and '_'. The ranges are spelled out so
// that the locale has no say, and '/', '+' and '#' are excluded, so the word stays a single topic
// level.
bool IsTopicWord(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Makes an id from the computer's name and six random hex digits, so two computers with the same
// name still get different topics. The name is lowercased and stripped to topic-word characters:
// "Cam-PC.local" may give "cam-pclocal-0a1b2c". At most 24 + 1 + 6 = 31 characters result. Each
// call gives a new id, so the caller has to keep it.
std::string NewMqttHostId() {
    char hostName[65] = {};
    // The size passed leaves the last byte of the zeroed buffer alone, so the name is terminated
    // even if gethostname cuts it.
    if (::gethostname(hostName, sizeof hostName - 1) != 0) {
        hostName[0] = '\0';
    }
    std::string id;
    for (const char *c = hostName; *c != '\0' && id.size() < 24; ++c) {
        // The cast to unsigned char is required: tolower is undefined for negative values other
        // than EOF.
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        if (IsTopicWord(std::string(1, lower))) {
            id.push_back(lower);
        }
    }
    // Reached when the name could not be read or had no usable character; without it the id would
    // start with '-'.
    if (id.empty()) {
        id = "host";
    }
    uint8_t random[3] = {};
    // A short read counts as a failure too, since some of the three bytes would then still be 0.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Unique enough without: the clock's nanoseconds and the process.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto mixed = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(::getpid());
        random[0] = static_cast<uint8_t>(mixed);
        random[1] = static_cast<uint8_t>(mixed >> 8);
        random[2] = static_cast<uint8_t>(mixed >> 16);
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02x%02x%02x", random[0], random[1], random[2]);
    return id + "-" + digits;
}

// Gives the record an id only when a broker is set and no id exists, so an existing one is kept
// and the topics stay the same. True means the record changed and must be saved: the id has a
// random part, and a lost one would be replaced by a different one.
bool AssignMqttHostId(DeliveryRecord &record) {
    if (record.mqttHost[0] == '\0' || record.mqttHostId[0] != '\0') {
        return false;
    }
    SetFieldText(record.mqttHostId, NewMqttHostId());
    return true;
}

namespace {

bool IsLoopbackAddress(const sockaddr *address) {
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            return v6.s6_addr[12] == 127;
        }
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace

// Decides whether traffic to `host` stays on this computer; the checks below use it to allow a
// link without TLS. Literals are judged directly, while a name goes through getaddrinfo, which may
// wait for a name server. Empty text and a failed lookup both give false, so doubt counts as
// remote.
bool IsLoopbackHost(const std::string &host) {
    // A literal is an address as it stands; "[::1]" is how a URL writes one.
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // The C functions below stop at a NUL character and would judge only the part in front of it.
    if (text.empty() || text.find('\0') != std::string::npos) {
        return false;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = v4;
        return IsLoopbackAddress(reinterpret_cast<const sockaddr *>(&address));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = v6;
        return IsLoopbackAddress(reinterpret_cast<const sockaddr *>(&address));
    }
    // A name counts only when every address it has is this computer's: "127.x.example" is a
    // name like any other, and may lead anywhere.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool loopback = true;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        loopback = loopback && entry->ai_addr != nullptr && IsLoopbackAddress(entry->ai_addr);
    }
    ::freeaddrinfo(found);
    return loopback;
}

DeliveryRecord DefaultDeliveryRecord() {
    DeliveryRecord record;
    // Every field not set below is thereby 0 or empty, which leaves e-mail, MQTT and the command
    // off until the owner sets smtp.url, mqtt.host or command.path. It also clears any padding, so
    // the record's bytes are the same each time.
    std::memset(&record, 0, sizeof record);
    record.version = kDeliveryRecordVersion;
    record.length = sizeof record;
    record.smtpStartTls = 1;
    record.attachPictures = 3;
    record.mqttPort = 1883;
    SetFieldText(record.mqttTopicPrefix, "tovrek");
    record.commandTimeLimit = 30;
    record.retryMinSeconds = 5;
    record.retryMaxSeconds = 300;
    record.retentionFloorMiB = 1024;
    record.retentionFloorPercent = 5;
    record.retentionMaxAgeDays = 0;
    SetFieldText(record.mqttDiscoveryPrefix, kDefaultDiscoveryPrefix);
    return record;
}

// The defaults are handed to the loader, and its result goes through Sanitise before anyone sees
// it, so callers can rely on numbers within the bounds of Fields().
DeliveryRecord LoadDeliveryRecord(system::SettingsStore &store) {
    DeliveryRecord record = LoadVersionedRecord(
        store, kDeliveryKey, offsetof(DeliveryRecord, smtpUrl), DefaultDeliveryRecord());
    Sanitise(record);
    return record;
}

bool SaveDeliveryRecord(system::SettingsStore &store, const DeliveryRecord &record) {
    return SaveVersionedRecord(store, kDeliveryKey, kDeliveryRecordVersion, record);
}

// Applies one "name=value" to `settings`. On false, `settings` is unchanged and *error holds the
// reason; on success *error is not touched. Only memory changes here, so storing the records is
// left to the caller.
bool ApplyCommAssignment(CommSettings &settings, const std::string &assignment,
                         std::string *error) {
    // Only the first '=' separates, so a value may contain more of them: "mqtt.password=a=b" sets
    // "a=b". An empty value is passed on, which clears a text field and is refused by a number
    // field.
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
        *error = "expected FIELD=VALUE, got '" + assignment + "'";
        return false;
    }
    const std::string name = assignment.substr(0, equals);
    const std::string value = assignment.substr(equals + 1);
    for (const Field &field : Fields()) {
        if (name != field.name) {
            continue;
        }
        // The setter works on a copy because it may store a value before refusing it, as the one
        // for mqtt.snapshotSeconds can.
        CommSettings changed = settings;
        const std::string problem = field.set(changed, value);
        if (!problem.empty()) {
            // The value is not repeated: it may be a password.
            *error = name + ": " + problem;
            return false;
        }
        settings = changed;
        return true;
    }
    *error = "unknown field '" + name + "' (see 'tovrek-host comm --help')";
    return false;
}

// An unknown name gives false, so false does not prove that the field exists.
bool IsSecretCommField(const std::string &name) {
    for (const Field &field : Fields()) {
        if (name == field.name) {
            return field.secret;
        }
    }
    return false;
}

// One "name = value" line per field, in list order. A secret shows as "(set)" or "(not set)", so
// the text tells whether a password is there without containing it.
std::string DescribeComm(const CommSettings &settings) {
    std::string text;
    for (const Field &field : Fields()) {
        const std::string value = field.get(settings);
        text += std::string(field.name) + " = " +
                (field.secret ? (value.empty() ? "(not set)" : "(set)") : value) + "\n";
    }
    return text;
}

std::string CommFieldsHelp() {
    std::string text;
    for (const Field &field : Fields()) {
        char line[200];
        // Names are padded to 24 columns so the descriptions line up. A line has room for 199
        // characters; snprintf would cut a longer one and lose its newline, so keep the `takes`
        // texts short.
        std::snprintf(line, sizeof line, "  %-24s %s\n", field.name, field.takes);
        text += line;
    }
    return text;
}

// Checks what no single field can: whether the e-mail settings work together. "" means no problem,
// which includes an empty smtp.url, as e-mail is then simply off.
std::string SmtpConfigurationProblem(const DeliveryRecord &record) {
    const std::string url = alarm::RecordText(record.smtpUrl);
    if (url.empty()) {
        return std::string();
    }
    platform::UrlParts parts;
    if (!platform::ParseUrl(url, &parts) || (parts.scheme != "smtp" && parts.scheme != "smtps")) {
        return "smtp.url is not an smtp:// or smtps:// address";
    }
    // CheckAddressList reports empty text as well, so this one call covers both a missing and a
    // malformed smtp.to.
    if (alarm::RecordText(record.smtpFrom).empty() ||
        CheckAddressList(alarm::RecordText(record.smtpTo)) != "") {
        return "smtp.from and smtp.to must be set";
    }
    // STARTTLS counts only when it is required. With smtp.starttls=0 it is used only if the server
    // offers it, so the password might go out unencrypted. The loopback test comes last in the
    // condition below because it may have to look up a name.
    const bool tls = parts.scheme == "smtps" || record.smtpStartTls != 0;
    if (!alarm::RecordText(record.smtpPassword).empty() && !tls && !IsLoopbackHost(parts.host)) {
        return "the password would cross the network in the clear: set smtp.starttls=1 or use "
               "smtps://";
    }
    return std::string();
}

// The MQTT counterpart of SmtpConfigurationProblem, with an empty mqtt.host meaning off. A
// password needs TLS unless the broker runs on this computer; without a password a plain link is
// accepted here.
std::string MqttConfigurationProblem(const DeliveryRecord &record) {
    const std::string host = alarm::RecordText(record.mqttHost);
    if (host.empty()) {
        return std::string();
    }
    if (!alarm::RecordText(record.mqttPassword).empty() && record.mqttTls == 0 &&
        !IsLoopbackHost(host)) {
        return "the password would cross the network in the clear: set mqtt.tls=1";
    }
    if (alarm::RecordText(record.mqttTopicPrefix).empty()) {
        return "mqtt.topicPrefix must be set";
    }
    return std::string();
}

// Stricter than MqttConfigurationProblem: TLS or a broker on this computer is demanded whether or
// not a password is set. With TLS on, no name is looked up. An empty mqtt.host without TLS also
// gets the message, because IsLoopbackHost is false for it.
std::string MqttCommandLinkProblem(const DeliveryRecord &record) {
    if (record.mqttTls == 0 && !IsLoopbackHost(alarm::RecordText(record.mqttHost))) {
        return "the broker link has no TLS and the broker is not on this computer: set mqtt.tls=1";
    }
    return std::string();
}

// Splits at any run of whitespace and gives quotes no meaning, since no shell is involved: --to "a
// b" becomes the three words --to, "a and b". A fixed argument therefore cannot contain a blank;
// empty text gives no arguments.
std::vector<std::string> CommandArguments(const DeliveryRecord &record) {
    std::vector<std::string> arguments;
    std::istringstream words(alarm::RecordText(record.commandArgs));
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    return arguments;
}

}  // namespace tovrek::host::delivery
