// Share modes enforced between every open of a file, in all threads and processes, with
// open-file-description byte-range locks. Private to platform/files.
#pragma once

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace tovrek::platform::files_detail {

// Access classes, with the bit values of the matching FILE_SHARE_* flags.
constexpr DWORD kReadAccess = 0x1;
constexpr DWORD kWriteAccess = 0x2;
constexpr DWORD kDeleteAccess = 0x4;

// The access classes a desired-access mask asks for.
DWORD AccessClasses(DWORD desiredAccess);

// Records one open on fd (a descriptor of its own, open for reading): ERROR_SUCCESS, or
// ERROR_SHARING_VIOLATION when it conflicts with another open's access or share mode, or when
// the file's guard stays taken for a second (by someone outside this layer). An open
// without read, write or delete access takes part in nothing, as on the system.
DWORD AcquireShareMode(int fd, DWORD accessClasses, DWORD shareMode);
// Drops what AcquireShareMode recorded; explicit, so that a forked child's copy of the
// descriptor does not keep it.
void ReleaseShareMode(int fd);

// Holds the file's share-mode guard while a path operation (delete, rename) checks that no
// open forbids it and then changes the name.
class ShareCheck {
public:
    // Opens path without following a final symbolic link; nothing is checked for what cannot
    // be opened that way (symbolic links, unreadable files), as no open of this layer holds it.
    explicit ShareCheck(const char *path);
    ~ShareCheck();
    ShareCheck(const ShareCheck &) = delete;
    ShareCheck &operator=(const ShareCheck &) = delete;
    // True when an open of the given classes would not conflict with any existing open.
    bool Allows(DWORD accessClasses) const;
    // True when an open of the given classes that shares nothing would succeed: no other open
    // of the file exists.
    bool AllowsExclusive(DWORD accessClasses) const;

private:
    UniqueFd fd;
    bool locked = false;
};

}  // namespace tovrek::platform::files_detail
