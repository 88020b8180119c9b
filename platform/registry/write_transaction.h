// The write transaction of one registry call.
#pragma once

#include "platform/registry/hive.h"

namespace tovrek::platform::registry_detail {

// A write transaction of its own, or nothing when a batch of this thread already holds one.
class WriteTransaction {
public:
    explicit WriteTransaction(Hive &target) : hive(target) {
        if (hive.batchDepth > 0 && hive.batchOpen) {
            return;
        }
        // BEGIN IMMEDIATE takes the write lock at once, waiting through the busy handler; a
        // deferred BEGIN that reads first and then writes gets SQLITE_BUSY without waiting.
        began = Exec(hive.db, "BEGIN IMMEDIATE");
        failed = !began;
    }
    ~WriteTransaction() {
        if (began && !committed) {
            sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    bool Failed() const { return failed; }
    LONG Commit() {
        if (!began) {
            return ERROR_SUCCESS;
        }
        committed = Exec(hive.db, "COMMIT");
        return committed ? ERROR_SUCCESS : static_cast<LONG>(ERROR_CANTWRITE);
    }

private:
    Hive &hive;
    bool began = false;
    bool committed = false;
    bool failed = false;
};

}  // namespace tovrek::platform::registry_detail
