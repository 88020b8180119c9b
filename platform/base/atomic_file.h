// A whole file replaced at once: written under a temporary name beside it, synced and renamed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tovrek::platform {

// The step of a replacement that failed.
enum class AtomicWriteStep {
    kNone,             // every step succeeded
    kCheckTarget,      // the target is a link (ELOOP) or could not be looked at
    kCreateTemporary,  // the temporary could not be created (a link planted there: ELOOP)
    kWrite,
    kSync,
    kClose,
    kRename,
    kSyncDirectory,  // the target was replaced; only the rename's durability is in doubt
};

struct AtomicWriteOptions {
    // The new file's mode, less the umask as open(2) applies it; with exactMode, this mode
    // whatever the umask says.
    mode_t mode = 0600;
    bool exactMode = false;
    // A link standing at the target's name is refused unless replaceLink says the rename may
    // replace it: the link itself goes, what it points to is never opened or changed.
    bool replaceLink = false;
};

struct AtomicWriteResult {
    AtomicWriteStep failedStep = AtomicWriteStep::kNone;
    int error = 0;          // errno of the failed step
    std::string temporary;  // the temporary's name; it never survives a failure

    [[nodiscard]] bool Ok() const { return failedStep == AtomicWriteStep::kNone; }
    // The target holds the new bytes, even if the directory could not be synced after.
    [[nodiscard]] bool Replaced() const {
        return failedStep == AtomicWriteStep::kNone ||
               failedStep == AtomicWriteStep::kSyncDirectory;
    }
};

// Replaces target with bytes: a reader sees the old file or the new one, never a part, and after
// a crash the name holds one of them. The temporary is created exclusively, without following a
// link, beside the target (".<name>.<random>.tmp"); every write is checked (short writes and
// EINTR resumed), the file is synced before the rename and the directory after it (a file
// system that cannot sync a directory, EINVAL, is taken as done). Any failure before the rename
// removes the temporary and leaves the target as it was.
AtomicWriteResult WriteFileAtomically(const std::string &target, std::string_view bytes,
                                      const AtomicWriteOptions &options = {});

}  // namespace tovrek::platform
