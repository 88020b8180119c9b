// Share modes as byte-range locks on marker bytes at the far end of the file's offset range.
//
// Each open holds a read lock on "has read/write/delete access" markers for the access it got,
// and on "denies read/write/delete" markers for every share flag it left out. A new open
// conflicts when it wants an access another open denies, or denies an access another open has.
// Open-file-description locks belong to one open, not to the process, so two opens in one
// process conflict exactly as two processes do; the kernel drops them when a holder dies.
#include "platform/files/share_modes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/files/files.h"

namespace tovrek::platform::files_detail {
namespace {

// Far beyond any real data, so the markers never meet byte-range locks on contents.
constexpr off_t kMarkerBase = INT64_MAX - 64;
constexpr off_t kHasAccessBase = kMarkerBase;         // + class bit index
constexpr off_t kDeniesAccessBase = kMarkerBase + 3;  // + class bit index
constexpr DWORD kClasses[] = {kReadAccess, kWriteAccess, kDeleteAccess};

off_t ClassIndex(DWORD accessClass) {
    return accessClass == kReadAccess ? 0 : accessClass == kWriteAccess ? 1 : 2;
}

struct flock Range(short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    lock.l_pid = 0;
    return lock;
}

// True when another open holds the marker byte.
bool HeldElsewhere(int fd, off_t marker) {
    struct flock probe = Range(F_WRLCK, marker, 1);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return false;
    }
    return probe.l_type != F_UNLCK;
}

bool Hold(int fd, off_t marker) {
    struct flock lock = Range(F_RDLCK, marker, 1);
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// How long an open waits for the guard below. Opens of this layer hold it for microseconds;
// but anyone who may read a file can flock it and keep it, and a camera's streaming thread
// must not wait on that without a limit.
constexpr auto kGuardWait = std::chrono::seconds(1);

// Takes the exclusive flock of fd within kGuardWait; false when it stayed taken.
bool LockWithinBound(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const timespec pause = {0, 200 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Serialises check-and-record of share modes on one file between all its opens. A flock,
// which is independent of the byte-range locks and works on descriptors of any access mode.
class Guard {
public:
    explicit Guard(int file) : fd(file), held(LockWithinBound(file)) {}
    ~Guard() {
        if (held) {
            ::flock(fd, LOCK_UN);
        }
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    bool Held() const { return held; }

private:
    int fd;
    bool held;
};

bool Conflicts(int fd, DWORD accessClasses, DWORD deniedClasses) {
    for (DWORD accessClass : kClasses) {
        if ((accessClasses & accessClass) != 0 &&
            HeldElsewhere(fd, kDeniesAccessBase + ClassIndex(accessClass))) {
            return true;
        }
        if ((deniedClasses & accessClass) != 0 &&
            HeldElsewhere(fd, kHasAccessBase + ClassIndex(accessClass))) {
            return true;
        }
    }
    return false;
}

}  // namespace

DWORD AccessClasses(DWORD desiredAccess) {
    DWORD classes = 0;
    if ((desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0) {
        classes |= kReadAccess;
    }
    if ((desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0) {
        classes |= kWriteAccess;
    }
    if ((desiredAccess & (DELETE | GENERIC_ALL)) != 0) {
        classes |= kDeleteAccess;
    }
    return classes;
}

DWORD AcquireShareMode(int fd, DWORD accessClasses, DWORD shareMode) {
    if (accessClasses == 0) {
        return ERROR_SUCCESS;  // an open for attributes only neither conflicts nor denies
    }
    const DWORD denied = ~shareMode & (kReadAccess | kWriteAccess | kDeleteAccess);
    Guard guard(fd);
    if (!guard.Held() || Conflicts(fd, accessClasses, denied)) {
        return ERROR_SHARING_VIOLATION;
    }
    for (DWORD accessClass : kClasses) {
        bool ok = true;
        if ((accessClasses & accessClass) != 0) {
            ok = Hold(fd, kHasAccessBase + ClassIndex(accessClass));
        }
        if (ok && (denied & accessClass) != 0) {
            ok = Hold(fd, kDeniesAccessBase + ClassIndex(accessClass));
        }
        if (!ok) {
            DWORD error = ErrorFromErrno(errno);
            ReleaseShareMode(fd);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

void ReleaseShareMode(int fd) {
    struct flock all = Range(F_UNLCK, kMarkerBase, 6);
    ::fcntl(fd, F_OFD_SETLK, &all);
}

ShareCheck::ShareCheck(const char *path) {
    fd.Reset(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.IsValid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.Reset();
    }
    locked = fd.IsValid() && LockWithinBound(fd.Get());
}

ShareCheck::~ShareCheck() {
    if (locked) {
        ::flock(fd.Get(), LOCK_UN);
    }
}

// A guard that stayed taken answers as a conflict would: the operation is refused, not hung.
bool ShareCheck::Allows(DWORD accessClasses) const {
    return !fd.IsValid() || (locked && !Conflicts(fd.Get(), accessClasses, 0));
}

bool ShareCheck::AllowsExclusive(DWORD accessClasses) const {
    return !fd.IsValid() || (locked && !Conflicts(fd.Get(), accessClasses,
                                                  kReadAccess | kWriteAccess | kDeleteAccess));
}

}  // namespace tovrek::platform::files_detail
