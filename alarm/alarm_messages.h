// Alarm messages (".msg" files): composing them in the pending directory, releasing them into
// the PostBox, and the two records of the host's communication services they depend on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::alarm {

// Registry places of the two records (under the settings store's root key).
constexpr char kFtpSettingsKey[] = "COMM\\FTP";
constexpr char kHttpServerSettingsKey[] = "COMM\\HTTPSVR";
constexpr char kSettingsValueName[] = "Binary1";

// Defaults of the host names; placeholders, the host's setup replaces them.
constexpr char kDefaultFtpServer[] = "ftp://ftp.example.invalid";
constexpr char kDefaultWebAddress[] = "http://www.example.invalid";
constexpr char kDefaultWebServerHost[] = "web.example.invalid";

// The FTP and web publishing record ("COMM\\FTP"), 1140 bytes. Fields named after their
// offset belong to the host; this system keeps them as stored.
struct FtpRecord {
    char serverAddress[260];
    int32_t uploadEnabled;
    int32_t ftpPort;
    char text268[32];
    char text300[32];
    char webAddress[260];
    char text592[260];
    char pageDirectories[5][24];
    uint8_t reserved972[140];
    int32_t value1112;
    int32_t value1116;
    int32_t linkEnabled;
    int32_t value1124;
    int32_t value1128;
    uint32_t reserved1132;
    int32_t value1136;
};
static_assert(sizeof(FtpRecord) == 1140);
static_assert(offsetof(FtpRecord, webAddress) == 332);
static_assert(offsetof(FtpRecord, pageDirectories) == 852);
static_assert(offsetof(FtpRecord, value1112) == 1112);
static_assert(offsetof(FtpRecord, linkEnabled) == 1120);
static_assert(offsetof(FtpRecord, value1136) == 1136);

// A text field of a stored record: up to its first NUL, or all of it when it has none.
template <size_t N>
std::string RecordText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The FTP record's login fields, which the system leaves to the host: the user at offset 268,
// the password at offset 300 (31 characters each).
inline std::string FtpUser(const FtpRecord &record) {
    return RecordText(record.text268);
}
inline std::string FtpPassword(const FtpRecord &record) {
    return RecordText(record.text300);
}

// The web server record ("COMM\\HTTPSVR"), 616 bytes; every field is the host's.
struct HttpServerRecord {
    int32_t value0;
    int32_t value4;
    int32_t value8;
    int32_t value12;
    int32_t value16;
    int32_t value20;
    char host24[128];
    char text152[260];
    int32_t value412;
    char text416[128];
    int32_t value544;
    int32_t value548;
    int32_t value552;
    int32_t value556;
    int32_t value560;
    char text564[10];
    char text574[42];
};
static_assert(sizeof(HttpServerRecord) == 616);
static_assert(offsetof(HttpServerRecord, value412) == 412);
static_assert(offsetof(HttpServerRecord, text564) == 564);

// Short-lived view of the FTP record: built, used and destroyed within one operation.
// Construction loads the record and, on first use, generates and stores the page directories.
class FtpSettings {
public:
    FtpSettings();
    ~FtpSettings();
    FtpSettings(const FtpSettings &) = delete;
    FtpSettings &operator=(const FtpSettings &) = delete;

    // Reads the stored record; a missing or unreadable one leaves the current values.
    void Load();
    // Stores the record.
    bool Save();  // false when the record could not be stored

    FtpRecord record;

private:
    std::unique_ptr<system::SettingsStore> store;
};

// Short-lived view of the web server record. Construction opens (or creates) the record's
// mutex ("KORVAHttpDBMutex", the HTTP data mutex), loads the record and writes it back, so that the
// record exists afterwards.
class HttpServerSettings {
public:
    HttpServerSettings();
    ~HttpServerSettings();  // closes the mutex
    HttpServerSettings(const HttpServerSettings &) = delete;
    HttpServerSettings &operator=(const HttpServerSettings &) = delete;

    // Both hold the record's mutex while they run.
    void Load();
    bool Save();  // false when the record could not be stored

    HttpServerRecord record;

private:
    std::unique_ptr<system::SettingsStore> store;
    platform::UniqueHandle httpDataMutex;
};

// The defaults of both records.
FtpRecord DefaultFtpRecord();
HttpServerRecord DefaultHttpServerRecord();

// One character 0-9a-z from three draws of the process's message generator.
char RandomPiece();
// Eight random pieces.
std::string RandomPieces();

// A message file name ("xxxxxxxx.msg") that exists neither in the PostBox, nor in
// "PostBox/Messages", nor in pendingDir. installRoot has no trailing "/"; pendingDir has one.
std::string NewMessageName(const std::string &installRoot, const std::string &pendingDir);

// The link of a message from the FTP record, or "" when none is to be added.
std::string MessageLink(const FtpRecord &record);
// The full text of a message: "KORVA Alarm ", the UTC time of now, text, the link line if
// any, CR LF.
std::string ComposeAlarmMessage(const char *text, std::time_t now, const FtpRecord &record);

// Composes a message (time now, link from the stored FTP record) and writes it as a new file in
// pendingDir. False when the file could not be written after the bounded retry (logged).
bool WriteAlarmMessage(const std::string &installRoot, const std::string &pendingDir,
                       const char *text);

// Releases every pending message of pendingDir into the PostBox when the system mode is 3
// (moved to "PostBox/Messages", copied to "PostBox", the host woken), deletes it otherwise.
// A message whose PostBox copy cannot be written goes back to pendingDir for the next dispatch
// (its loss is logged once until a copy succeeds); false when one did.
bool DispatchMessages(const std::string &installRoot, const std::string &pendingDir,
                      system::SettingsStore &store);

}  // namespace tovrek::alarm
