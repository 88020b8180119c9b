// A cached prepared statement of a hive and the readers of its columns.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/registry/hive.h"

namespace tovrek::platform::registry_detail {

// A cached prepared statement, reset and unbound when the use ends.
class Statement {
public:
    Statement(Hive &hive, const char *sql) {
        auto found = hive.statements.find(sql);
        if (found != hive.statements.end()) {
            stmt = found->second;
            return;
        }
        if (sqlite3_prepare_v3(hive.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            stmt = nullptr;
            return;
        }
        hive.statements[sql] = stmt;
    }
    ~Statement() {
        if (stmt != nullptr) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool Ok() const { return stmt != nullptr; }
    sqlite3_stmt *Get() const { return stmt; }
    void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt, index, value); }
    void Bind(int index, const std::string &text) {
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void BindBlob(int index, const BYTE *data, size_t size) {
        // A null pointer would bind SQL NULL; an empty value is an empty blob.
        static const BYTE empty = 0;
        sqlite3_bind_blob(stmt, index, data != nullptr ? data : &empty, static_cast<int>(size),
                          SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(stmt); }

private:
    sqlite3_stmt *stmt = nullptr;
};

// Steps stmt, a "... = ?1 ... LIMIT 1 OFFSET ?2" query of one key's list, to its index-th row:
// ERROR_SUCCESS on the row, ERROR_NO_MORE_ITEMS past the end, ERROR_CANTREAD on an error.
LONG StepToItem(Statement &stmt, int64_t id, DWORD index);
std::string ColumnText(sqlite3_stmt *stmt, int column);
std::vector<BYTE> ColumnBlob(sqlite3_stmt *stmt, int column);

}  // namespace tovrek::platform::registry_detail
