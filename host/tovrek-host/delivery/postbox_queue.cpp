// PostBox listing, alarm message parsing and the per-message delivery state files.
#include "host/tovrek-host/delivery/postbox_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

namespace tovrek::host::delivery {
namespace {

// Turns the PostBox directory into a sorted queue and keeps beside a message a file naming the
// channels that have taken it. ListPostBox reads the messages through ReadSmallFile and lets
// ParseAlarmMessage take the camera and the first picture number out of the text.
// ReadDeliveryState and WriteDeliveryState load and replace the channel set, and RemoveDelivered
// ends a message's life on disk. Nothing is cached between calls, so a restarted process goes on
// from the files alone. RemoveOrphanStates clears state files left behind when a removal stopped
// halfway.
constexpr char kStateSuffix[] = ".delivery";
constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr uint32_t kPictureNumbers = 1000000;  // pictures 00000000 .. 00999999, then wrap

// The length is tested first, so compare(8, ...) cannot throw on a short name. Capitals are
// refused, and so is "0k3a9b1c.msg.delivery", which is too long.
bool IsMessageName(const std::string &name) {
    if (name.size() != 12 || name.compare(8, 4, ".msg") != 0) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Appends to the full message name: "0k3a9b1c.msg" gives "0k3a9b1c.msg.delivery".
// RemoveOrphanStates relies on this form to get back to the message.
std::string StatePath(const std::string &postBox, const std::string &name) {
    return postBox + "/" + name + kStateSuffix;
}

// Makes a removal in the directory durable. It is best effort: a directory that cannot be opened
// is passed over silently.
void SyncDirectory(const std::string &dir) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.IsValid()) {
        ::fsync(fd.Get());
    }
}

}  // namespace

bool ParseAlarmMessage(const std::string &text, std::string *cameraName, uint32_t *firstPicture) {
    // rfind with position 0 tests the prefix only and does not scan the text.
    if (text.rfind("KORVA Alarm ", 0) != 0) {
        return false;
    }
    // Finds the blank before "UTC". In "KORVA Alarm 14:03:22 UTC June 05 2004 Yard, first ..." the
    // four steps below move on to the blanks after UTC, June, 05 and 2004, so `at` ends just
    // before "Yard".
    size_t at = text.find(" UTC ");
    // The blanks after "UTC", the month, the day and the year: the name follows the last.
    for (int word = 0; word < 4 && at != std::string::npos; ++word) {
        at = text.find(' ', at + 1);
    }
    static const std::string marker = ", first alarm picture = ";
    // Searching from `at` guarantees end > at, so the length end - at - 1 below cannot wrap
    // around. A camera name may itself contain blanks or commas.
    const size_t end = at == std::string::npos ? std::string::npos : text.find(marker, at);
    if (end == std::string::npos) {
        return false;
    }
    const std::string number = text.substr(end + marker.size(), 12);
    // Eight digits are at most 99999999, so stoul cannot throw and the value fits 32 bits. The
    // outputs are written after this test, so a failed parse leaves them as they were.
    if (number.size() != 12 || number.compare(8, 4, ".jpg") != 0 ||
        !std::all_of(number.begin(), number.begin() + 8,
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    *cameraName = text.substr(at + 1, end - at - 1);
    *firstPicture = static_cast<uint32_t>(std::stoul(number.substr(0, 8)));
    return true;
}

std::optional<std::string> ReadSmallFile(const std::string &path, size_t maxBytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO. The type and size are then taken from the
    // open descriptor, so they belong to the very file that is read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        // The file may have grown since fstat, so the limit is checked again on what was really
        // read. An oversized file gives nullopt, not a cut text.
        if (bytes.size() > maxBytes) {
            return std::nullopt;
        }
    }
    return bytes;
}

std::vector<QueuedMessage> ListPostBox(const std::string &installRoot) {
    std::vector<QueuedMessage> messages;
    const std::string postBox = installRoot + "/PostBox";
    DIR *dir = ::opendir(postBox.c_str());
    if (dir == nullptr) {
        return messages;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsMessageName(name)) {
            continue;
        }
        QueuedMessage message;
        message.name = name;
        message.path = postBox + "/" + name;
        struct stat info {};
        // lstat looks at the entry itself, so a link is skipped even when it points to a regular
        // file.
        if (::lstat(message.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        std::optional<std::string> text = ReadSmallFile(message.path, kMaxMessageBytes);
        if (!text) {
            continue;
        }
        message.text = std::move(*text);
        message.releasedNs =
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        std::string camera;
        uint32_t picture = 0;
        // A message whose text has another form is still queued, with an empty camera name and no
        // picture number.
        if (ParseAlarmMessage(message.text, &camera, &picture)) {
            message.cameraName = camera;
            message.firstPicture = picture;
        }
        messages.push_back(std::move(message));
    }
    ::closedir(dir);
    // Equal times fall back to the name, so the order does not depend on how the directory lists
    // its entries.
    std::sort(messages.begin(), messages.end(), [](const QueuedMessage &a, const QueuedMessage &b) {
        return a.releasedNs != b.releasedNs ? a.releasedNs < b.releasedNs : a.name < b.name;
    });
    return messages;
}

std::set<std::string> ReadDeliveryState(const std::string &postBox, const std::string &name) {
    std::set<std::string> taken;
    const std::optional<std::string> text = ReadSmallFile(StatePath(postBox, name), 4096);
    if (!text) {
        return taken;
    }
    std::istringstream lines(*text);
    // getline also returns a last line without a line end, and the set folds repeated names into
    // one.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            taken.insert(line);
        }
    }
    return taken;
}

// Stores one channel per line, so a channel name must not contain a line break or it would read
// back as two. An empty set gives an empty file, which reads back as "none".
bool WriteDeliveryState(const std::string &postBox, const std::string &name,
                        const std::set<std::string> &taken, std::string *error) {
    std::string text;
    for (const std::string &channel : taken) {
        text += channel + "\n";
    }
    const std::string target = StatePath(postBox, name);
    // Whatever stands at the state file's name, a link included, is replaced, never followed.
    const platform::AtomicWriteResult written =
        platform::WriteFileAtomically(target, text, {0600, false, true});
    // On failure the error names the target when the rename failed, and the temporary file for the
    // other steps.
    if (written.Replaced()) {
        return true;
    }
    *error = (written.failedStep == platform::AtomicWriteStep::kRename
                  ? "cannot replace " + target
                  : "cannot write " + written.temporary) +
             ": " + std::strerror(written.error);
    return false;
}

bool RemoveDelivered(const std::string &postBox, const std::string &name, std::string *error) {
    const std::string path = postBox + "/" + name;
    // A message that is already gone counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    // The message's removal is pushed to disk before the state file goes. The other way round, a
    // crash could leave the message without its state, and it would go out again to channels that
    // had it.
    SyncDirectory(postBox);
    ::unlink(StatePath(postBox, name).c_str());
    return true;
}

void RemoveOrphanStates(const std::string &postBox) {
    DIR *dir = ::opendir(postBox.c_str());
    if (dir == nullptr) {
        return;
    }
    // Names are collected first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> orphans;
    const std::string suffix = kStateSuffix;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == 12 + suffix.size() && name.compare(12, suffix.size(), suffix) == 0 &&
            IsMessageName(name.substr(0, 12))) {
            struct stat info {};
            // ENOENT alone proves that the message is gone. After another error the state file
            // stays, since losing it would cause a second delivery.
            if (::lstat((postBox + "/" + name.substr(0, 12)).c_str(), &info) != 0 &&
                errno == ENOENT) {
                orphans.push_back(name);
            }
        }
    }
    ::closedir(dir);
    for (const std::string &name : orphans) {
        ::unlink((postBox + "/" + name).c_str());
    }
}

std::vector<std::string> AlarmPicturePaths(const std::string &installRoot, int32_t camera,
                                           uint32_t first, int count) {
    std::vector<std::string> paths;
    // Numbers wrap at kPictureNumbers: first 999999 with count 3 tries 00999999, 00000000 and
    // 00000001. A missing picture is left out without ending the search, so fewer than `count`
    // paths may come back.
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%08u.jpg",
                      static_cast<unsigned>((first + static_cast<uint32_t>(i)) % kPictureNumbers));
        const std::string path =
            installRoot + "/Alarm/Cam" + std::to_string(camera) + "/JPG/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace tovrek::host::delivery
