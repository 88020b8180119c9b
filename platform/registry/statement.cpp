// Stepping a statement to an item of a list and reading its columns into owned copies.
#include "platform/registry/statement.h"

namespace tovrek::platform::registry_detail {

// Positions a prepared list query on one row and copies its columns into owned strings and
// vectors, which stay valid after the statement is reset.
LONG StepToItem(Statement &stmt, int64_t id, DWORD index) {
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTREAD);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, static_cast<int64_t>(index));
    int step = stmt.Step();
    // OFFSET past the end yields no row, so SQLITE_DONE means the list is finished.
    if (step != SQLITE_ROW) {
        return step == SQLITE_DONE ? static_cast<LONG>(ERROR_NO_MORE_ITEMS)
                                   : static_cast<LONG>(ERROR_CANTREAD);
    }
    return ERROR_SUCCESS;
}

std::string ColumnText(sqlite3_stmt *stmt, int column) {
    // The byte count is asked for after the text, so it matches the converted form and keeps
    // embedded NULs.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text != nullptr
               ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
               : std::string();
}

std::vector<BYTE> ColumnBlob(sqlite3_stmt *stmt, int column) {
    const auto *data = static_cast<const BYTE *>(sqlite3_column_blob(stmt, column));
    int size = sqlite3_column_bytes(stmt, column);
    return data != nullptr ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
}

}  // namespace tovrek::platform::registry_detail
