// One registry call's hive: resolved from the caller's key, locked, open and checked.
#pragma once

#include <cstdint>

#include "platform/base/mutex.h"
#include "platform/registry/key_handles.h"
#include "platform/registry/statement.h"

namespace tovrek::platform::registry_detail {

// A call's hive, locked and open, with the starting key checked. Made and used on one thread.
class Session {
public:
    explicit Session(HKEY key);

    LONG status = ERROR_SUCCESS;
    Base base;
    Hive *hive = nullptr;

    // The session's failure, else the row of base + path as Find answers it: the preamble of
    // every call that works on one existing key.
    LONG Open(LPCSTR subKey, int64_t *id);
    // The row of base + path, ERROR_FILE_NOT_FOUND when a part is missing.
    LONG Find(LPCSTR subKey, int64_t *id);
    // Inside a write transaction: the row of base + path, creating missing parts.
    LONG Create(LPCSTR subKey, int64_t *id, bool *created);

private:
    RecursiveMutexLocker guard;  // holds hive->hiveLock for the session's lifetime
};

// What the enumerations share: the key's row, then the index-th row of sql (a "... = ?1 ...
// LIMIT 1 OFFSET ?2" query of the key's list), which read takes, under the hive's lock.
template <typename Read>
LONG ReadListItem(HKEY key, const char *sql, DWORD index, Read read) {
    Session session(key);
    int64_t id = 0;
    LONG rc = session.Open(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    Statement stmt(*session.hive, sql);
    rc = StepToItem(stmt, id, index);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return read(stmt.Get());
}

}  // namespace tovrek::platform::registry_detail
