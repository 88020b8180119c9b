// Opening a hive's database: its file and directory kept private, WAL, the schema, and a
// fresh connection when the state directory or the process changed.
#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/state_dirs.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/registry.h"

namespace tovrek::platform::registry_detail {

namespace {

// Writers of other processes hold the hive only for one short transaction; a much longer wait
// means something is stuck and the caller gets an error instead of hanging for ever.
constexpr int kBusyTimeoutMs = 30000;

std::atomic<uint64_t> hiveGenerations{0};

std::string HivePath(HiveId id) {
    std::string dir = DurableStateDir() + "/registry";
    if (id == HiveId::Machine) {
        return dir + "/machine.db";
    }
    return dir + "/user-" + std::to_string(::geteuid()) + ".db";
}

void CloseHive(Hive &hive) {
    if (hive.db == nullptr) {
        return;
    }
    if (hive.pid == ::getpid()) {
        for (auto &entry : hive.statements) {
            sqlite3_finalize(entry.second);
        }
        sqlite3_close_v2(hive.db);
    }
    // A connection inherited through fork() belongs to the parent: SQLite must not touch it
    // here, so it is abandoned rather than closed.
    hive.statements.clear();
    hive.db = nullptr;
}

// The schema is created once; checking first keeps an opener from waiting for the write lock
// that a batch of another process may hold.
bool SchemaExists(sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    bool exists = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 2;
    sqlite3_finalize(stmt);
    return exists;
}

// The hive holds the cipher tables beside the records they decipher, so it is readable by its
// owner only: the directory 0700 and the database 0600. SQLite gives its -wal, -shm and
// journal files the mode of the database, so creating the database 0600 before SQLite opens
// it covers them; a hive left readable by an older version is narrowed when it is opened.
bool PrepareHiveFile(const std::string &dir, const std::string &path) {
    if (!MakeDirectories(dir, 0700)) {
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) {
        return false;
    }
    bool ok = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ok = ::fchmod(fd.Get(), 0600) == 0;
    }
    fd.Reset();
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = path + suffix;
        if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0) {
            ::chmod(side.c_str(), 0600);
        }
    }
    return ok;
}

// A file that is there but is not a database (or a damaged one) is not an empty registry:
// ERROR_BADDB, so that callers never take it for "nothing configured".
LONG OpenFailure(int sqliteCode) {
    const int primary = sqliteCode & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT
               ? static_cast<LONG>(ERROR_BADDB)
               : static_cast<LONG>(ERROR_CANTOPEN);
}

LONG OpenHive(Hive &hive, const std::string &path) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!PrepareHiveFile(dir, path)) {
        return static_cast<LONG>(ERROR_CANTOPEN);
    }
    sqlite3 *db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return OpenFailure(rc);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL lets readers of other processes go on while one writer commits. synchronous=FULL
    // makes every commit reach the disk before the call returns: a value write must survive
    // a crash or power loss once RegSetValueEx answered, and NORMAL would only keep the hive
    // consistent while possibly losing the last commits.
    bool ok = Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=FULL") &&
              (SchemaExists(db) ||
               Exec(db,
                    "BEGIN IMMEDIATE;"
                    "CREATE TABLE IF NOT EXISTS keys("
                    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
                    " folded TEXT NOT NULL, mtime INTEGER NOT NULL, UNIQUE(parent, folded));"
                    "CREATE TABLE IF NOT EXISTS vals("
                    " key INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,"
                    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded));"
                    "INSERT OR IGNORE INTO keys(id, parent, name, folded, mtime)"
                    " VALUES(1, 0, '', '', 0);"
                    "COMMIT;"));
    if (!ok) {
        const LONG failure = OpenFailure(sqlite3_extended_errcode(db));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        return failure;
    }
    hive.db = db;
    hive.path = path;
    hive.pid = ::getpid();
    hive.generation = ++hiveGenerations;
    return ERROR_SUCCESS;
}

}  // namespace

Hive &HiveFor(HiveId id) {
    // Never destroyed: handles and batches may outlive static destruction order.
    static Hive *machine = new Hive;
    static Hive *user = new Hive;
    return id == HiveId::Machine ? *machine : *user;
}

bool Exec(sqlite3 *db, const char *sql) {
    for (int attempt = 0;; ++attempt) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return true;
        }
        // Switching to WAL and creating the schema race with other first openers; the busy
        // handler does not cover every such case, so retry a while.
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 50) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LONG EnsureOpen(Hive &hive, HiveId id) {
    std::string path = HivePath(id);
    if (hive.db != nullptr && hive.pid == ::getpid() &&
        (path == hive.path || hive.batchDepth > 0)) {
        return ERROR_SUCCESS;
    }
    if (hive.batchDepth > 0 && hive.pid != ::getpid()) {
        return static_cast<LONG>(ERROR_CANTOPEN);
    }
    CloseHive(hive);
    return OpenHive(hive, path);
}

}  // namespace tovrek::platform::registry_detail
