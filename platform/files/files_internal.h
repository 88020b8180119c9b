// Helpers shared by the files facility. Private to platform/files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/base/win_types.h"

namespace tovrek::platform::files_detail {

// The system error for a failed path operation: a missing file is ERROR_FILE_NOT_FOUND, a
// missing directory on the way ERROR_PATH_NOT_FOUND.
DWORD PathError(const char *path, int err);

// What a directory listing and GetFileTime report about a file.
struct FileFacts {
    DWORD attributes = 0;
    uint64_t size = 0;
    FILETIME creation{};  // birth time where the file system records it, else last write
    FILETIME lastAccess{};
    FILETIME lastWrite{};
};

// statx of fd (path empty) or of a path relative to it; false with errno set on failure.
bool ReadFacts(int dirFd, const char *path, bool followLinks, FileFacts *facts);

// Read-only: no write permission for anybody (the system's attribute, kept in the mode bits).
DWORD AttributesOfMode(mode_t mode);

FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

}  // namespace tovrek::platform::files_detail
