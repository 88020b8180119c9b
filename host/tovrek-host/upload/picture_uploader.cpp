// Upload of the alarm pictures named by index files and of the alarm web pages, through libcurl.
#include "host/tovrek-host/upload/picture_uploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "alarm/alarm_messages.h"
#include "alarm/alarm_pictures.h"
#include "alarm/logs.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "platform/base/unique_fd.h"
#include "platform/url/url.h"

namespace tovrek::host::upload {
namespace {

namespace fs = std::filesystem;

bool IsDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// "00000012.jpg": the only picture names the cameras write.
bool IsPictureName(const std::string &name) {
    return name.size() == 12 && name.compare(8, 4, ".jpg") == 0 && IsDigits(name.substr(0, 8));
}

// The page directory becomes one path segment on the server: no separators, no "." or "..",
// nothing that would need escaping in a URL.
bool IsSafeSegment(const std::string &name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_' || c == '.';
    });
}

// Opens a regular file for reading, never through a link: the directories may be writable by
// the camera group, and a planted link must not publish another file on the server.
platform::UniqueFd OpenRegular(const std::string &path, int64_t *size, int64_t *mtime = nullptr) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return platform::UniqueFd();
    }
    *size = st.st_size;
    if (mtime != nullptr) {
        *mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return fd;
}

// One picture to send and the index files that announce it.
struct PendingPicture {
    std::string localPath;
    std::string remotePath;  // relative to the page directory: "Cam<n>/JPG/<name>"
    std::vector<std::string> indexFiles;
};

// Reads an index file; false when it is not (yet) a whole record.
bool ReadIndexRecord(const std::string &path, alarm::PictureRecord *record) {
    int64_t size = 0;
    platform::UniqueFd fd = OpenRegular(path, &size);
    if (!fd.IsValid() || size < static_cast<int64_t>(sizeof(alarm::PictureRecord))) {
        return false;
    }
    return ::pread(fd.Get(), record, sizeof *record, 0) ==
           static_cast<ssize_t>(sizeof(alarm::PictureRecord));
}

// The picture an index file of the PostBox names: its path must be an alarm picture of this
// install root, whatever else the record says.
bool PostBoxPicture(const std::string &installRoot, const alarm::PictureRecord &record,
                    PendingPicture *picture) {
    const std::string path = alarm::RecordText(record.picturePath);
    const std::string prefix = installRoot + "/Alarm/Cam";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string rest = path.substr(prefix.size());  // "<n>/JPG/<name>"
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || !IsDigits(rest.substr(0, slash)) ||
        rest.compare(slash, 5, "/JPG/") != 0 || !IsPictureName(rest.substr(slash + 5))) {
        return false;
    }
    picture->localPath = path;
    picture->remotePath = "Cam" + rest;
    return true;
}

size_t ReadFromFd(char *buffer, size_t size, size_t count, void *data) {
    const int fd = *static_cast<int *>(data);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size * count);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            return CURL_READFUNC_ABORT;
        }
    }
}

int AbortWhenStopping(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool> *>(data)->load() ? 1 : 0;
}

// The URL of the page directory (ending with "/"), or false with *error when the settings
// cannot work.
bool ResolveRemoteBase(const UploadConfig &config, std::string *remoteBase, std::string *error) {
    std::string address = config.serverAddress;
    if (address.find("://") == std::string::npos) {
        address = "ftp://" + address;
    }
    platform::UrlParts parts;
    if (!platform::ParseUrl(address, &parts) ||
        (parts.scheme != "ftp" && parts.scheme != "ftps" && parts.scheme != "sftp")) {
        *error = "the upload server address is not an ftp://, ftps:// or sftp:// address";
        return false;
    }
    if (!parts.userInfo.empty() || !parts.query.empty() || !parts.fragment.empty()) {
        *error = "the upload server address must not carry a user, a query or a fragment";
        return false;
    }
    if (!IsSafeSegment(config.pageDirectory)) {
        *error = "the page directory must be letters, digits, '-', '_' or '.'";
        return false;
    }
    int port = config.port > 0 ? config.port : parts.port;
    // The record's port defaults to FTP's; an sftp:// address with it means SSH's.
    if (parts.scheme == "sftp" && (port == 21 || port <= 0)) {
        port = 22;
    }
    if (port > 65535) {
        *error = "the upload server port is out of range";
        return false;
    }
    std::string path = parts.path;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    // SFTP paths are absolute; without one the user's home directory is meant, as with FTP.
    if (parts.scheme == "sftp" && path.empty()) {
        path = "/~";
    }
    *remoteBase = parts.scheme + "://" + parts.host + (port > 0 ? ":" + std::to_string(port) : "") +
                  path + "/" + config.pageDirectory + "/";
    return true;
}

bool SameSettings(const UploadConfig &a, const UploadConfig &b) {
    auto fields = [](const UploadConfig &c) {
        return std::tie(c.installRoot, c.enabled, c.serverAddress, c.port, c.user, c.password,
                        c.pageDirectory, c.requireTls, c.caFile, c.knownHostsFile, c.connectTimeout,
                        c.transferTimeout, c.scanInterval, c.firstRetry, c.longestRetry);
    };
    return fields(a) == fields(b);
}

}  // namespace

UploadConfig UploadConfigFromFtpRecord(const alarm::FtpRecord &record,
                                       const std::string &installRoot) {
    UploadConfig config;
    config.installRoot = installRoot;
    config.enabled = record.uploadEnabled != 0;
    config.serverAddress = alarm::RecordText(record.serverAddress);
    config.port = record.ftpPort;
    config.user = alarm::FtpUser(record);
    config.password = alarm::FtpPassword(record);
    config.pageDirectory = alarm::RecordText(record.pageDirectories[0]);
    // Falling back to plain FTP would let anyone on the way read the password: a server on
    // another computer must speak TLS.
    std::string host = config.serverAddress;
    if (const size_t scheme = host.find("://"); scheme != std::string::npos) {
        host.erase(0, scheme + 3);
    }
    host = host.substr(0, host.find_first_of("/:"));
    config.requireTls = !delivery::IsLoopbackHost(host);
    return config;
}

// One libcurl handle, kept for the worker's life so that the control connection is reused.
class PictureUploader::Transfer {
public:
    Transfer(const UploadConfig &config, std::atomic<bool> *abort) : curl(curl_easy_init()) {
        if (curl == nullptr) {
            return;
        }
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps,sftp");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadFromFd);
        curl_easy_setopt(curl, CURLOPT_READDATA, &fd);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
        curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS,
                         static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(config.connectTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(config.transferTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         static_cast<long>(config.transferTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_USE_SSL,
                         static_cast<long>(config.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
        if (!config.caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, config.caFile.c_str());
        }
        if (!config.user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, config.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
        }
        std::string knownHosts = config.knownHostsFile;
        if (knownHosts.empty()) {
            const char *home = std::getenv("HOME");
            knownHosts = std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
        }
        // libcurl then refuses a server whose key is not listed.
        curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, knownHosts.c_str());
    }
    ~Transfer() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // Sends the open file to url; false with error when the server did not take it whole.
    bool Put(const std::string &url, platform::UniqueFd file, int64_t size, std::string *error) {
        if (curl == nullptr) {
            *error = "libcurl cannot be initialised";
            return false;
        }
        fd = file.Get();
        errorText[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        const CURLcode result = curl_easy_perform(curl);
        fd = -1;
        if (result == CURLE_OK) {
            return true;
        }
        *error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        return false;
    }

private:
    CURL *curl;
    int fd = -1;
    char errorText[CURL_ERROR_SIZE] = {};
};

PictureUploader::PictureUploader(UploadConfig settings) : config(std::move(settings)) {}

PictureUploader::PictureUploader(ConfigSource source, std::chrono::seconds interval)
    : configSource(std::move(source)), settingsInterval(interval), uploadOff(true) {}

PictureUploader::~PictureUploader() {
    Stop();
}

bool PictureUploader::Start(std::string *error) {
    if (worker.joinable()) {
        return true;
    }
    if (!configSource) {
        if (!config.enabled) {
            *error = "upload is not enabled";
            return false;
        }
        if (!ResolveRemoteBase(config, &remoteBase, error)) {
            return false;
        }
        configUsable = true;
    }
    static std::once_flag curlInitialised;
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    {
        platform::MutexLocker lock(stateLock);
        stopping = false;
    }
    abortTransfers = false;
    worker = std::thread([this] { Loop(); });
    return true;
}

void PictureUploader::Stop() {
    {
        platform::MutexLocker lock(stateLock);
        stopping = true;
    }
    abortTransfers = true;
    wakeUp.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void PictureUploader::Wake() {
    {
        platform::MutexLocker lock(stateLock);
        wakeRequested = true;
    }
    wakeUp.notify_all();
}

PictureUploader::Counters PictureUploader::Snapshot() const {
    platform::MutexLocker lock(stateLock);
    return counters;
}

std::string PictureUploader::StatusLine() const {
    {
        platform::MutexLocker lock(stateLock);
        if (uploadOff) {
            return "";
        }
        if (!settingsProblem.empty()) {
            return "upload off: " + settingsProblem;
        }
    }
    const Counters now = Snapshot();
    std::string line = "upload: " + std::to_string(now.picturesSent) + " pictures and " +
                       std::to_string(now.pagesSent) + " pages sent, " +
                       std::to_string(now.indexWaiting) + " waiting";
    if (now.failing) {
        line += "; failing: " + now.lastError;
    }
    return line;
}

bool PictureUploader::FollowStoredSettings(std::unique_ptr<Transfer> *transfer) {
    UploadConfig fresh = configSource();
    if (settingsTaken && SameSettings(fresh, config)) {
        return false;  // also a problem of the settings is said once, not at every read
    }
    settingsTaken = true;
    config = std::move(fresh);
    std::string problem;
    std::string base;
    configUsable = config.enabled && ResolveRemoteBase(config, &base, &problem);
    transfer->reset();
    if (configUsable) {
        remoteBase = base;
        *transfer = std::make_unique<Transfer>(config, &abortTransfers);
        sentPages.clear();
    }
    {
        platform::MutexLocker lock(stateLock);
        uploadOff = !config.enabled;
        settingsProblem = config.enabled ? problem : "";
    }
    if (config.enabled && !configUsable) {
        alarm::ErrorLog().Write(("Upload not started: " + problem).c_str());
    }
    return true;
}

void PictureUploader::Loop() {
    std::unique_ptr<Transfer> transfer;
    if (!configSource) {
        transfer = std::make_unique<Transfer>(config, &abortTransfers);
    }
    auto retry = config.firstRetry;
    auto nextSettingsRead = std::chrono::steady_clock::time_point{};
    bool woken = false;
    for (;;) {
        if (configSource && (woken || std::chrono::steady_clock::now() >= nextSettingsRead)) {
            if (FollowStoredSettings(&transfer)) {
                retry = config.firstRetry;
            }
            nextSettingsRead = std::chrono::steady_clock::now() + settingsInterval;
        }
        const bool ok = configUsable && transfer != nullptr ? Pass(*transfer) : true;
        platform::MutexLocker lock(stateLock);
        if (stopping) {
            return;
        }
        if (ok) {
            retry = config.firstRetry;
            wakeUp.wait_for(lock, config.scanInterval,
                            [this]() REQUIRES(stateLock) { return stopping || wakeRequested; });
        } else {
            // A server that is down is not asked again at once: the wait doubles up to a bound.
            wakeUp.wait_for(lock, retry, [this]() REQUIRES(stateLock) { return stopping; });
            retry = std::min(retry * 2, config.longestRetry);
        }
        woken = wakeRequested;
        wakeRequested = false;
        if (stopping) {
            return;
        }
    }
}

bool PictureUploader::Pass(Transfer &transfer) {
    // Gather the index files; both of one picture (PostBox and Ftp) are served by one transfer.
    std::map<std::string, PendingPicture> pictures;
    uint64_t unreadable = 0;
    const fs::path root(config.installRoot);
    std::error_code scanError;
    for (fs::directory_iterator it(root / "Alarm", scanError), end; !scanError && it != end;
         it.increment(scanError)) {
        const std::string camDir = it->path().filename().string();
        if (camDir.size() < 4 || camDir.compare(0, 3, "Cam") != 0 || !IsDigits(camDir.substr(3))) {
            continue;
        }
        std::error_code error;
        for (fs::directory_iterator ipr(it->path() / "JPG" / "Ftp", error), iprEnd;
             !error && ipr != iprEnd; ipr.increment(error)) {
            const std::string name = ipr->path().filename().string();
            if (name.size() != 12 || name.compare(8, 4, ".ipr") != 0 ||
                !IsDigits(name.substr(0, 8))) {
                continue;
            }
            alarm::PictureRecord record;
            if (!ReadIndexRecord(ipr->path().string(), &record)) {
                ++unreadable;
                continue;
            }
            // The file's own name decides the picture; the record cannot point elsewhere.
            const std::string pictureName = name.substr(0, 8) + ".jpg";
            const std::string local = (it->path() / "JPG" / pictureName).string();
            PendingPicture &picture = pictures[local];
            picture.localPath = local;
            picture.remotePath = camDir + "/JPG/" + pictureName;
            picture.indexFiles.push_back(ipr->path().string());
        }
    }
    std::error_code error;
    for (fs::directory_iterator ipr(root / "PostBox", error), end; !error && ipr != end;
         ipr.increment(error)) {
        if (ipr->path().extension() != ".ipr") {
            continue;
        }
        alarm::PictureRecord record;
        PendingPicture named;
        if (!ReadIndexRecord(ipr->path().string(), &record) ||
            !PostBoxPicture(config.installRoot, record, &named)) {
            ++unreadable;
            continue;
        }
        PendingPicture &picture = pictures[named.localPath];
        picture.localPath = named.localPath;
        picture.remotePath = named.remotePath;
        picture.indexFiles.push_back(ipr->path().string());
    }

    uint64_t waiting = unreadable;
    uint64_t sentNow = 0;
    bool ok = true;
    std::string failure;
    for (auto &[local, picture] : pictures) {
        if (!ok) {
            waiting += picture.indexFiles.size();
            continue;
        }
        int64_t size = 0;
        platform::UniqueFd file = OpenRegular(local, &size);
        if (!file.IsValid() && errno == ENOENT) {
            // The picture is gone (removed by retention or by hand): nothing left to announce.
            for (const std::string &index : picture.indexFiles) {
                ::unlink(index.c_str());
            }
            continue;
        }
        if (!file.IsValid()) {
            waiting += picture.indexFiles.size();
            continue;
        }
        if (!transfer.Put(remoteBase + picture.remotePath, std::move(file), size, &failure)) {
            ok = false;
            waiting += picture.indexFiles.size();
            continue;
        }
        ++sentNow;
        // Only now that the server holds the picture may its announcements go.
        for (const std::string &index : picture.indexFiles) {
            if (::unlink(index.c_str()) != 0 && errno != ENOENT) {
                ++waiting;
            }
        }
    }
    if (ok && !abortTransfers) {
        {
            platform::MutexLocker lock(stateLock);
            counters.picturesSent += sentNow;
        }
        sentNow = 0;
        ok = SendPages(transfer, &failure);
    }

    bool startedFailing = false;
    bool recovered = false;
    {
        platform::MutexLocker lock(stateLock);
        counters.picturesSent += sentNow;
        counters.indexWaiting = waiting;
        ++counters.passes;
        if (abortTransfers) {
            return true;  // stopping: an aborted transfer is no failure of the server
        }
        startedFailing = !ok && !counters.failing;
        recovered = ok && counters.failing;
        counters.failing = !ok;
        if (!ok) {
            counters.lastError = failure;
        }
    }
    // One line per failure episode, one when it ends; never the password (not in the URL).
    if (startedFailing) {
        alarm::ErrorLog().Write(("Upload to " + remoteBase + " failed: " + failure +
                                 "; the files wait and the upload is retried")
                                    .c_str());
    } else if (recovered) {
        alarm::ErrorLog().Write(("Upload to " + remoteBase + " works again").c_str());
    }
    return ok;
}

bool PictureUploader::SendPages(Transfer &transfer, std::string *failure) {
    // The pages of the alarm tree, with the paths their links use relative to each other.
    std::vector<std::string> pages = {"index.html", "History.html", "korvasmall.jpg",
                                      "behuizing1.jpg"};
    const fs::path alarmDir = fs::path(config.installRoot) / "Alarm";
    std::error_code scanError;
    for (fs::directory_iterator it(alarmDir, scanError), end; !scanError && it != end;
         it.increment(scanError)) {
        const std::string camDir = it->path().filename().string();
        if (camDir.size() >= 4 && camDir.compare(0, 3, "Cam") == 0 && IsDigits(camDir.substr(3))) {
            pages.push_back(camDir + "/Alarm.html");
        }
    }
    uint64_t sent = 0;
    bool ok = true;
    for (const std::string &page : pages) {
        int64_t size = 0;
        int64_t mtime = 0;
        platform::UniqueFd file = OpenRegular((alarmDir / page).string(), &size, &mtime);
        if (!file.IsValid()) {
            continue;
        }
        const auto stamp = std::make_pair(mtime, size);
        auto known = sentPages.find(page);
        if (known != sentPages.end() && known->second == stamp) {
            continue;
        }
        if (!transfer.Put(remoteBase + page, std::move(file), size, failure)) {
            ok = false;
            break;
        }
        sentPages[page] = stamp;
        ++sent;
    }
    platform::MutexLocker lock(stateLock);
    counters.pagesSent += sent;
    return ok;
}

}  // namespace tovrek::host::upload
