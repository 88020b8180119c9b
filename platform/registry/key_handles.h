// Open keys (HKEY) and the predefined roots: what a call's key stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

namespace tovrek::platform::win32 {

// An open key: the hive it belongs to, the database it was opened in and its row.
struct RegistryKey {
    registry_detail::HiveId hive;
    uint64_t generation;
    int64_t id;
};

}  // namespace tovrek::platform::win32

namespace tovrek::platform::registry_detail {

// Where a call starts: the hive, the key row and, for HKEY_CLASSES_ROOT, the path inside
// HKEY_LOCAL_MACHINE that stands for it.
struct Base {
    HiveId hive = HiveId::Machine;
    int64_t id = kRootKeyId;
    uint64_t generation = 0;  // 0 for the predefined roots
    bool predefined = false;
    std::vector<std::string> prefix;
};

// The hive and row of key; ERROR_INVALID_HANDLE for a key that is not open.
LONG ResolveBase(HKEY key, Base *base);
HKEY NewHandle(HiveId hive, uint64_t generation, int64_t id);
// Forgets an open key; false when it was not one.
bool ReleaseHandle(HKEY key);

}  // namespace tovrek::platform::registry_detail
