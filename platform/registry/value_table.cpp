// Reading values of the values table and copying them out.
#include "platform/registry/value_table.h"

#include <cstring>

#include "platform/registry/key_table.h"
#include "platform/registry/statement.h"

namespace tovrek::platform::registry_detail {

namespace {

// Looks up a value by key id and folded name, and copies values and names into caller buffers
// under the registry's size rules. ReadValue fills a StoredValue that CopyValueOut then delivers;
// CopyNameOut serves the enumerations.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace

LONG ReadValue(Hive &hive, int64_t id, LPCSTR valueName, StoredValue *value) {
    Statement stmt(hive, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTREAD);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, Fold(valueName != nullptr ? valueName : ""));
    int rc = stmt.Step();
    if (rc == SQLITE_ROW) {
        value->type = static_cast<DWORD>(sqlite3_column_int64(stmt.Get(), 0));
        value->data = ColumnBlob(stmt.Get(), 1);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) {
        return static_cast<LONG>(ERROR_CANTREAD);
    }
    // No row can mean a missing value or a missing key, so the key is checked to tell them apart.
    return KeyExists(hive, id) ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                               : static_cast<LONG>(ERROR_KEY_DELETED);
}

LONG CopyValueOut(const StoredValue &value, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (data != nullptr && dataSize == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    if (type != nullptr) {
        *type = value.type;
    }
    auto size = static_cast<DWORD>(value.data.size());
    if (dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    if (data == nullptr) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    // type has already been written by now, so the caller learns it even when the data does not
    // fit.
    if (*dataSize < size) {
        *dataSize = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (size > 0) {
        std::memcpy(data, value.data.data(), size);
    }
    // Needs a spare byte: "abc" stored as 3 bytes in a buffer of 4 gets a NUL at index 3, while
    // the reported size stays 3.
    if (IsStringType(value.type) && *dataSize > size && (size == 0 || data[size - 1] != 0)) {
        data[size] = 0;
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

void CopyName(const std::string &name, LPSTR buffer) {
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
}

LONG CopyNameOut(const std::string &name, LPSTR buffer, LPDWORD size) {
    // On input *size is the capacity with the NUL, on output the length without it. "abc" needs 4
    // and returns 3, so passing that 3 back in would fail for the same name.
    if (name.size() + 1 > *size) {
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    CopyName(name, buffer);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace tovrek::platform::registry_detail
