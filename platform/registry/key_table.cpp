// The keys table of a hive.
#include "platform/registry/key_table.h"

#include <chrono>

#include "platform/registry/statement.h"

namespace tovrek::platform::registry_detail {

// Reads and writes the key rows of a hive, where each row names its parent's id. FindChild and
// InsertKey take the folded name as given, so callers run Fold first; it changes only a to z and
// leaves other bytes alone. Nothing here takes hiveLock or begins a transaction itself: the caller
// holds the lock, and a transaction where several writes must land together.
std::string Fold(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

int64_t NowFileTime() {
    using namespace std::chrono;
    int64_t units =
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return units + 116444736000000000LL;
}

bool KeyExists(Hive &hive, int64_t id) {
    Statement stmt(hive, "SELECT 1 FROM keys WHERE id = ?1");
    if (!stmt.Ok()) {
        return false;
    }
    stmt.Bind(1, id);
    return stmt.Step() == SQLITE_ROW;
}

// The child of parent with the given folded name: its id, 0 when missing, -1 on an error.
int64_t FindChild(Hive &hive, int64_t parent, const std::string &folded) {
    Statement stmt(hive, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    if (!stmt.Ok()) {
        return -1;
    }
    stmt.Bind(1, parent);
    stmt.Bind(2, folded);
    int rc = stmt.Step();
    if (rc == SQLITE_ROW) {
        return sqlite3_column_int64(stmt.Get(), 0);
    }
    // No match gives 0, which cannot be mistaken for a key because ids start at the root's 1.
    return rc == SQLITE_DONE ? 0 : -1;
}

int64_t InsertKey(Hive &hive, int64_t parent, const std::string &name, const std::string &folded) {
    Statement insert(hive,
                     "INSERT INTO keys(parent, name, folded, mtime)"
                     " VALUES(?1, ?2, ?3, ?4)");
    if (!insert.Ok()) {
        return -1;
    }
    insert.Bind(1, parent);
    insert.Bind(2, name);
    insert.Bind(3, folded);
    insert.Bind(4, NowFileTime());
    // A sibling with the same fold violates UNIQUE(parent, folded) and also ends as -1.
    if (insert.Step() != SQLITE_DONE) {
        return -1;
    }
    // This is the connection's latest insert, so the lock must be held since the Step above.
    return sqlite3_last_insert_rowid(hive.db);
}

LONG Touch(Hive &hive, int64_t id) {
    Statement stmt(hive, "UPDATE keys SET mtime = ?2 WHERE id = ?1");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, NowFileTime());
    // An id without a row updates nothing and still reports success.
    return stmt.Step() == SQLITE_DONE ? ERROR_SUCCESS : static_cast<LONG>(ERROR_CANTWRITE);
}

LONG DeleteSubtree(Hive &hive, int64_t id, bool withRoot) {
    // With key 2 holding 3 and 3 holding 4, id 2 yields the tree 2, 3, 4. The values must go
    // first, because this walk needs the parent links that kKeys removes.
    static const char *kValues =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
        " DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
    static const char *kKeys =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
        " DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND (?2 OR id <> ?1)";
    // The values of the subtree's top key go in both cases: RegDeleteTree with an empty path
    // clears the key's values too and keeps only the key.
    for (const char *sql : {kValues, kKeys}) {
        Statement stmt(hive, sql);
        if (!stmt.Ok()) {
            return static_cast<LONG>(ERROR_CANTWRITE);
        }
        stmt.Bind(1, id);
        if (sql == kKeys) {
            stmt.Bind(2, withRoot ? 1 : 0);
        }
        if (stmt.Step() != SQLITE_DONE) {
            // A failure on kKeys comes after the values were deleted; only the caller's rollback
            // restores them.
            return static_cast<LONG>(ERROR_CANTWRITE);
        }
    }
    return ERROR_SUCCESS;
}

bool HasSubkeys(Hive &hive, int64_t id) {
    Statement stmt(hive, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    if (!stmt.Ok()) {
        return true;
    }
    stmt.Bind(1, id);
    return stmt.Step() != SQLITE_DONE;
}

bool SplitPath(LPCSTR path, std::vector<std::string> *parts) {
    if (path == nullptr) {
        // No parts are added, so the path means the starting key itself.
        return true;
    }
    std::string current;
    for (const char *p = path;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!current.empty()) {
                if (current.size() > kMaxKeyNameLength) {
                    return false;
                }
                // Parts are appended to what the vector holds: after the prefix Software, Classes,
                // the path "X" makes three parts.
                parts->push_back(current);
                current.clear();
            }
            if (*p == '\0') {
                return true;
            }
        } else {
            current.push_back(*p);
        }
    }
}

}  // namespace tovrek::platform::registry_detail
