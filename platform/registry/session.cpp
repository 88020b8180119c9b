// Resolving a call's key to its hive and rows.
#include "platform/registry/session.h"

#include <string>
#include <vector>

#include "platform/registry/key_table.h"

namespace tovrek::platform::registry_detail {

// Turns the caller's HKEY into a locked, open hive and a starting row, then walks subkey paths
// from that row one part at a time. The constructor leaves its outcome in status, and Find and
// Create may be used only when that is ERROR_SUCCESS; Open makes the check itself. The hive's lock
// is held until the session is destroyed.
Session::Session(HKEY key) {
    status = ResolveBase(key, &base);
    if (status != ERROR_SUCCESS) {
        return;
    }
    hive = &HiveFor(base.hive);
    // Locked before EnsureOpen and before generation is read, so both see a hive that no other
    // session is changing.
    guard = RecursiveMutexLocker(hive->hiveLock);
    status = EnsureOpen(*hive, base.hive);
    if (status != ERROR_SUCCESS) {
        return;
    }
    // A row id is valid only within the generation its handle was made in, so the generation is
    // compared before the id is looked up.
    if (!base.predefined && (base.generation != hive->generation || !KeyExists(*hive, base.id))) {
        status = static_cast<LONG>(ERROR_KEY_DELETED);
    }
}

LONG Session::Open(LPCSTR subKey, int64_t *id) {
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return Find(subKey, id);
}

LONG Session::Find(LPCSTR subKey, int64_t *id) {
    std::vector<std::string> parts = base.prefix;
    if (!SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    int64_t current = base.id;
    for (const std::string &part : parts) {
        current = FindChild(*hive, current, Fold(part));
        // FindChild answers below 0 for a database error and 0 for no such child.
        if (current < 0) {
            return static_cast<LONG>(ERROR_CANTREAD);
        }
        if (current == 0) {
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        }
    }
    *id = current;
    return ERROR_SUCCESS;
}

LONG Session::Create(LPCSTR subKey, int64_t *id, bool *created) {
    std::vector<std::string> parts = base.prefix;
    if (!SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    int64_t current = base.id;
    *created = false;
    for (const std::string &part : parts) {
        std::string folded = Fold(part);
        int64_t child = FindChild(*hive, current, folded);
        if (child < 0) {
            return static_cast<LONG>(ERROR_CANTWRITE);
        }
        // After the loop, created describes the last part: for "A\B" with only A present it goes
        // false, then true.
        if (child == 0) {
            child = InsertKey(*hive, current, part, folded);
            if (child < 0) {
                return static_cast<LONG>(ERROR_CANTWRITE);
            }
            *created = true;
        } else {
            *created = false;
        }
        current = child;
    }
    *id = current;
    return ERROR_SUCCESS;
}

}  // namespace tovrek::platform::registry_detail
