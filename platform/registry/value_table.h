// The values table of a hive and copying a value out as RegQueryValueEx does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

namespace tovrek::platform::registry_detail {

constexpr size_t kMaxValueNameLength = 16383;

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_KEY_DELETED when the key itself went away.
LONG ReadValue(Hive &hive, int64_t id, LPCSTR valueName, StoredValue *value);
// Copies a value out as RegQueryValueEx does: size only, ERROR_MORE_DATA with the needed
// size, or the data. A string stored without its terminating NUL gets one in the caller's
// buffer when there is room, so that the text is always terminated.
LONG CopyValueOut(const StoredValue &value, LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Copies name and its NUL into buffer, which the caller made large enough.
void CopyName(const std::string &name, LPSTR buffer);
// Copies an enumerated name and its NUL into buffer of *size bytes and sets *size to the name's
// length; ERROR_MORE_DATA, with nothing copied, when it does not fit.
LONG CopyNameOut(const std::string &name, LPSTR buffer, LPDWORD size);

}  // namespace tovrek::platform::registry_detail
