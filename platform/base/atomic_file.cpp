// Whole-file replacement through a temporary beside the target.
#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/base/unique_fd.h"

namespace tovrek::platform {
namespace {

// Room left in a name for the temporary's dot, random part and suffix.
constexpr size_t kTemporaryExtra = 1 + 1 + 6 + 4;
// Bounds the retries in CreateTemporary, so names that stay taken end in an error and not in an
// endless loop.
constexpr int kNameAttempts = 100;

// Mixes process, time and a counter so that processes, and calls within one process, tend to get
// different names. Uniqueness is not promised here; the exclusive open in CreateTemporary settles
// it. Digits come out lowest first: a value of 37 would give "110000".
std::string RandomPart() {
    static std::atomic<uint64_t> serial{0};
    uint64_t value =
        (static_cast<uint64_t>(::getpid()) << 32) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (serial.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string part(6, '0');
    for (char &c : part) {
        c = kDigits[value % 36];
        value /= 36;
    }
    return part;
}

// Creates the temporary beside the target. A name already taken is passed over, unless a link
// stands there: somebody is trying to make us write through it.
UniqueFd CreateTemporary(const std::string &directory, const std::string &base, mode_t mode,
                         AtomicWriteResult *result) {
    // The base name is cut so that the whole name fits NAME_MAX: with 255, 243 characters remain,
    // and dot, base, dot, random part and ".tmp" make 1 + 243 + 1 + 6 + 4 = 255.
    const std::string stem = directory + "/." + base.substr(0, NAME_MAX - kTemporaryExtra) + ".";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        result->temporary = stem + RandomPart() + ".tmp";
        // O_EXCL makes the open fail with EEXIST on a name that exists in any form, a link
        // included, so an existing file is never opened or truncated.
        UniqueFd fd(::open(result->temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.IsValid()) {
            return fd;
        }
        // Saved at once, because the lstat below may overwrite errno.
        int error = errno;
        struct stat taken {};
        if (error == EEXIST && ::lstat(result->temporary.c_str(), &taken) == 0 &&
            S_ISLNK(taken.st_mode)) {
            error = ELOOP;
        }
        // Only a taken name or an interrupted open is worth another try; other errors, such as a
        // missing directory, would come back with each name.
        if (error != EEXIST && error != EINTR) {
            result->failedStep = AtomicWriteStep::kCreateTemporary;
            result->error = error;
            return UniqueFd();
        }
    }
    result->failedStep = AtomicWriteStep::kCreateTemporary;
    result->error = EEXIST;
    return UniqueFd();
}

// Returns 0 or an errno value. After a short write it goes on from where it stopped: 4 of 10 bytes
// written leaves 6 to write from offset 4.
int WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // No progress and no errno; without this case the loop could spin forever.
        if (n == 0) {
            return EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

AtomicWriteResult WriteFileAtomically(const std::string &target, std::string_view bytes,
                                      const AtomicWriteOptions &options) {
    AtomicWriteResult result;
    // Fills in the shared result and returns a copy, so the temporary's name set by
    // CreateTemporary stays in it.
    auto fail = [&result](AtomicWriteStep step, int error) {
        result.failedStep = step;
        result.error = error;
        return result;
    };
    // The directory is needed for both the temporary and the final sync: "/etc/x" gives "/etc",
    // "/x" gives "/", and "x" gives ".".
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // A target ending in a slash leaves an empty base. Like "." and "..", it names a directory,
    // which cannot be replaced by a file.
    if (base.empty() || base == "." || base == "..") {
        return fail(AtomicWriteStep::kCheckTarget, EISDIR);
    }
    if (!options.replaceLink) {
        // Checked before, not enforced by, the rename: one planted in between is replaced,
        // never written through, which is what matters.
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0) {
            if (S_ISLNK(existing.st_mode)) {
                return fail(AtomicWriteStep::kCheckTarget, ELOOP);
            }
        } else if (errno != ENOENT) {
            return fail(AtomicWriteStep::kCheckTarget, errno);
        }
    }

    UniqueFd fd = CreateTemporary(directory, base, options.mode, &result);
    if (!fd.IsValid()) {
        return result;
    }
    AtomicWriteStep step = AtomicWriteStep::kNone;
    int error = 0;
    // Set before any byte is written, so the content never sits in the file under another mode.
    // From here each step runs only while error is 0, so the first failure is the one reported.
    if (options.exactMode && ::fchmod(fd.Get(), options.mode) != 0) {
        step = AtomicWriteStep::kCreateTemporary;
        error = errno;
    }
    if (error == 0 && (error = WriteAll(fd.Get(), bytes)) != 0) {
        step = AtomicWriteStep::kWrite;
    }
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (error == 0 && ::fsync(fd.Get()) != 0) {
        step = AtomicWriteStep::kSync;
        error = errno;
    }
    // Closed here, not by the owner: a failing close can be the first report of a lost write.
    if (fd.Close() != 0 && error == 0) {
        step = AtomicWriteStep::kClose;
        error = errno;
    }
    // Both names are in the same directory, which lets rename swap the file in one step.
    if (error == 0 && ::rename(result.temporary.c_str(), target.c_str()) != 0) {
        step = AtomicWriteStep::kRename;
        error = errno;
    }
    if (error != 0) {
        ::unlink(result.temporary.c_str());
        return fail(step, error);
    }

    // The rename is an entry in the directory, so the directory is synced to make it last.
    // Failures from here on do not unlink anything: the temporary has already become the target.
    const UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directoryFd.IsValid()) {
        return fail(AtomicWriteStep::kSyncDirectory, errno);
    }
    if (::fsync(directoryFd.Get()) != 0 && errno != EINVAL) {
        return fail(AtomicWriteStep::kSyncDirectory, errno);
    }
    return result;
}

}  // namespace tovrek::platform
