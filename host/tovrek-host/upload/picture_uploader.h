// The host's picture upload: the alarm pictures announced by index files, and the alarm web
// pages, copied to the FTP (or SFTP) server of the FTP record so that the link in a message
// opens them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/mutex.h"

namespace tovrek::alarm {
struct FtpRecord;
}  // namespace tovrek::alarm

namespace tovrek::host::upload {}  // namespace tovrek::host::upload

namespace tovrek::host::upload {

struct UploadConfig {
    std::string installRoot;
    bool enabled = false;
    // "ftp://host[/base]" or "sftp://host[/base]"; without a scheme ftp:// is meant.
    std::string serverAddress;
    int port = 0;  // 0: the scheme's own port
    std::string user;
    std::string password;
    // Everything goes under this directory of the server (the first page directory of the
    // record): the link in a message is <webAddress>/<pageDirectory>/index.html.
    std::string pageDirectory;
    // FTP: refuse to log in without TLS instead of falling back to plain FTP.
    bool requireTls = false;
    // Certificates to trust besides the system's (FTP over TLS); empty: the system's only.
    std::string caFile;
    // SFTP: the server's key must be listed here (empty: ~/.ssh/known_hosts).
    std::string knownHostsFile;
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds transferTimeout{60};
    std::chrono::seconds scanInterval{10};
    std::chrono::milliseconds firstRetry{2000};
    std::chrono::milliseconds longestRetry{300000};
};

// The upload settings of an FTP record: server address, port, user (text at 268), password
// (text at 300), the first page directory and uploadEnabled.
UploadConfig UploadConfigFromFtpRecord(const alarm::FtpRecord &record,
                                       const std::string &installRoot);

// Created, started and stopped on the run loop's thread; uploads on its own thread, which is
// the only one that touches the counters except through the status mutex. Every transfer has a
// time limit, so Stop returns within a transfer's limit at worst (it also aborts a running one).
class PictureUploader {
public:
    // The settings fixed for the uploader's life.
    explicit PictureUploader(UploadConfig config);
    // The settings as stored now; called on the upload thread at its first pass, when woken and
    // at least every settingsInterval, so that a running host follows a change of the stored
    // settings (switched on or off, another server, another password) without a restart.
    using ConfigSource = std::function<UploadConfig()>;
    explicit PictureUploader(ConfigSource source,
                             std::chrono::seconds settingsInterval = std::chrono::seconds(30));
    ~PictureUploader();  // stops
    PictureUploader(const PictureUploader &) = delete;
    PictureUploader &operator=(const PictureUploader &) = delete;

    // Fixed settings: false with *error when they cannot work (disabled, bad address or
    // directory); the thread is then not started. With a ConfigSource the thread always starts
    // and the status line tells what is wrong with the stored settings.
    bool Start(std::string *error);
    void Stop();
    // Scans now instead of at the next interval (a retry wait after a failure still holds).
    void Wake();
    // One line for the host's status: sent, waiting, and the last error while failing; "" while
    // the stored settings switch upload off.
    std::string StatusLine() const;

    struct Counters {
        uint64_t picturesSent = 0;
        uint64_t pagesSent = 0;
        uint64_t indexWaiting = 0;  // index files left at the end of the last pass
        uint64_t passes = 0;        // completed scans (with or without a failure)
        bool failing = false;
        std::string lastError;
    };
    Counters Snapshot() const;

private:
    class Transfer;
    void Loop();
    // Reads the stored settings; when they changed, takes them with a new transfer handle (and
    // sends the pages again, to what may be another server). False when upload is off or the
    // settings cannot work.
    bool FollowStoredSettings(std::unique_ptr<Transfer> *transfer);
    // One scan: every index file, then the pages. False when the server failed.
    bool Pass(Transfer &transfer);
    // The pages of the alarm tree that changed since they were last sent.
    bool SendPages(Transfer &transfer, std::string *failure);

    // Worker thread only once started (Start reads the fixed ones before).
    UploadConfig config;
    const ConfigSource configSource;
    const std::chrono::seconds settingsInterval{30};
    bool settingsTaken = false;
    bool configUsable = false;
    std::string remoteBase;  // URL of the page directory, ending with "/"
    std::thread worker;
    std::atomic<bool> abortTransfers{false};  // set by Stop, read by a running transfer
    // Pages as last sent (modification time and size), touched by the worker thread only.
    std::map<std::string, std::pair<int64_t, int64_t>> sentPages;

    mutable platform::Mutex
        stateLock;  // guards the stop and wake requests, the counters and the status
    platform::ConditionVariable wakeUp;
    bool stopping GUARDED_BY(stateLock) = false;
    bool wakeRequested GUARDED_BY(stateLock) = false;
    Counters counters GUARDED_BY(stateLock);
    bool uploadOff GUARDED_BY(stateLock) = false;  // the stored settings switch upload off
    // Why the stored settings cannot work, "" when they can.
    std::string settingsProblem GUARDED_BY(stateLock);
};

}  // namespace tovrek::host::upload
