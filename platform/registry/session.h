// One registry call's hive: resolved from the caller's key, locked, open and checked.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/registry/key_handles.h"

namespace platform::registry_detail {

// A call's hive, locked and open, with the starting key checked.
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
    std::unique_lock<std::recursive_mutex> guard;
};

}  // namespace platform::registry_detail
