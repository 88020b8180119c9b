// The retention keeper: which alarm pictures may go, oldest first, and the one history line of
// each purge.
#include "host/tovrek-host/retention/retention_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "alarm/alarm_pictures.h"
#include "alarm/logs.h"
#include "platform/base/unique_fd.h"

namespace tovrek::host::retention {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr size_t kMessageReadLimit = 4096;

bool IsDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

struct Picture {
    int32_t camera = 0;
    int32_t number = 0;
    std::string path;
    int64_t mtime = 0;   // seconds
    uint64_t bytes = 0;  // allocated on disk
};

bool StatvfsSpace(const std::string &path, DiskSpace *space) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return false;
    }
    space->totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    space->freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

// A small text file's start, never through a link.
std::string ReadHead(const std::string &path, size_t limit) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::string();
    }
    std::string text(limit, '\0');
    const ssize_t n = ::pread(fd.Get(), text.data(), limit, 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The picture number a message names ("first alarm picture = 00000012.jpg"), or -1.
int32_t MessagePictureNumber(const std::string &text) {
    static const std::string kMarker = "first alarm picture = ";
    const size_t at = text.find(kMarker);
    if (at == std::string::npos || text.size() < at + kMarker.size() + 8) {
        return -1;
    }
    const std::string digits = text.substr(at + kMarker.size(), 8);
    return IsDigits(digits) ? std::stoi(digits) : -1;
}

bool DirectoryHasFiles(const fs::path &dir) {
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        return true;
    }
    return false;
}

std::string DayText(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Every alarm picture, by camera.
std::map<int32_t, std::vector<Picture>> ScanAlarmPictures(const fs::path &root) {
    std::map<int32_t, std::vector<Picture>> byCamera;
    std::error_code scanError;
    for (fs::directory_iterator cam(root / "Alarm", scanError), end; !scanError && cam != end;
         cam.increment(scanError)) {
        const std::string camName = cam->path().filename().string();
        if (camName.size() < 4 || camName.compare(0, 3, "Cam") != 0 ||
            !IsDigits(camName.substr(3)) || camName.size() > 12) {
            continue;
        }
        const int32_t camera = std::stoi(camName.substr(3));
        std::vector<Picture> &pictures = byCamera[camera];
        std::error_code error;
        for (fs::directory_iterator it(cam->path() / "JPG", error), itEnd; !error && it != itEnd;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            struct stat st {};
            if (name.size() != 12 || name.compare(8, 4, ".jpg") != 0 ||
                !IsDigits(name.substr(0, 8)) || ::lstat(it->path().c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            pictures.push_back(Picture{camera, std::stoi(name.substr(0, 8)), it->path().string(),
                                       static_cast<int64_t>(st.st_mtim.tv_sec),
                                       static_cast<uint64_t>(st.st_blocks) * 512});
        }
    }
    return byCamera;
}

// The pictures of a running alarm, which must stay; each camera's pictures end up newest first.
std::set<std::string> PicturesOfRunningAlarms(const fs::path &root,
                                              std::map<int32_t, std::vector<Picture>> &byCamera,
                                              int64_t now, int64_t gap) {
    std::set<std::string> keep;
    for (auto &[camera, pictures] : byCamera) {
        std::sort(pictures.begin(), pictures.end(),
                  [](const Picture &a, const Picture &b) { return a.mtime > b.mtime; });
        const bool pending =
            DirectoryHasFiles(root / "Alarm" / ("Cam" + std::to_string(camera)) / "JPG" / "Temp");
        const bool recent = !pictures.empty() && now - pictures.front().mtime < gap;
        if (!pending && !recent) {
            continue;
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (i > 0 && pictures[i - 1].mtime - pictures[i].mtime >= gap) {
                break;
            }
            keep.insert(pictures[i].path);
        }
    }
    return keep;
}

// The picture numbers a waiting message names, which must stay too.
std::set<int32_t> PictureNumbersInMessages(const fs::path &root, uint32_t picturesPerMessage) {
    // A message names its camera by name only; the numbers are kept in every camera, which
    // keeps a few pictures too many rather than one too few.
    std::set<int32_t> namedNumbers;
    for (const fs::path &dir : {root / "PostBox", root / "PostBox" / "Messages"}) {
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() != ".msg") {
                continue;
            }
            const int32_t first =
                MessagePictureNumber(ReadHead(it->path().string(), kMessageReadLimit));
            for (uint32_t i = 0; first >= 0 && i < picturesPerMessage; ++i) {
                namedNumbers.insert((first + static_cast<int32_t>(i)) %
                                    (alarm::kMaxPictureNumber + 1));
            }
        }
    }
    return namedNumbers;
}

// The pictures that may go, oldest first.
std::vector<Picture> OldestFirstCandidates(const std::map<int32_t, std::vector<Picture>> &byCamera,
                                           const std::set<std::string> &keep,
                                           const std::set<int32_t> &namedNumbers) {
    std::vector<Picture> candidates;
    for (const auto &[camera, pictures] : byCamera) {
        for (const Picture &picture : pictures) {
            if (keep.count(picture.path) == 0 && namedNumbers.count(picture.number) == 0) {
                candidates.push_back(picture);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Picture &a, const Picture &b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    return candidates;
}

uint64_t FloorBytes(const RetentionPolicy &policy, const DiskSpace &space) {
    const uint64_t byMiB = policy.floorMiB * kMiB;
    const uint64_t byPercent = space.totalBytes / 100 * policy.floorPercent;
    if (byMiB > 0 && byPercent > 0) {
        return std::min(byMiB, byPercent);
    }
    return std::max(byMiB, byPercent);
}

// The PostBox index files by the picture they name.
std::multimap<std::string, std::string> PostBoxIndexByPicture(const fs::path &root) {
    std::multimap<std::string, std::string> postBoxIndex;
    std::error_code error;
    for (fs::directory_iterator it(root / "PostBox", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".ipr") {
            continue;
        }
        const std::string head = ReadHead(it->path().string(), sizeof(alarm::PictureRecord));
        if (head.size() == sizeof(alarm::PictureRecord)) {
            alarm::PictureRecord record;
            std::memcpy(&record, head.data(), sizeof record);
            postBoxIndex.emplace(
                std::string(record.picturePath,
                            strnlen(record.picturePath, sizeof record.picturePath)),
                it->path().string());
        }
    }
    return postBoxIndex;
}

// When a picture must go: older than the cutoff, or while the free space is below the floor.
struct PurgeLimits {
    int64_t ageCutoff = INT64_MIN;
    bool spaceKnown = false;
    uint64_t freeBytes = 0;
    uint64_t floorBytes = 0;
};

// What the deletions did, for the history line.
struct Deletions {
    PurgeResult result;
    int64_t oldest = 0;
    int64_t newest = 0;
    bool byAge = false;
    bool bySpace = false;
};

// The index files that announce a deleted picture: they would name a picture that no longer
// exists. How many went.
uint64_t DeleteIndexFilesOf(const Picture &picture,
                            const std::multimap<std::string, std::string> &postBoxIndex) {
    uint64_t deleted = 0;
    const fs::path ftpIndex = fs::path(picture.path).parent_path() / "Ftp" /
                              (fs::path(picture.path).stem().string() + ".ipr");
    if (::unlink(ftpIndex.c_str()) == 0) {
        ++deleted;
    }
    const auto [first, last] = postBoxIndex.equal_range(picture.path);
    for (auto it = first; it != last; ++it) {
        if (::unlink(it->second.c_str()) == 0) {
            ++deleted;
        }
    }
    return deleted;
}

Deletions DeleteOldest(const std::vector<Picture> &candidates, const PurgeLimits &limits,
                       const std::multimap<std::string, std::string> &postBoxIndex) {
    Deletions done;
    uint64_t freeBytes = limits.freeBytes;
    for (const Picture &picture : candidates) {
        const bool tooOld = picture.mtime < limits.ageCutoff;
        const bool short_ = limits.spaceKnown && freeBytes < limits.floorBytes;
        if (!tooOld && !short_) {
            break;  // oldest first: nothing later is older, and the space is there
        }
        if (::unlink(picture.path.c_str()) != 0) {
            continue;
        }
        done.byAge = done.byAge || tooOld;
        done.bySpace = done.bySpace || (!tooOld && short_);
        freeBytes += picture.bytes;
        if (done.result.pictures == 0) {
            done.oldest = picture.mtime;
        }
        done.newest = picture.mtime;
        ++done.result.pictures;
        done.result.bytes += picture.bytes;
        done.result.indexFiles += DeleteIndexFilesOf(picture, postBoxIndex);
    }
    return done;
}

std::string HistoryLine(const Deletions &done, uint64_t floorBytes, uint32_t maxAgeDays) {
    std::string line = "Retention: deleted " + std::to_string(done.result.pictures) +
                       " old pictures (" + std::to_string((done.result.bytes + kMiB - 1) / kMiB) +
                       " MiB, written " + DayText(done.oldest) + " to " + DayText(done.newest) +
                       ")";
    if (done.bySpace) {
        line += ", free space was below " + std::to_string(floorBytes / kMiB) + " MiB";
    }
    if (done.byAge) {
        line += std::string(done.bySpace ? "," : "") + " older than " + std::to_string(maxAgeDays) +
                " days";
    }
    return line;
}

}  // namespace

RetentionKeeper::RetentionKeeper(RetentionConfig settings) : config(std::move(settings)) {}

RetentionKeeper::~RetentionKeeper() {
    Stop();
}

void RetentionKeeper::Start() {
    if (worker.joinable()) {
        return;
    }
    {
        platform::MutexLocker lock(statusLock);
        stopping = false;
    }
    worker = std::thread([this] { Loop(); });
}

void RetentionKeeper::Stop() {
    {
        platform::MutexLocker lock(statusLock);
        stopping = true;
    }
    wakeUp.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void RetentionKeeper::Loop() {
    for (;;) {
        PurgeOnce();
        platform::MutexLocker lock(statusLock);
        if (wakeUp.wait_for(lock, config.interval,
                            [this]() REQUIRES(statusLock) { return stopping; })) {
            return;
        }
    }
}

std::string RetentionKeeper::StatusLine() const {
    platform::MutexLocker lock(statusLock);
    std::string line = "retention: " + std::to_string(purgedPictures) + " pictures (" +
                       std::to_string(purgedBytes / kMiB) + " MiB) deleted";
    if (floorUnreachable) {
        line += "; free space stays below the floor with every old picture gone";
    }
    return line;
}

PurgeResult RetentionKeeper::PurgeOnce() {
    const fs::path root(config.installRoot);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch())
            .count();

    std::map<int32_t, std::vector<Picture>> byCamera = ScanAlarmPictures(root);
    const std::set<std::string> keep =
        PicturesOfRunningAlarms(root, byCamera, now, config.episodeGap.count());
    const std::vector<Picture> candidates = OldestFirstCandidates(
        byCamera, keep, PictureNumbersInMessages(root, config.picturesPerMessage));

    const auto diskSpace = config.diskSpace ? config.diskSpace : StatvfsSpace;
    DiskSpace space;
    PurgeLimits limits;
    limits.spaceKnown = diskSpace(config.installRoot, &space);
    limits.freeBytes = space.freeBytes;
    limits.floorBytes = FloorBytes(config.policy, space);
    limits.ageCutoff =
        config.policy.maxAgeDays > 0 ? now - int64_t{config.policy.maxAgeDays} * 86400 : INT64_MIN;

    const Deletions done = DeleteOldest(candidates, limits, PostBoxIndexByPicture(root));
    PurgeResult result = done.result;
    if (limits.spaceKnown && limits.floorBytes > 0) {
        DiskSpace after;
        result.floorUnreachable =
            diskSpace(config.installRoot, &after) && after.freeBytes < limits.floorBytes;
    }

    if (result.pictures > 0) {
        alarm::HistoryLog().Write(
            HistoryLine(done, limits.floorBytes, config.policy.maxAgeDays).c_str());
    }
    bool startedShort = false;
    {
        platform::MutexLocker lock(statusLock);
        purgedPictures += result.pictures;
        purgedBytes += result.bytes;
        startedShort = result.floorUnreachable && !floorUnreachable;
        floorUnreachable = result.floorUnreachable;
    }
    // Once per episode: the disk fills with something other than old pictures.
    if (startedShort) {
        alarm::ErrorLog().Write(("Retention: free space on " + config.installRoot +
                                 " stays below " + std::to_string(limits.floorBytes / kMiB) +
                                 " MiB with every picture that may go deleted")
                                    .c_str());
    }
    if (result.pictures > 0 && config.onPurge) {
        config.onPurge();
    }
    return result;
}

}  // namespace tovrek::host::retention
