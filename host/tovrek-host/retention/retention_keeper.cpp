// The retention keeper: which alarm pictures may go, oldest first, which of a running alarm's
// may go when nothing else is left, and the history line of each purge.
#include "host/tovrek-host/retention/retention_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "platform/kernel/kernel.h"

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
    int64_t mtime = 0;    // seconds
    int64_t mtimeNs = 0;  // within the second, for the order of pictures of one second
    uint64_t bytes = 0;   // allocated on disk
};

bool WrittenBefore(const Picture &a, const Picture &b) {
    if (a.mtime != b.mtime) {
        return a.mtime < b.mtime;
    }
    if (a.mtimeNs != b.mtimeNs) {
        return a.mtimeNs < b.mtimeNs;
    }
    return a.path < b.path;
}

// Sizes as a person reads them: whole MiB from 1 MiB on, KiB below.
std::string SizeText(uint64_t bytes) {
    if (bytes >= kMiB) {
        return std::to_string((bytes + kMiB / 2) / kMiB) + " MiB";
    }
    return std::to_string((bytes + 512) / 1024) + " KiB";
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
                                       static_cast<int64_t>(st.st_mtim.tv_nsec),
                                       static_cast<uint64_t>(st.st_blocks) * 512});
        }
    }
    return byCamera;
}

// The running alarms: each camera's episode, oldest first. Each camera's pictures end up newest
// first.
std::vector<std::vector<Picture>> RunningEpisodes(const fs::path &root,
                                                  std::map<int32_t, std::vector<Picture>> &byCamera,
                                                  int64_t now, int64_t gap) {
    std::vector<std::vector<Picture>> episodes;
    for (auto &[camera, pictures] : byCamera) {
        std::sort(pictures.begin(), pictures.end(),
                  [](const Picture &a, const Picture &b) { return WrittenBefore(b, a); });
        const bool pending =
            DirectoryHasFiles(root / "Alarm" / ("Cam" + std::to_string(camera)) / "JPG" / "Temp");
        const bool recent = !pictures.empty() && now - pictures.front().mtime < gap;
        if (!pending && !recent) {
            continue;
        }
        std::vector<Picture> episode;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (i > 0 && pictures[i - 1].mtime - pictures[i].mtime >= gap) {
                break;
            }
            episode.push_back(pictures[i]);
        }
        std::reverse(episode.begin(), episode.end());
        episodes.push_back(std::move(episode));
    }
    return episodes;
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
    std::sort(candidates.begin(), candidates.end(), WrittenBefore);
    return candidates;
}

// The running alarms' pictures that may go when nothing else is left, in the order they go: not
// an episode's first pictures, nor its newest, nor those a message names. Every second one of
// the middle of each episode first (oldest first), so what stays still spans the alarm; then
// the rest of the middle, oldest first.
std::vector<Picture> ThinningCandidates(const std::vector<std::vector<Picture>> &episodes,
                                        const std::set<int32_t> &namedNumbers, size_t keepFirst,
                                        size_t keepNewest) {
    std::vector<Picture> everyOther;
    std::vector<Picture> rest;
    for (const std::vector<Picture> &episode : episodes) {
        if (episode.size() <= keepFirst + keepNewest) {
            continue;
        }
        size_t position = 0;
        for (size_t i = keepFirst; i < episode.size() - keepNewest; ++i) {
            if (namedNumbers.count(episode[i].number) != 0) {
                continue;
            }
            (position++ % 2 == 1 ? everyOther : rest).push_back(episode[i]);
        }
    }
    std::sort(everyOther.begin(), everyOther.end(), WrittenBefore);
    std::sort(rest.begin(), rest.end(), WrittenBefore);
    everyOther.insert(everyOther.end(), rest.begin(), rest.end());
    return everyOther;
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

// When a picture must go: older than the cutoff, or once the free space is below the floor,
// until it is a margin above it (so that the next picture does not call for a pass again).
struct PurgeLimits {
    int64_t ageCutoff = INT64_MIN;
    bool spaceKnown = false;
    uint64_t freeBytes = 0;
    uint64_t floorBytes = 0;
    uint64_t targetBytes = 0;
};

// The floor the keeper holds: the policy's, but never below the level at which the cameras
// wake it, or it would leave them to run into the reserve; 0 when the policy switches it off.
// The margin is the reserve.
struct SpaceLevels {
    uint64_t floorBytes = 0;
    uint64_t wakeBytes = 0;
    uint64_t reserveBytes = 0;
};

SpaceLevels LevelsFor(const RetentionPolicy &policy, const DiskSpace &space) {
    SpaceLevels levels;
    levels.reserveBytes = alarm::PictureReserveBytes(space.totalBytes);
    levels.wakeBytes = alarm::RetentionWakeBytes(space.totalBytes);
    const uint64_t floor = FloorBytes(policy, space);
    levels.floorBytes = floor > 0 ? std::max(floor, levels.wakeBytes) : 0;
    return levels;
}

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

// Deletes candidates in their order while they are too old or the space is short; *freeBytes
// follows what they freed.
Deletions DeleteInOrder(const std::vector<Picture> &candidates, const PurgeLimits &limits,
                        const std::multimap<std::string, std::string> &postBoxIndex,
                        uint64_t *freeBytes) {
    Deletions done;
    bool freeing = false;
    for (const Picture &picture : candidates) {
        const bool tooOld = picture.mtime < limits.ageCutoff;
        freeing = limits.spaceKnown &&
                  (*freeBytes < limits.floorBytes || (freeing && *freeBytes < limits.targetBytes));
        if (!tooOld && !freeing) {
            break;  // in order of age: nothing later is older, and the space is there
        }
        if (::unlink(picture.path.c_str()) != 0) {
            continue;
        }
        done.byAge = done.byAge || tooOld;
        done.bySpace = done.bySpace || (!tooOld && freeing);
        *freeBytes += picture.bytes;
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
        line += ", free space was below " + SizeText(floorBytes);
    }
    if (done.byAge) {
        line += std::string(done.bySpace ? "," : "") + " older than " + std::to_string(maxAgeDays) +
                " days";
    }
    return line;
}

std::string ThinningLine(const Deletions &done, uint64_t wakeBytes) {
    return "Retention: thinned running alarms, deleted " + std::to_string(done.result.pictures) +
           " of their pictures (" + SizeText(done.result.bytes) + ", written " +
           DayText(done.oldest) + " to " + DayText(done.newest) +
           "; their first, newest and messages' pictures kept), free space was below " +
           SizeText(wakeBytes) + " with no older picture left";
}

}  // namespace

RetentionKeeper::RetentionKeeper(RetentionConfig settings) : config(std::move(settings)) {}

RetentionKeeper::~RetentionKeeper() {
    Stop();
}

bool RetentionKeeper::Space(alarm::DiskSpace *space) const {
    return config.diskSpace ? config.diskSpace(config.installRoot, space)
                            : QueryDiskSpace(config.installRoot, space);
}

void RetentionKeeper::Start() {
    if (worker.joinable()) {
        return;
    }
    {
        platform::MutexLocker lock(statusLock);
        stopping = false;
    }
    // Without the event the keeper still finds a short disk within its check interval.
    if (!wakeEvent.IsValid()) {
        wakeEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, alarm::kRetentionWakeEventName));
    }
    worker = std::thread([this] { Loop(); });
}

void RetentionKeeper::Stop() {
    {
        platform::MutexLocker lock(statusLock);
        stopping = true;
    }
    wakeUp.notify_all();
    if (wakeEvent.IsValid()) {
        SetEvent(wakeEvent.Get());
    }
    if (worker.joinable()) {
        worker.join();
    }
}

bool RetentionKeeper::WaitForWake() {
    if (wakeEvent.IsValid()) {
        const auto ms = static_cast<DWORD>(std::max<int64_t>(config.checkInterval.count(), 1));
        WaitForSingleObject(wakeEvent.Get(), ms);
        platform::MutexLocker lock(statusLock);
        return stopping;
    }
    platform::MutexLocker lock(statusLock);
    return wakeUp.wait_for(lock, config.checkInterval,
                           [this]() REQUIRES(statusLock) { return stopping; });
}

bool RetentionKeeper::SpaceCallsForPass(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point lastPass) const {
    alarm::DiskSpace space;
    if (!Space(&space)) {
        return false;
    }
    const SpaceLevels levels = LevelsFor(config.policy, space);
    if (space.freeBytes >= levels.floorBytes) {
        return false;
    }
    bool unreachable = false;
    {
        platform::MutexLocker lock(statusLock);
        unreachable = floorUnreachable;
    }
    // With the floor out of reach (the disk full of other things), a pass only helps once the
    // cameras come near the reserve, where a running alarm gets thinned; and not more than once
    // a check interval, so a disk that stays short costs no endless scanning.
    return !unreachable ||
           (space.freeBytes < levels.wakeBytes && now - lastPass >= config.checkInterval);
}

void RetentionKeeper::Loop() {
    using Steady = std::chrono::steady_clock;
    Steady::time_point lastPass = Steady::now();
    Steady::time_point nextWholePass = lastPass;
    for (;;) {
        const Steady::time_point now = Steady::now();
        if (now >= nextWholePass || SpaceCallsForPass(now, lastPass)) {
            PurgeOnce();
            lastPass = Steady::now();
            nextWholePass = lastPass + config.interval;
        }
        if (WaitForWake()) {
            return;
        }
    }
}

std::string RetentionKeeper::StatusLine() const {
    alarm::DiskSpace space;
    const bool spaceKnown = Space(&space);
    platform::MutexLocker lock(statusLock);
    std::string line = "retention: ";
    if (spaceKnown) {
        line += SizeText(space.freeBytes) + " free of " + SizeText(space.totalBytes) +
                " (the last " + SizeText(alarm::PictureReserveBytes(space.totalBytes)) +
                " kept for messages, index files and logs), ";
    }
    line += std::to_string(purgedPictures) + " pictures (" + SizeText(purgedBytes) + ") deleted";
    if (thinnedPictures > 0) {
        line += ", " + std::to_string(thinnedPictures) + " of them thinned from running alarms";
    }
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
    const std::vector<std::vector<Picture>> episodes =
        RunningEpisodes(root, byCamera, now, config.episodeGap.count());
    std::set<std::string> keep;
    for (const std::vector<Picture> &episode : episodes) {
        for (const Picture &picture : episode) {
            keep.insert(picture.path);
        }
    }
    const std::set<int32_t> namedNumbers =
        PictureNumbersInMessages(root, config.picturesPerMessage);
    const std::vector<Picture> candidates = OldestFirstCandidates(byCamera, keep, namedNumbers);

    alarm::DiskSpace space;
    PurgeLimits limits;
    limits.spaceKnown = Space(&space);
    const SpaceLevels levels = LevelsFor(config.policy, space);
    limits.freeBytes = space.freeBytes;
    limits.floorBytes = levels.floorBytes;
    limits.targetBytes = levels.floorBytes + levels.reserveBytes;
    limits.ageCutoff =
        config.policy.maxAgeDays > 0 ? now - int64_t{config.policy.maxAgeDays} * 86400 : INT64_MIN;

    const std::multimap<std::string, std::string> postBoxIndex = PostBoxIndexByPicture(root);
    uint64_t freeBytes = space.freeBytes;
    const Deletions done = DeleteInOrder(candidates, limits, postBoxIndex, &freeBytes);
    // Only running alarms left, and the cameras near the reserve: their middle pictures go
    // rather than the next alarm's message. Never with the floor switched off.
    Deletions thinned;
    if (limits.spaceKnown && levels.floorBytes > 0 && freeBytes < levels.wakeBytes) {
        PurgeLimits thinning = limits;
        thinning.ageCutoff = INT64_MIN;
        thinning.floorBytes = levels.wakeBytes;
        thinning.targetBytes = levels.wakeBytes + levels.reserveBytes;
        thinned =
            DeleteInOrder(ThinningCandidates(episodes, namedNumbers, config.picturesPerMessage,
                                             config.picturesPerMessage),
                          thinning, postBoxIndex, &freeBytes);
    }

    PurgeResult result = done.result;
    result.pictures += thinned.result.pictures;
    result.bytes += thinned.result.bytes;
    result.indexFiles += thinned.result.indexFiles;
    result.thinned = thinned.result.pictures;
    DiskSpace after;
    const bool afterKnown = limits.spaceKnown && Space(&after);
    if (afterKnown && limits.floorBytes > 0) {
        result.floorUnreachable = after.freeBytes < limits.floorBytes;
    }

    if (done.result.pictures > 0) {
        alarm::HistoryLog().Write(
            HistoryLine(done, limits.floorBytes, config.policy.maxAgeDays).c_str());
    }
    if (thinned.result.pictures > 0) {
        alarm::HistoryLog().Write(ThinningLine(thinned, levels.wakeBytes).c_str());
    }
    bool startedShort = false;
    {
        platform::MutexLocker lock(statusLock);
        purgedPictures += result.pictures;
        purgedBytes += result.bytes;
        thinnedPictures += result.thinned;
        startedShort = result.floorUnreachable && !floorUnreachable;
        floorUnreachable = result.floorUnreachable;
    }
    // Once per episode: the disk fills with something other than old pictures.
    if (startedShort) {
        alarm::ErrorLog().Write(("Retention: free space on " + config.installRoot +
                                 " stays below " + SizeText(limits.floorBytes) +
                                 " with every picture that may go deleted")
                                    .c_str());
    }
    if (result.pictures > 0 && config.onPurge) {
        config.onPurge();
    }
    return result;
}

}  // namespace tovrek::host::retention
