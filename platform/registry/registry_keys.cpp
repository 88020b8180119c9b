// The key calls of the registry: open, create, close, delete and enumerate keys.
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/key_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/session.h"
#include "platform/registry/statement.h"
#include "platform/registry/value_table.h"
#include "platform/registry/write_transaction.h"

namespace tovrek::platform::win32 {

namespace {

// Opens, creates, closes, deletes and enumerates keys, which are rows in a hive's SQLite database.
// Apart from RegCloseKey, the calls work through a registry_detail::Session, which locks the hive
// and checks the caller's key before a path is looked up. A call that changes rows then takes a
// WriteTransaction, resolves the path inside it and ends with Commit; returning earlier leaves the
// rollback to the destructor. Handles are made last, once the row is known to exist.
LONG OpenImpl(HKEY key, LPCSTR subKey, PHKEY result) {
    if (result == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    registry_detail::Session session(key);
    int64_t id = 0;
    // Open reports a failure of the constructor before it looks anything up, so no separate status
    // check is needed. The result must be tested before session.hive is used, since the pointer
    // stays null when the base key can't be resolved.
    LONG rc = session.Open(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    *result = registry_detail::NewHandle(session.base.hive, session.hive->generation, id);
    return ERROR_SUCCESS;
}

LONG CreateImpl(HKEY key, LPCSTR subKey, PHKEY result, LPDWORD disposition) {
    if (result == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    registry_detail::Session session(key);
    // Find does not look at status, so it has to be tested here; CreateImpl calls Find and Create
    // directly rather than Open.
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    // Most creates find the key already there; they need no write lock.
    if (session.Find(subKey, &id) == ERROR_SUCCESS) {
        if (disposition != nullptr) {
            *disposition = REG_OPENED_EXISTING_KEY;
        }
        *result = registry_detail::NewHandle(session.base.hive, session.hive->generation, id);
        return ERROR_SUCCESS;
    }
    // Any failed Find leads here, not just a missing key. Create walks the whole path again under
    // the write lock, so a key that appeared after the first lookup is opened and reported as
    // existing.
    registry_detail::WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    bool created = false;
    LONG rc = session.Create(subKey, &id, &created);
    if (rc == ERROR_SUCCESS) {
        // The commit comes before NewHandle, so a failed commit leaves the caller with the null
        // handle set at the top.
        rc = transaction.Commit();
    }
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = registry_detail::NewHandle(session.base.hive, session.hive->generation, id);
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return OpenImpl(key, subKey, result);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM /*desired*/, PHKEY result) {
    return OpenImpl(key, subKey, result);
}

LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return CreateImpl(key, subKey, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*className*/,
                     DWORD /*options*/, REGSAM /*desired*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                     PHKEY result, LPDWORD disposition) {
    return CreateImpl(key, subKey, result, disposition);
}

LONG RegCloseKey(HKEY key) {
    // These predefined keys are constants that callers use without opening them, so there is no
    // handle to release and closing them succeeds.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        return ERROR_SUCCESS;
    }
    return registry_detail::ReleaseHandle(key) ? ERROR_SUCCESS
                                               : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

// Deletes one key that has no subkeys; RegDeleteTreeA is the call that removes a whole branch.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    registry_detail::Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    std::vector<std::string> parts;
    if (!registry_detail::SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    // The path is split here only to see whether it is empty; Find splits it again. An empty path
    // names the key itself, and a predefined key may not be deleted.
    if (parts.empty() && session.base.predefined) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    // Declared after session and so destroyed before it, which means a rollback still runs under
    // the hive's lock.
    registry_detail::WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The earlier check covers only an empty path on a predefined key; this one stops every other
    // way of arriving at the root row.
    if (id == registry_detail::kRootKeyId) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    // Tested inside the transaction, so no other connection can add a subkey between this check
    // and the delete.
    if (registry_detail::HasSubkeys(*session.hive, id)) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    rc = registry_detail::DeleteSubtree(*session.hive, id, true);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return transaction.Commit();
}

LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    registry_detail::Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    std::vector<std::string> parts;
    if (!registry_detail::SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    registry_detail::WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // An empty path clears what is below the key but keeps the key, while a path such as "A\B"
    // removes B as well. The root row is kept in both cases.
    bool withRoot = !parts.empty() && id != registry_detail::kRootKeyId;
    rc = registry_detail::DeleteSubtree(*session.hive, id, withRoot);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return transaction.Commit();
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD /*reserved*/,
                   LPSTR className, LPDWORD classSize, FILETIME *lastWriteTime) {
    if (name == nullptr || nameSize == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    // The index is a position in the current sorted list, not a lasting id: once the key at index
    // 0 is deleted, the next one moves to 0. The lambda reads columns by number, so it must match
    // the order in the SELECT.
    return registry_detail::ReadListItem(
        key, "SELECT name, mtime FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        index, [&](sqlite3_stmt *row) -> LONG {
            const std::string found = registry_detail::ColumnText(row, 0);
            const int64_t mtime = sqlite3_column_int64(row, 1);
            // The name is copied first, so when it does not fit the class and time outputs stay
            // untouched.
            const LONG rc = registry_detail::CopyNameOut(found, name, nameSize);
            if (rc != ERROR_SUCCESS) {
                return rc;
            }
            // Class names given at creation are ignored, so the class reads as empty. The NUL is
            // written only when the buffer has at least one byte.
            if (className != nullptr && classSize != nullptr && *classSize > 0) {
                className[0] = '\0';
            }
            if (classSize != nullptr) {
                *classSize = 0;
            }
            if (lastWriteTime != nullptr) {
                // The 64-bit time is split into halves: 0x0000000100000002 gives low 2 and high 1.
                lastWriteTime->dwLowDateTime = static_cast<DWORD>(mtime & 0xFFFFFFFF);
                lastWriteTime->dwHighDateTime =
                    static_cast<DWORD>(static_cast<uint64_t>(mtime) >> 32);
            }
            return ERROR_SUCCESS;
        });
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    // RegEnumKeyExA writes the name's length back through its pointer; here it lands in this local
    // copy, and the caller finds the end of the name by its NUL.
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tovrek::platform::win32
