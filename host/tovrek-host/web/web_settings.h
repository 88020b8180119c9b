// The web server's settings: the port of the web server record ("COMM\\HTTPSVR", offset 0), and
// the host's own web record (listen address, TLS files, users with salted password hashes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm/alarm_messages.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::host::web {}  // namespace tovrek::host::web

namespace tovrek::host::web {

// Stored encrypted as "Binary1" under "Software\\KORVA\\COMM\\WEB".
constexpr char kWebKey[] = "COMM\\WEB";
constexpr uint32_t kWebRecordVersion = 1;
constexpr int32_t kDefaultWebPort = 16080;
constexpr size_t kMaxWebUsers = 16;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// One user: PBKDF2-HMAC-SHA256 of the password with a random salt; the password is never kept.
struct WebUser {
    char name[64];
    uint8_t salt[kSaltBytes];
    uint8_t hash[kHashBytes];
    uint32_t iterations;
    uint32_t reserved;
};
static_assert(sizeof(WebUser) == 120);

// Little-endian, fixed layout; texts zero-terminated. A shorter stored record keeps the
// defaults for what it does not carry.
struct WebRecord {
    uint32_t version;
    uint32_t length;
    char address[64];    // where to listen; "127.0.0.1" by default
    char certFile[260];  // PEM certificate (chain); with keyFile, the server speaks TLS only
    char keyFile[260];
    uint32_t userCount;
    WebUser users[kMaxWebUsers];
    char hosts[128];  // further names the server answers to, comma-separated; was reserved (0)
};
static_assert(sizeof(WebRecord) == 2644);
static_assert(offsetof(WebRecord, users) == 596);

WebRecord DefaultWebRecord();
// Defaults when nothing usable is stored; texts terminated, userCount within its bound.
WebRecord LoadWebRecord(system::SettingsStore &store);
[[nodiscard]] bool SaveWebRecord(system::SettingsStore &store, const WebRecord &record);

// The port of the web server record; 0 switches the web server off.
int32_t LoadWebPort();
[[nodiscard]] bool SaveWebPort(int32_t port);

// Everything the server needs to start, read afresh.
struct WebConfig {
    int32_t port = kDefaultWebPort;
    std::string address = "127.0.0.1";
    std::string certFile;
    std::string keyFile;
    std::vector<WebUser> users;
    std::vector<std::string> hosts;  // names in the Host header besides the loopback ones

    bool Tls() const { return !certFile.empty() && !keyFile.empty(); }
};
WebConfig LoadWebConfig(system::SettingsStore &store);

// True for the addresses only this computer reaches.
bool IsLoopbackAddress(const std::string &address);
// Why the server must not listen with this configuration, or "" when it may: an address other
// computers reach needs TLS and at least one user, so that no password or picture crosses the
// network in the clear and nobody watches unnamed.
std::string ListenProblem(const WebConfig &config);

// The `comm` fields of the web server: web.port, web.address, web.certFile, web.keyFile,
// web.hosts.
// ApplyWebAssignment answers false with *error when the field is known but the value is not
// usable, and sets *known to whether the field is one of these.
bool ApplyWebAssignment(WebRecord &record, int32_t &port, const std::string &assignment,
                        bool *known, std::string *error);
std::string DescribeWeb(const WebRecord &record, int32_t port);
std::string WebFieldsHelp();

// Users. A name is 1 to 63 of A-Z a-z 0-9 . _ -; a password at least 8 bytes.
bool ValidUserName(const std::string &name);
// "cam.example,192.168.1.20,::1" -> its names; false when one is not a host name or address.
bool ParseHostNames(const std::string &text, std::vector<std::string> *names);
// Adds or replaces the user's password hash; false with *error when the record is full or the
// name or password is refused.
bool SetUserPassword(WebRecord &record, const std::string &name, const std::string &password,
                     std::string *error);
bool RemoveUser(WebRecord &record, const std::string &name);
std::vector<std::string> UserNames(const WebRecord &record);

}  // namespace tovrek::host::web
