// The web server's settings: loading, storing, the `comm` fields and the users.
#include "host/tovrek-host/web/web_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/web/password_hash.h"
#include "system/settings_store.h"

namespace tovrek::host::web {

namespace {

// Keeps the web server's settings in two places, the port in the HTTP server record and the rest
// in a WebRecord, and brings them together in a WebConfig for the server to start from. One table
// of fields, each with a setter and a getter, drives assignment, listing and help, so a field
// added there appears in all three. Setters and user edits change only the record in memory;
// nothing is stored until SaveWebRecord or SaveWebPort is called. Values are checked when they are
// set, and most are bounded or checked again when loaded.
bool ParsePort(const std::string &text, int32_t *port) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // At most five digits get here, so the value is 99999 at most and std::stoi can neither
    // overflow nor throw. Leading zeros pass: "00080" gives 80.
    const int value = std::stoi(text);
    if (value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

bool IsAddressLiteral(const std::string &text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results. Only the return value of
    // inet_pton counts; the parsed bytes are dropped.
    unsigned char buffer[16];
    return text == "localhost" || ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

struct Field {
    const char *name;
    const char *help;
    // Takes record and port together because the port lives outside WebRecord; a setter changes
    // one of them and returns "" on success, or the end of a sentence that ApplyWebAssignment puts
    // after the field's name.
    std::function<std::string(WebRecord &, int32_t &, const std::string &)> set;
    std::function<std::string(const WebRecord &, int32_t)> get;
};

// The array is taken by reference so that sizeof gives 260 and not the size of a pointer; 259
// characters plus the terminator fit. Whether the file exists is not checked here.
std::string SetFile(char (&field)[260], const std::string &value) {
    if (!value.empty() && value[0] != '/') {
        return "must be an absolute path (or empty)";
    }
    if (value.size() >= sizeof field) {
        return "is longer than 259 characters";
    }
    SetFieldText(field, value);
    return "";
}

const std::vector<Field> &Fields() {
    // Built on the first call and shared afterwards. The order here is the order in which
    // DescribeWeb and WebFieldsHelp print.
    static const std::vector<Field> fields = {
        {"web.port", "port of the web server, 0 switches it off (default 16080)",
         [](WebRecord &, int32_t &port, const std::string &value) -> std::string {
             return ParsePort(value, &port) ? "" : "must be a port number from 0 to 65535";
         },
         [](const WebRecord &, int32_t port) { return std::to_string(port); }},
        {"web.address",
         "address to listen on (default 127.0.0.1); another needs web.certFile, web.keyFile and "
         "a user",
         [](WebRecord &record, int32_t &, const std::string &value) -> std::string {
             if (!IsAddressLiteral(value)) {
                 return "must be an IPv4 or IPv6 address, or localhost";
             }
             SetFieldText(record.address, value);
             return "";
         },
         [](const WebRecord &record, int32_t) { return FieldText(record.address); }},
        {"web.certFile", "PEM certificate (with its chain) for HTTPS; empty: plain HTTP",
         [](WebRecord &record, int32_t &, const std::string &value) {
             return SetFile(record.certFile, value);
         },
         [](const WebRecord &record, int32_t) { return FieldText(record.certFile); }},
        {"web.keyFile", "PEM private key of the certificate",
         [](WebRecord &record, int32_t &, const std::string &value) {
             return SetFile(record.keyFile, value);
         },
         [](const WebRecord &record, int32_t) { return FieldText(record.keyFile); }},
        {"web.hosts",
         "further names of this computer the browser may use, comma-separated (cam.example,"
         "192.168.1.20); the listening address, localhost, 127.0.0.1 and [::1] always work",
         [](WebRecord &record, int32_t &, const std::string &value) -> std::string {
             // Parsed only to check it: the record keeps the text as typed, and LoadWebConfig
             // splits it again.
             std::vector<std::string> names;
             if (!ParseHostNames(value, &names)) {
                 return "must be host names or addresses separated by commas";
             }
             if (value.size() >= sizeof record.hosts) {
                 return "is longer than 127 characters";
             }
             SetFieldText(record.hosts, value);
             return "";
         },
         [](const WebRecord &record, int32_t) { return FieldText(record.hosts); }},
    };
    return fields;
}

}  // namespace

WebRecord DefaultWebRecord() {
    WebRecord record;
    // Clears the unused tails of the texts, the user slots and the hosts too, so no stray memory
    // is stored with the record.
    std::memset(&record, 0, sizeof record);
    record.version = kWebRecordVersion;
    record.length = sizeof record;
    SetFieldText(record.address, "127.0.0.1");
    return record;
}

WebRecord LoadWebRecord(system::SettingsStore &store) {
    WebRecord record =
        LoadVersionedRecord(store, kWebKey, offsetof(WebRecord, address), DefaultWebRecord());
    // Stored bytes may lack a terminator, and FieldText is used on these texts from here on, so
    // they are ended first.
    TerminateField(record.address);
    TerminateField(record.certFile);
    TerminateField(record.keyFile);
    TerminateField(record.hosts);
    // The count is used as an array bound by LoadWebConfig, UserNames, RemoveUser and
    // SetUserPassword; a stored 500 becomes 16 here, which keeps them inside users.
    record.userCount = std::min<uint32_t>(record.userCount, kMaxWebUsers);
    for (WebUser &user : record.users) {
        TerminateField(user.name);
    }
    // An address that does not parse falls back to loopback, the narrowest choice, rather than
    // reaching the listener.
    if (!IsAddressLiteral(FieldText(record.address))) {
        SetFieldText(record.address, "127.0.0.1");
    }
    return record;
}

bool SaveWebRecord(system::SettingsStore &store, const WebRecord &record) {
    return SaveVersionedRecord(store, kWebKey, kWebRecordVersion, record);
}

int32_t LoadWebPort() {
    alarm::HttpServerSettings settings;  // creates the record with its defaults when none is stored
    const int32_t port = settings.record.value0;
    // 0 is kept, since it means switched off; only a value outside 0 to 65535 is replaced by the
    // default.
    return port >= 0 && port <= 65535 ? port : kDefaultWebPort;
}

bool SaveWebPort(int32_t port) {
    // Constructing the settings loads the record, as LoadWebPort relies on, so only value0 differs
    // when it is saved.
    alarm::HttpServerSettings settings;
    settings.record.value0 = port;
    return settings.Save();
}

WebConfig LoadWebConfig(system::SettingsStore &store) {
    const WebRecord record = LoadWebRecord(store);
    WebConfig config;
    config.port = LoadWebPort();
    config.address = FieldText(record.address);
    config.certFile = FieldText(record.certFile);
    config.keyFile = FieldText(record.keyFile);
    // Copies only the slots in use; LoadWebRecord has already held userCount to the size of the
    // array.
    config.users.assign(record.users, record.users + record.userCount);
    // ParseHostNames may have added some names before it met a bad one, so a failure drops the
    // whole list instead of keeping a part.
    if (!ParseHostNames(FieldText(record.hosts), &config.hosts)) {
        config.hosts.clear();
    }
    return config;
}

bool ParseHostNames(const std::string &text, std::vector<std::string> *names) {
    names->clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string name = text.substr(at, end - at);
        // Brackets around an IPv6 address are removed, so "[::1]" is listed as "::1". The size
        // test leaves "[]" as it is, and it is then refused.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
            name = name.substr(1, name.size() - 2);
        }
        // Dotted IPv4 addresses already pass as plain names; an IPv6 address has colons and needs
        // the literal check below. An empty name, as in "a,,b", fails both. The lambda takes
        // unsigned char because std::isalnum is undefined for negative values.
        const bool plain = !name.empty() && name.size() < 254 &&
                           std::all_of(name.begin(), name.end(), [](unsigned char c) {
                               return std::isalnum(c) || c == '.' || c == '-';
                           });
        if (!plain && !IsAddressLiteral(name)) {
            return false;
        }
        names->push_back(name);
        // After the last name this is one past the size, which ends the loop: in "a,b" the second
        // name ends at 3 and at becomes 4. A single trailing comma therefore adds no empty name.
        at = end + 1;
    }
    return true;
}

bool IsLoopbackAddress(const std::string &address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return address == "::1" || address == "localhost";
}

std::string ListenProblem(const WebConfig &config) {
    if (IsLoopbackAddress(config.address)) {
        return "";
    }
    // TLS is asked for before users, so a configuration lacking both reports the certificate first
    // and the user once that is settled.
    if (!config.Tls()) {
        return "the address " + config.address +
               " is reachable from other computers and needs HTTPS: set web.certFile and "
               "web.keyFile with 'tovrek-host comm set'";
    }
    if (config.users.empty()) {
        return "the address " + config.address +
               " is reachable from other computers and needs a user: 'tovrek-host web user add "
               "NAME'";
    }
    return "";
}

bool ApplyWebAssignment(WebRecord &record, int32_t &port, const std::string &assignment,
                        bool *known, std::string *error) {
    // Splits at the first '=', so a value may contain more of them. Without any '=' no field
    // matches, and the result is false with *known false and *error untouched.
    const size_t equals = assignment.find('=');
    const std::string name = assignment.substr(0, equals);
    for (const Field &field : Fields()) {
        if (equals == std::string::npos || name != field.name) {
            continue;
        }
        *known = true;
        // The setter works on copies, so a refused value leaves the caller's record and port as
        // they were. "web.port=70000" fails in ParsePort and gives "web.port: must be a port
        // number from 0 to 65535".
        WebRecord changed = record;
        int32_t changedPort = port;
        const std::string problem = field.set(changed, changedPort, assignment.substr(equals + 1));
        if (!problem.empty()) {
            *error = name + ": " + problem;
            return false;
        }
        record = changed;
        port = changedPort;
        return true;
    }
    *known = false;
    return false;
}

std::string DescribeWeb(const WebRecord &record, int32_t port) {
    std::string text;
    for (const Field &field : Fields()) {
        text += std::string(field.name) + " = " + field.get(record, port) + "\n";
    }
    // Users are no entry of the field table, so they are added by name only; salts and hashes are
    // not printed.
    const std::vector<std::string> names = UserNames(record);
    text += "web users = ";
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    text += names.empty() ? "(none)\n" : "\n";
    return text;
}

std::string WebFieldsHelp() {
    std::string text;
    for (const Field &field : Fields()) {
        std::string name = field.name;
        // Pads names to a 22-character column; "web.port" gets 14 spaces. The maximum keeps a
        // longer name from being cut.
        name.resize(std::max<size_t>(name.size(), 22), ' ');
        text += "  " + name + field.help + "\n";
    }
    return text;
}

// The ranges are spelled out so that the locale has no say in what counts as a letter. The name
// must be shorter than the 64-byte field to leave room for its terminator.
bool ValidUserName(const std::string &name) {
    return !name.empty() && name.size() < sizeof(WebUser{}.name) &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
           });
}

bool SetUserPassword(WebRecord &record, const std::string &name, const std::string &password,
                     std::string *error) {
    if (!ValidUserName(name)) {
        *error = "a user name is 1 to 63 letters, digits, '.', '_' or '-'";
        return false;
    }
    if (password.size() < 8) {
        *error = "the password must be at least 8 characters long";
        return false;
    }
    // Starts as the first free slot and moves to the user's own slot if the name exists. A full
    // record therefore still accepts a new password for a known user; only a 17th name is refused.
    uint32_t index = record.userCount;
    for (uint32_t i = 0; i < record.userCount; ++i) {
        if (FieldText(record.users[i].name) == name) {
            index = i;
        }
    }
    if (index == kMaxWebUsers) {
        *error = "there are already " + std::to_string(kMaxWebUsers) + " users";
        return false;
    }
    // Built aside and copied in only once the hash succeeded, so a failure leaves the old password
    // in force.
    WebUser user;
    std::memset(&user, 0, sizeof user);
    SetFieldText(user.name, name);
    if (!HashPassword(password, kPasswordIterations, &user)) {
        *error = "the password hash could not be computed (OpenSSL failed)";
        return false;
    }
    record.users[index] = user;
    // Grows only when a user was added: with 5 users, replacing slot 3 gives max(5, 4) = 5, adding
    // at slot 5 gives max(5, 6) = 6.
    record.userCount = std::max(record.userCount, index + 1);
    return true;
}

bool RemoveUser(WebRecord &record, const std::string &name) {
    for (uint32_t i = 0; i < record.userCount; ++i) {
        if (FieldText(record.users[i].name) == name) {
            // Closes the gap so the users in use stay contiguous: removing slot 1 of 4 moves slots
            // 2 and 3 down to 1 and 2. The freed last slot is then zeroed, or a copy of its hash
            // would stay in the record.
            std::copy(record.users + i + 1, record.users + record.userCount, record.users + i);
            --record.userCount;
            std::memset(&record.users[record.userCount], 0, sizeof(WebUser));
            return true;
        }
    }
    return false;
}

std::vector<std::string> UserNames(const WebRecord &record) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < record.userCount; ++i) {
        names.push_back(FieldText(record.users[i].name));
    }
    return names;
}

}  // namespace tovrek::host::web
