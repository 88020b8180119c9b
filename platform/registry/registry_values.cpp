// The value calls of the registry: query, set, delete and enumerate the values of a key.
#include <cstring>
#include <string>

#include "platform/registry/key_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/session.h"
#include "platform/registry/statement.h"
#include "platform/registry/unique_hkey.h"
#include "platform/registry/value_table.h"
#include "platform/registry/write_transaction.h"

namespace tovrek::platform::win32 {

namespace {

// Reads, writes, deletes and enumerates the values of a key, stored as rows of the vals table and
// matched by key id and folded name. Each call resolves its key through a Session; writers then
// take a WriteTransaction, run one statement, call Touch on the key and commit. Reads go through
// ReadValue or ReadListItem into an owned StoredValue, and only then into the caller's buffers. A
// null or empty value name means the key's default value. RegSetValueA is built from RegCreateKeyA
// and RegSetValueExA.
constexpr DWORD kErrorInvalidData = 13;

}  // namespace

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    registry_detail::Session session(key);
    int64_t id = 0;
    LONG rc = session.Open(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    registry_detail::WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    // Declared after the transaction, so the statement is reset before the transaction's
    // destructor can roll back.
    registry_detail::Statement stmt(*session.hive,
                                    "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, registry_detail::Fold(valueName != nullptr ? valueName : ""));
    if (stmt.Step() != SQLITE_DONE) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    // A DELETE that matches no row still ends in SQLITE_DONE, so only the change count shows that
    // the value was missing. It is read before Touch because a later write on the connection would
    // replace it.
    if (sqlite3_changes(session.hive->db) == 0) {
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    }
    // Touch belongs to the same transaction as the delete: if it fails, Commit is skipped and a
    // transaction begun by this call is rolled back.
    rc = registry_detail::Touch(*session.hive, id);
    return rc == ERROR_SUCCESS ? transaction.Commit() : rc;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    registry_detail::Session session(key);
    int64_t id = 0;
    LONG rc = session.Open(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The value is copied out of the database first, so the size checks in CopyValueOut work on a
    // complete value.
    registry_detail::StoredValue value;
    rc = registry_detail::ReadValue(*session.hive, id, valueName, &value);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return registry_detail::CopyValueOut(value, type, data, dataSize);
}

// Reads the default value of key + subKey as text. Unlike RegEnumValueA's name size, the size here
// counts the NUL both on input and on output.
LONG RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG *dataSize) {
    registry_detail::Session session(key);
    int64_t id = 0;
    LONG rc = session.Open(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    registry_detail::StoredValue value;
    rc = registry_detail::ReadValue(*session.hive, id, "", &value);
    std::string text;
    if (rc == ERROR_SUCCESS) {
        if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
            return static_cast<LONG>(kErrorInvalidData);
        }
        // The stored bytes may or may not end in a NUL, so the text is cut at the first one; with
        // none, find gives npos and substr keeps everything. Stored "abc" plus NUL becomes "abc",
        // and needed is 4.
        text.assign(reinterpret_cast<const char *>(value.data.data()), value.data.size());
        text = text.substr(0, text.find('\0'));
    } else if (rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return rc;
    }
    // A key without a default value reads as the empty text.
    auto needed = static_cast<LONG>(text.size() + 1);
    // With neither buffer nor size the call only tests that the value can be read as text. A
    // buffer without a size is refused because its capacity is unknown.
    if (dataSize == nullptr) {
        return data == nullptr ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    if (data == nullptr) {
        *dataSize = needed;
        return ERROR_SUCCESS;
    }
    // Both sides are signed, so a negative size also counts as too small.
    if (*dataSize < needed) {
        *dataSize = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    registry_detail::CopyName(text, data);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE *data,
                    DWORD dataSize) {
    // Null data with size 0 is allowed and stores an empty value; BindBlob keeps it from becoming
    // SQL NULL.
    if (data == nullptr && dataSize > 0) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    std::string name = valueName != nullptr ? valueName : "";
    // The limit counts bytes without the NUL: 16383 pass, 16384 do not.
    if (name.size() > registry_detail::kMaxValueNameLength) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    registry_detail::Session session(key);
    int64_t id = 0;
    LONG rc = session.Open(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    registry_detail::WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    // Open checked the key before the write lock was held, and another connection may have deleted
    // it since. Without this second check the insert could leave a value that belongs to no key.
    if (!registry_detail::KeyExists(*session.hive, id)) {
        return static_cast<LONG>(ERROR_KEY_DELETED);
    }
    // An existing value keeps the spelling of its name, as the Windows registry keeps it.
    registry_detail::Statement stmt(
        *session.hive,
        "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type,"
        " data = excluded.data");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    // Both spellings are bound: name is what enumeration returns, folded is what lookups and the
    // conflict rule compare. On a conflict the row is updated in place and keeps its rowid, so the
    // value also keeps its position in RegEnumValueA.
    stmt.Bind(1, id);
    stmt.Bind(2, name);
    stmt.Bind(3, registry_detail::Fold(name));
    stmt.Bind(4, static_cast<int64_t>(type));
    stmt.BindBlob(5, data, dataSize);
    if (stmt.Step() != SQLITE_DONE) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    rc = registry_detail::Touch(*session.hive, id);
    return rc == ERROR_SUCCESS ? transaction.Commit() : rc;
}

// Creates the subkey if needed and sets its default value. The two steps are separate calls, each
// with its own session. For "abc" the stored size is 4, whatever size the caller passes.
LONG RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD /*dataSize*/) {
    if (type != REG_SZ || data == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    // Closes the key on each return path, after RegSetValueExA has finished with it.
    UniqueHkey target;
    LONG rc = RegCreateKeyA(key, subKey, target.Out());
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The length given by the caller is not trusted: the text up to its NUL is stored.
    return RegSetValueExA(target.Get(), "", 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                          static_cast<DWORD>(std::strlen(data) + 1));
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                   LPDWORD /*reserved*/, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (valueName == nullptr || valueNameSize == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    // Values enumerate in the order they were first set, as in the Windows registry.
    return registry_detail::ReadListItem(
        key, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
        index, [&](sqlite3_stmt *row) -> LONG {
            const std::string found = registry_detail::ColumnText(row, 0);
            registry_detail::StoredValue value;
            value.type = static_cast<DWORD>(sqlite3_column_int64(row, 1));
            value.data = registry_detail::ColumnBlob(row, 2);
            // The name goes out before the data, so ERROR_MORE_DATA can mean either buffer. If the
            // data is what did not fit, the name and its length are already written, and the
            // caller must restore valueNameSize to the buffer's capacity before retrying.
            const LONG rc = registry_detail::CopyNameOut(found, valueName, valueNameSize);
            if (rc != ERROR_SUCCESS) {
                return rc;
            }
            return registry_detail::CopyValueOut(value, type, data, dataSize);
        });
}

}  // namespace tovrek::platform::win32
