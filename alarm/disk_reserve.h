// The install root's disk as the alarm writers and the host's retention keeper share it: the
// reserve that pictures leave to messages, index files and logs, the level at which a writer
// wakes the keeper, and the event that wakes it.
#pragma once

#include <cstdint>
#include <string>

namespace tovrek::alarm {

// Auto-reset, in the caller's own namespace: the camera server writes the pictures inside the
// host's process, so the host and its cameras always share it.
inline constexpr char kRetentionWakeEventName[] = "TovrekRetentionWakeEvent";

struct DiskSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;  // available to the writer (not the blocks kept for root)
};

// statvfs of the file system that holds path; false when it cannot be asked.
bool QueryDiskSpace(const std::string &path, DiskSpace *space);

// The space only messages, index files and logs may use: a picture is not started when it
// would leave less free. 1/64 of the file system, at least 256 KiB (some thirty messages with
// their PostBox copies, or index files, in 4 KiB blocks) and at most 64 MiB; so on all but
// the smallest disks the retention keeper's default floor (5 %) lies well above it.
uint64_t PictureReserveBytes(uint64_t totalBytes);

// Below this free space a writer wakes the retention keeper at once: twice the reserve, so the
// keeper has a reserve's worth of pictures to make room before they stop.
uint64_t RetentionWakeBytes(uint64_t totalBytes);

// Space an index file takes on disk beside its picture (a 1,068-byte record in a whole block).
inline constexpr uint64_t kIndexFileAllowance = 4096;

}  // namespace tovrek::alarm
