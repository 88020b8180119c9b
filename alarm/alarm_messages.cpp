// Alarm messages and the PostBox; the FTP and web server records.
#include "alarm/alarm_messages.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "alarm/logs.h"
#include "platform/base/mutex.h"
#include "platform/files/files.h"
#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "platform/url/url.h"
#include "system/global_codes.h"
#include "system/os_version.h"
#include "system/settings_store.h"

namespace tovrek::alarm {

namespace {

// How often an open that keeps failing is tried again, one millisecond apart, before the
// message is given up and the loss logged.
constexpr int kMessageOpenAttempts = 200;
// How many fresh names a released message may take when its name is taken in "Messages".
constexpr int kReleaseRenames = 4;

constexpr char kPieceDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr const char *kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// The message generator of the process. Seeded once: seeding from the clock for every name gave
// two messages of one second the same name. The seed mixes the process id in, so that two
// processes started in the same second draw different names as well. Several cameras draw
// from it at once, hence the lock.
class MessageGenerator {
public:
    static MessageGenerator &Instance() {
        static MessageGenerator generator;
        return generator;
    }

    // Three successive draws 0..32767, as the piece formula wants them.
    void Draw3(unsigned *r1, unsigned *r2, unsigned *r3) {
        platform::MutexLocker hold(engineLock);
        *r1 = engine() & 0x7FFF;
        *r2 = engine() & 0x7FFF;
        *r3 = engine() & 0x7FFF;
    }

private:
    MessageGenerator() {
        std::random_device device;
        std::seed_seq seed{static_cast<unsigned>(std::time(nullptr)),
                           static_cast<unsigned>(::getpid()), device(), device()};
        engine.seed(seed);
    }

    platform::Mutex engineLock;
    std::mt19937 engine GUARDED_BY(engineLock);
};

template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

bool Exists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string PostBoxDir(const std::string &installRoot) {
    return installRoot + "/PostBox/";
}

std::string MessagesDir(const std::string &installRoot) {
    return installRoot + "/PostBox/Messages/";
}

// "%H:%M:%S UTC %B %d %Y " in UTC with English month names, whatever locale the host process
// has switched to.
std::string MessageTime(std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d UTC %s %02d %04d ", utc.tm_hour, utc.tm_min,
                  utc.tm_sec, kMonthNames[utc.tm_mon], utc.tm_mday, utc.tm_year + 1900);
    return text;
}

}  // namespace

// ---- Records

FtpRecord DefaultFtpRecord() {
    FtpRecord record;
    std::memset(&record, 0, sizeof record);
    CopyText(record.serverAddress, kDefaultFtpServer);
    record.uploadEnabled = 0;
    record.ftpPort = 21;
    CopyText(record.webAddress, kDefaultWebAddress);
    record.value1112 = 1;
    record.value1116 = 0;
    record.linkEnabled = 1;
    record.value1124 = 0;
    record.value1128 = 1;
    record.value1136 = 100;
    return record;
}

HttpServerRecord DefaultHttpServerRecord() {
    HttpServerRecord record;
    std::memset(&record, 0, sizeof record);
    record.value0 = 16080;
    record.value8 = 1;
    CopyText(record.host24, kDefaultWebServerHost);
    record.value544 = 2;
    record.value548 = 2;
    record.value552 = 1;
    record.value556 = 1;
    record.value560 = 2;
    return record;
}

FtpSettings::FtpSettings()
    : record(DefaultFtpRecord()), store(std::make_unique<system::SettingsStore>()) {
    Load();
    if (record.pageDirectories[0][0] == '\0') {
        for (auto &directory : record.pageDirectories) {
            CopyText(directory, RandomPieces().c_str());
        }
        Save();
    }
}

FtpSettings::~FtpSettings() = default;

void FtpSettings::Load() {
    store->ReadBlob(kFtpSettingsKey, kSettingsValueName, &record, sizeof record);
}

bool FtpSettings::Save() {
    return store->WriteBlob(kFtpSettingsKey, kSettingsValueName, &record, sizeof record);
}

HttpServerSettings::HttpServerSettings()
    : record(DefaultHttpServerRecord()), store(std::make_unique<system::SettingsStore>()) {
    const system::OsVersion version;
    const std::string name = system::SharedObjectName(version, system::kHttpDbMutexName);
    httpDataMutex.Reset(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
    if (!httpDataMutex.IsValid()) {
        httpDataMutex.Reset(CreateMutexA(nullptr, FALSE, name.c_str()));
    }
    if (httpDataMutex.IsValid()) {
        system::SecureSharedObject(version, httpDataMutex.Get());
    }
    // Loading and saving at once makes a missing record exist with the defaults.
    Load();
    Save();
}

HttpServerSettings::~HttpServerSettings() = default;

void HttpServerSettings::Load() {
    // An abandoned mutex is handed over, so a dead holder cannot block it; a stopped one costs
    // the store's bounded wait.
    const bool held = httpDataMutex.IsValid() &&
                      store->WaitForRecordMutex(httpDataMutex.Get(), system::kHttpDbMutexName);
    store->ReadBlob(kHttpServerSettingsKey, kSettingsValueName, &record, sizeof record);
    if (held) {
        ReleaseMutex(httpDataMutex.Get());
    }
}

bool HttpServerSettings::Save() {
    const bool held = httpDataMutex.IsValid() &&
                      store->WaitForRecordMutex(httpDataMutex.Get(), system::kHttpDbMutexName);
    const bool stored =
        store->WriteBlob(kHttpServerSettingsKey, kSettingsValueName, &record, sizeof record);
    if (held) {
        ReleaseMutex(httpDataMutex.Get());
    }
    return stored;
}

// ---- Names

char RandomPiece() {
    unsigned r1 = 0;
    unsigned r2 = 0;
    unsigned r3 = 0;
    MessageGenerator::Instance().Draw3(&r1, &r2, &r3);
    const unsigned value = (r1 / 8192 + r2 / 1024 + r3 % 2) % 256;  // 0..35
    return kPieceDigits[value];
}

std::string RandomPieces() {
    std::string pieces;
    for (int i = 0; i < 8; ++i) {
        pieces.push_back(RandomPiece());
    }
    return pieces;
}

std::string NewMessageName(const std::string &installRoot, const std::string &pendingDir) {
    for (;;) {
        std::string name = RandomPieces() + ".msg";
        if (!Exists(PostBoxDir(installRoot) + name) && !Exists(MessagesDir(installRoot) + name) &&
            !Exists(pendingDir + name)) {
            return name;
        }
    }
}

// ---- Composing and writing

std::string MessageLink(const FtpRecord &record) {
    if (record.uploadEnabled == 0 || record.linkEnabled == 0) {
        return "";
    }
    char webAddress[sizeof record.webAddress + 1] = {};
    std::memcpy(webAddress, record.webAddress, sizeof record.webAddress);
    char directory[sizeof record.pageDirectories[0] + 1] = {};
    std::memcpy(directory, record.pageDirectories[0], sizeof record.pageDirectories[0]);
    const std::string link = std::string(webAddress) + "/" + directory + "/index.html";
    if (platform::ParseUrl(link, nullptr)) {
        return link;
    }
    const std::string withScheme = "http://" + link;
    if (platform::ParseUrl(withScheme, nullptr)) {
        return withScheme;
    }
    return "";
}

std::string ComposeAlarmMessage(const char *text, std::time_t now, const FtpRecord &record) {
    std::string message = "KORVA Alarm " + MessageTime(now) + (text != nullptr ? text : "");
    if (record.uploadEnabled != 0 && record.linkEnabled != 0) {
        // The line break comes with a link that is enabled, even when the address is unusable.
        message += "\r\n" + MessageLink(record);
    }
    message += "\r\n";
    return message;
}

bool WriteAlarmMessage(const std::string &installRoot, const std::string &pendingDir,
                       const char *text) {
    std::string message;
    {
        FtpSettings ftp;
        message = ComposeAlarmMessage(text, std::time(nullptr), ftp.record);
    }
    // Written whole under a temporary name, then given its message name: a killed process or a
    // full disk leaves no cut message that a sender would deliver as if it were whole, and a
    // name planted in the directory is never written through.
    std::string temporary;
    platform::UniqueHandle file;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kMessageOpenAttempts; ++attempt) {
        file.Reset(CreateTemporaryFileA(pendingDir.c_str(), 0, FILE_FLAG_GROUP_READ, &temporary));
        if (file.IsValid()) {
            break;
        }
        error = GetLastError();
        Sleep(1);
    }
    if (!file.IsValid()) {
        ErrorLog().Write(("Alarm message lost: cannot create a file in " + pendingDir + ": " +
                          platform::SystemErrorText(error))
                             .c_str());
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file.Get(), message.data(), static_cast<DWORD>(message.size()), &written,
                        nullptr);
    error = GetLastError();
    // Checked: a message whose close failed is not known to be whole.
    if (!file.Close() && ok) {
        ok = FALSE;
        error = GetLastError();
    }
    std::string path;
    for (int attempt = 0; ok && attempt < kMessageOpenAttempts; ++attempt) {
        // No replacing: a name another writer took in the meantime is never overwritten.
        path = pendingDir + NewMessageName(installRoot, pendingDir);
        if (MoveFileExA(temporary.c_str(), path.c_str(), 0)) {
            return true;
        }
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            ok = FALSE;
        }
    }
    DeleteFileA(temporary.c_str());
    ErrorLog().Write(("Alarm message lost: cannot write it in " + pendingDir + ": " +
                      platform::SystemErrorText(error))
                         .c_str());
    return false;
}

// ---- Release

bool DispatchMessages(const std::string &installRoot, const std::string &pendingDir,
                      system::SettingsStore &store) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((pendingDir + "*.msg").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return true;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.emplace_back(found.cFileName);
        }
    } while (FindNextFileA(find, &found));
    FindClose(find);

    // Once for a run of failures: on a full disk every frame of the alarm tries again.
    static std::atomic<bool> copyFailureReported{false};
    bool allReleased = true;
    for (const std::string &pendingName : names) {
        const std::string source = pendingDir + pendingName;
        if (store.GetSystemMode() != system::kModeArmed) {
            DeleteFileA(source.c_str());
            continue;
        }
        // Without "Messages" a message could never be released and would be dropped with the
        // next clearing of the pending directory.
        CreateDirectoryA((installRoot + "/PostBox").c_str(), nullptr);
        CreateDirectoryA((installRoot + "/PostBox/Messages").c_str(), nullptr);
        std::string name = pendingName;
        bool moved = false;
        for (int rename = 0; rename <= kReleaseRenames && !moved; ++rename) {
            moved = MoveFileA(source.c_str(), (MessagesDir(installRoot) + name).c_str()) != 0;
            if (!moved) {
                const DWORD error = GetLastError();
                if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
                    break;  // stays pending for the next dispatch
                }
                name = NewMessageName(installRoot, pendingDir);
            }
        }
        if (!moved) {
            continue;
        }
        const std::string kept = MessagesDir(installRoot) + name;
        if (!CopyFileA(kept.c_str(), (PostBoxDir(installRoot) + name).c_str(), FALSE)) {
            // Only the PostBox copy is delivered: without it the message would sit in
            // "Messages" unsent. Pending again, it is released by the next dispatch (every frame
            // of the alarm) once the disk has room.
            const DWORD error = GetLastError();
            MoveFileA(kept.c_str(), source.c_str());
            allReleased = false;
            if (!copyFailureReported.exchange(true)) {
                ErrorLog().Write(("Alarm message " + name + " not put into " +
                                  PostBoxDir(installRoot) +
                                  " yet: " + platform::SystemErrorText(error) + "; kept pending")
                                     .c_str());
            }
            continue;
        }
        copyFailureReported.store(false);
        store.SignalStateChange();
    }
    return allReleased;
}

}  // namespace tovrek::alarm
