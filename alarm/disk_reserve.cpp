// The reserve of the install root's disk and its free space.
#include "alarm/disk_reserve.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace tovrek::alarm {

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMinReserve = 256 * kKiB;
constexpr uint64_t kMaxReserve = 64 * kKiB * kKiB;

}  // namespace

bool QueryDiskSpace(const std::string &path, DiskSpace *space) {
    struct statvfs vfs {};
    // On failure *space is left untouched, so callers must check the result before reading it.
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return false;
    }
    // Block counts are in units of f_frsize, not f_bsize; widening first keeps the product in 64
    // bits.
    space->totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    space->freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

uint64_t PictureReserveBytes(uint64_t totalBytes) {
    // The bounds take over below 16 MiB and above 4 GiB; a 1 GiB disk gets 16 MiB.
    return std::clamp(totalBytes / 64, kMinReserve, kMaxReserve);
}

uint64_t RetentionWakeBytes(uint64_t totalBytes) {
    // Doubled after the clamp, so the result stays between 512 KiB and 128 MiB.
    return 2 * PictureReserveBytes(totalBytes);
}

}  // namespace tovrek::alarm
