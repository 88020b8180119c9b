// A hive's SQLite database as this process holds it: one connection per hive, opened for the
// current state directory and shared by the threads of the process under the hive's lock.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/base/mutex.h"
#include "platform/base/win_types.h"

namespace tovrek::platform::registry_detail {

constexpr int64_t kRootKeyId = 1;

enum class HiveId { Machine, User };

// One open database per hive and process. The recursive mutex serialises the threads of this
// process on the connection (a batch holds it from start to end, so that its transaction
// contains only its own thread's writes); other processes are kept apart by SQLite's locks.
// hiveLock guards every field below. They are not marked GUARDED_BY: the lock is held by a
// Session or a batch across calls, which the compiler's analysis cannot follow.
struct Hive {
    RecursiveMutex hiveLock;
    std::string path;
    sqlite3 *db = nullptr;
    pid_t pid = 0;
    uint64_t generation = 0;
    int batchDepth = 0;
    bool batchOpen = false;  // the outermost batch began a transaction
    bool batchCancelled = false;
    std::map<std::string, sqlite3_stmt *> statements;
};

// The process's one Hive of each kind.
Hive &HiveFor(HiveId id);

// Runs a statement without results, retrying a while when another first opener holds the lock.
bool Exec(sqlite3 *db, const char *sql);

// Opens the hive's database for the current state directory (it changes between tests of one
// process) unless a batch keeps the current one.
LONG EnsureOpen(Hive &hive, HiveId id);

}  // namespace tovrek::platform::registry_detail
