// The registry hives, each one SQLite database under the durable state directory.
//
// Every hive is a tree of keys (table "keys", one row per key, the hive's root is row 1) and
// their values (table "vals"). Names are stored as given and matched through an upper-cased
// ASCII fold, which also orders subkey enumeration as the Windows registry does.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/base/state_dirs.h"

namespace {

constexpr DWORD kErrorInvalidData = 13;
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr int64_t kRootKeyId = 1;
// Writers of other processes hold the hive only for one short transaction; a much longer wait
// means something is stuck and the caller gets an error instead of hanging for ever.
constexpr int kBusyTimeoutMs = 30000;

enum class HiveId { Machine, User };

// One open database per hive and process. The recursive mutex serialises the threads of this
// process on the connection (a batch holds it from start to end, so that its transaction
// contains only its own thread's writes); other processes are kept apart by SQLite's locks.
struct Hive {
    std::recursive_mutex lock;
    std::string path;
    sqlite3 *db = nullptr;
    pid_t pid = 0;
    uint64_t generation = 0;
    int batchDepth = 0;
    bool batchOpen = false;  // the outermost batch began a transaction
    bool batchCancelled = false;
    std::map<std::string, sqlite3_stmt *> statements;
};

std::atomic<uint64_t> hiveGenerations{0};

Hive &HiveFor(HiveId id) {
    // Never destroyed: handles and batches may outlive static destruction order.
    static Hive *machine = new Hive;
    static Hive *user = new Hive;
    return id == HiveId::Machine ? *machine : *user;
}

}  // namespace

// An open key: the hive it belongs to, the database it was opened in and its row.
struct RegistryKey {
    HiveId hive;
    uint64_t generation;
    int64_t id;
};

namespace {

std::mutex handleLock;
std::unordered_set<RegistryKey *> &LiveHandles() {
    static auto *handles = new std::unordered_set<RegistryKey *>;
    return *handles;
}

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

std::string HivePath(HiveId id) {
    std::string dir = platform::DurableStateDir() + "/registry";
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
    if (!platform::MakeDirectories(dir, 0700)) {
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0600) == 0;
    }
    ::close(fd);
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

// Opens the hive's database for the current state directory (it changes between tests of one
// process) unless a batch keeps the current one.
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

std::string ColumnText(sqlite3_stmt *stmt, int column) {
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

// Splits "A\\B\\C" into its parts; empty parts (doubled or trailing backslashes) are skipped.
bool SplitPath(LPCSTR path, std::vector<std::string> *parts) {
    if (path == nullptr) {
        return true;
    }
    std::string current;
    for (const char *p = path;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!current.empty()) {
                if (current.size() > kMaxKeyNameLength) {
                    return false;
                }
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

// Where a call starts: the hive, the key row and, for HKEY_CLASSES_ROOT, the path inside
// HKEY_LOCAL_MACHINE that stands for it.
struct Base {
    HiveId hive = HiveId::Machine;
    int64_t id = kRootKeyId;
    uint64_t generation = 0;  // 0 for the predefined roots
    bool predefined = false;
    std::vector<std::string> prefix;
};

LONG ResolveBase(HKEY key, Base *base) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        base->predefined = true;
        base->hive = key == HKEY_CURRENT_USER ? HiveId::User : HiveId::Machine;
        if (key == HKEY_CLASSES_ROOT) {
            base->prefix = {"Software", "Classes"};
        }
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(handleLock);
    if (key == nullptr || LiveHandles().count(key) == 0) {
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    base->hive = key->hive;
    base->id = key->id;
    base->generation = key->generation;
    return ERROR_SUCCESS;
}

HKEY NewHandle(HiveId hive, uint64_t generation, int64_t id) {
    auto *handle = new RegistryKey{hive, generation, id};
    std::lock_guard<std::mutex> guard(handleLock);
    LiveHandles().insert(handle);
    return handle;
}

// Answers whether the key row exists; false also on a database error.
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
    return rc == SQLITE_DONE ? 0 : -1;
}

// A call's hive, locked and open, with the starting key checked.
class Session {
public:
    explicit Session(HKEY key) {
        status = ResolveBase(key, &base);
        if (status != ERROR_SUCCESS) {
            return;
        }
        hive = &HiveFor(base.hive);
        guard = std::unique_lock<std::recursive_mutex>(hive->lock);
        status = EnsureOpen(*hive, base.hive);
        if (status != ERROR_SUCCESS) {
            return;
        }
        if (!base.predefined &&
            (base.generation != hive->generation || !KeyExists(*hive, base.id))) {
            status = static_cast<LONG>(ERROR_KEY_DELETED);
        }
    }

    LONG status = ERROR_SUCCESS;
    Base base;
    Hive *hive = nullptr;

    // The row of base + path, ERROR_FILE_NOT_FOUND when a part is missing.
    LONG Find(LPCSTR subKey, int64_t *id) {
        std::vector<std::string> parts = base.prefix;
        if (!SplitPath(subKey, &parts)) {
            return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        }
        int64_t current = base.id;
        for (const std::string &part : parts) {
            current = FindChild(*hive, current, Fold(part));
            if (current < 0) {
                return static_cast<LONG>(ERROR_CANTREAD);
            }
            if (current == 0) {
                return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
            }
        }
        *id = current;
        return ERROR_SUCCESS;
    }

    // Inside a write transaction: the row of base + path, creating missing parts.
    LONG Create(LPCSTR subKey, int64_t *id, bool *created) {
        std::vector<std::string> parts = base.prefix;
        if (!SplitPath(subKey, &parts)) {
            return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        }
        int64_t current = base.id;
        *created = false;
        for (const std::string &part : parts) {
            std::string folded = Fold(part);
            int64_t child = FindChild(*hive, current, folded);
            if (child < 0) {
                return static_cast<LONG>(ERROR_CANTWRITE);
            }
            if (child == 0) {
                Statement insert(*hive,
                                 "INSERT INTO keys(parent, name, folded, mtime)"
                                 " VALUES(?1, ?2, ?3, ?4)");
                if (!insert.Ok()) {
                    return static_cast<LONG>(ERROR_CANTWRITE);
                }
                insert.Bind(1, current);
                insert.Bind(2, part);
                insert.Bind(3, folded);
                insert.Bind(4, NowFileTime());
                if (insert.Step() != SQLITE_DONE) {
                    return static_cast<LONG>(ERROR_CANTWRITE);
                }
                child = sqlite3_last_insert_rowid(hive->db);
                *created = true;
            } else {
                *created = false;
            }
            current = child;
        }
        *id = current;
        return ERROR_SUCCESS;
    }

private:
    std::unique_lock<std::recursive_mutex> guard;
};

LONG Touch(Hive &hive, int64_t id) {
    Statement stmt(hive, "UPDATE keys SET mtime = ?2 WHERE id = ?1");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, NowFileTime());
    return stmt.Step() == SQLITE_DONE ? ERROR_SUCCESS : static_cast<LONG>(ERROR_CANTWRITE);
}

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_KEY_DELETED when the key itself went away.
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
    return KeyExists(hive, id) ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                               : static_cast<LONG>(ERROR_KEY_DELETED);
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies a value out as RegQueryValueEx does: size only, ERROR_MORE_DATA with the needed
// size, or the data. A string stored without its terminating NUL gets one in the caller's
// buffer when there is room, so that the text is always terminated.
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
    if (*dataSize < size) {
        *dataSize = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (size > 0) {
        std::memcpy(data, value.data.data(), size);
    }
    if (IsStringType(value.type) && *dataSize > size && (size == 0 || data[size - 1] != 0)) {
        data[size] = 0;
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG OpenImpl(HKEY key, LPCSTR subKey, PHKEY result) {
    if (result == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    *result = NewHandle(session.base.hive, session.hive->generation, id);
    return ERROR_SUCCESS;
}

LONG CreateImpl(HKEY key, LPCSTR subKey, PHKEY result, LPDWORD disposition) {
    if (result == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    // Most creates find the key already there; they need no write lock.
    if (session.Find(subKey, &id) == ERROR_SUCCESS) {
        if (disposition != nullptr) {
            *disposition = REG_OPENED_EXISTING_KEY;
        }
        *result = NewHandle(session.base.hive, session.hive->generation, id);
        return ERROR_SUCCESS;
    }
    WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    bool created = false;
    LONG rc = session.Create(subKey, &id, &created);
    if (rc == ERROR_SUCCESS) {
        rc = transaction.Commit();
    }
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = NewHandle(session.base.hive, session.hive->generation, id);
    return ERROR_SUCCESS;
}

// Deletes the values and keys of the subtree at id (the key itself too when withRoot).
LONG DeleteSubtree(Hive &hive, int64_t id, bool withRoot) {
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

void CopyName(const std::string &name, LPSTR buffer) {
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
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
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
        return ERROR_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(handleLock);
        if (key == nullptr || LiveHandles().erase(key) == 0) {
            return static_cast<LONG>(ERROR_INVALID_HANDLE);
        }
    }
    delete key;
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    std::vector<std::string> parts;
    if (!SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    if (parts.empty() && session.base.predefined) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    if (id == kRootKeyId) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    if (HasSubkeys(*session.hive, id)) {
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    rc = DeleteSubtree(*session.hive, id, true);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return transaction.Commit();
}

LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    std::vector<std::string> parts;
    if (!SplitPath(subKey, &parts)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    bool withRoot = !parts.empty() && id != kRootKeyId;
    rc = DeleteSubtree(*session.hive, id, withRoot);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return transaction.Commit();
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    Statement stmt(*session.hive, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, Fold(valueName != nullptr ? valueName : ""));
    if (stmt.Step() != SQLITE_DONE) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    if (sqlite3_changes(session.hive->db) == 0) {
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    }
    rc = Touch(*session.hive, id);
    return rc == ERROR_SUCCESS ? transaction.Commit() : rc;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    StoredValue value;
    rc = ReadValue(*session.hive, id, valueName, &value);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return CopyValueOut(value, type, data, dataSize);
}

LONG RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG *dataSize) {
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(subKey, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    StoredValue value;
    rc = ReadValue(*session.hive, id, "", &value);
    std::string text;
    if (rc == ERROR_SUCCESS) {
        if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
            return static_cast<LONG>(kErrorInvalidData);
        }
        text.assign(reinterpret_cast<const char *>(value.data.data()), value.data.size());
        text = text.substr(0, text.find('\0'));
    } else if (rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return rc;
    }
    // A key without a default value reads as the empty text.
    auto needed = static_cast<LONG>(text.size() + 1);
    if (dataSize == nullptr) {
        return data == nullptr ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    if (data == nullptr) {
        *dataSize = needed;
        return ERROR_SUCCESS;
    }
    if (*dataSize < needed) {
        *dataSize = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    CopyName(text, data);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE *data,
                    DWORD dataSize) {
    if (data == nullptr && dataSize > 0) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    std::string name = valueName != nullptr ? valueName : "";
    if (name.size() > kMaxValueNameLength) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    WriteTransaction transaction(*session.hive);
    if (transaction.Failed()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    if (!KeyExists(*session.hive, id)) {
        return static_cast<LONG>(ERROR_KEY_DELETED);
    }
    // An existing value keeps the spelling of its name, as the Windows registry keeps it.
    Statement stmt(*session.hive,
                   "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                   " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type,"
                   " data = excluded.data");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, name);
    stmt.Bind(3, Fold(name));
    stmt.Bind(4, static_cast<int64_t>(type));
    stmt.BindBlob(5, data, dataSize);
    if (stmt.Step() != SQLITE_DONE) {
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    rc = Touch(*session.hive, id);
    return rc == ERROR_SUCCESS ? transaction.Commit() : rc;
}

LONG RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD /*dataSize*/) {
    if (type != REG_SZ || data == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    HKEY target = nullptr;
    LONG rc = CreateImpl(key, subKey, &target, nullptr);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The length given by the caller is not trusted: the text up to its NUL is stored.
    rc = RegSetValueExA(target, "", 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                        static_cast<DWORD>(std::strlen(data) + 1));
    RegCloseKey(target);
    return rc;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD /*reserved*/,
                   LPSTR className, LPDWORD classSize, FILETIME *lastWriteTime) {
    if (name == nullptr || nameSize == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    Statement stmt(*session.hive,
                   "SELECT name, mtime FROM keys WHERE parent = ?1 ORDER BY folded"
                   " LIMIT 1 OFFSET ?2");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTREAD);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, static_cast<int64_t>(index));
    int step = stmt.Step();
    if (step != SQLITE_ROW) {
        return step == SQLITE_DONE ? static_cast<LONG>(ERROR_NO_MORE_ITEMS)
                                   : static_cast<LONG>(ERROR_CANTREAD);
    }
    std::string found = ColumnText(stmt.Get(), 0);
    int64_t mtime = sqlite3_column_int64(stmt.Get(), 1);
    if (found.size() + 1 > *nameSize) {
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    CopyName(found, name);
    *nameSize = static_cast<DWORD>(found.size());
    if (className != nullptr && classSize != nullptr && *classSize > 0) {
        className[0] = '\0';
    }
    if (classSize != nullptr) {
        *classSize = 0;
    }
    if (lastWriteTime != nullptr) {
        lastWriteTime->dwLowDateTime = static_cast<DWORD>(mtime & 0xFFFFFFFF);
        lastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(mtime) >> 32);
    }
    return ERROR_SUCCESS;
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                   LPDWORD /*reserved*/, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (valueName == nullptr || valueNameSize == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    Session session(key);
    if (session.status != ERROR_SUCCESS) {
        return session.status;
    }
    int64_t id = 0;
    LONG rc = session.Find(nullptr, &id);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // Values enumerate in the order they were first set, as in the Windows registry.
    Statement stmt(*session.hive,
                   "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid"
                   " LIMIT 1 OFFSET ?2");
    if (!stmt.Ok()) {
        return static_cast<LONG>(ERROR_CANTREAD);
    }
    stmt.Bind(1, id);
    stmt.Bind(2, static_cast<int64_t>(index));
    int step = stmt.Step();
    if (step != SQLITE_ROW) {
        return step == SQLITE_DONE ? static_cast<LONG>(ERROR_NO_MORE_ITEMS)
                                   : static_cast<LONG>(ERROR_CANTREAD);
    }
    std::string found = ColumnText(stmt.Get(), 0);
    StoredValue value;
    value.type = static_cast<DWORD>(sqlite3_column_int64(stmt.Get(), 1));
    value.data = ColumnBlob(stmt.Get(), 2);
    if (found.size() + 1 > *valueNameSize) {
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    CopyName(found, valueName);
    *valueNameSize = static_cast<DWORD>(found.size());
    return CopyValueOut(value, type, data, dataSize);
}

struct RegistryBatchState {
    HiveId hive = HiveId::Machine;
    bool active = false;  // holds the hive's lock and counts in its batch depth
    bool cancelled = false;
};

namespace {

LONG EndBatch(RegistryBatchState &state) {
    if (!state.active) {
        return ERROR_SUCCESS;
    }
    state.active = false;
    Hive &hive = HiveFor(state.hive);
    LONG rc = ERROR_SUCCESS;
    if (state.cancelled) {
        hive.batchCancelled = true;
    }
    if (--hive.batchDepth == 0) {
        // A cancelled batch is never committed; a commit that fails is rolled back.
        if (hive.batchOpen && (hive.batchCancelled || !Exec(hive.db, "COMMIT"))) {
            sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
            rc = static_cast<LONG>(ERROR_CANTWRITE);
        }
        hive.batchOpen = false;
        hive.batchCancelled = false;
    }
    hive.lock.unlock();
    return rc;
}

}  // namespace

RegistryBatch::RegistryBatch(HKEY root) : state(std::make_unique<RegistryBatchState>()) {
    RegistryBatchState *batch = state.get();
    Base base;
    if (ResolveBase(root, &base) != ERROR_SUCCESS) {
        return;
    }
    batch->hive = base.hive;
    Hive &hive = HiveFor(base.hive);
    hive.lock.lock();
    if (hive.batchDepth == 0) {
        if (EnsureOpen(hive, base.hive) != ERROR_SUCCESS) {
            hive.lock.unlock();
            return;
        }
        // When the transaction cannot begin, the writes of the batch still land one by one.
        hive.batchOpen = Exec(hive.db, "BEGIN IMMEDIATE");
        hive.batchCancelled = false;
    }
    ++hive.batchDepth;
    batch->active = true;
}

RegistryBatch::~RegistryBatch() {
    TOVREK_CHECK_THREAD(ownerThread);
    EndBatch(*state);
}

LONG RegistryBatch::Commit() {
    TOVREK_CHECK_THREAD(ownerThread);
    return EndBatch(*state);
}

void RegistryBatch::Cancel() {
    TOVREK_CHECK_THREAD(ownerThread);
    state->cancelled = true;
}

bool RegistryBatch::InTransaction() const {
    const RegistryBatchState *batch = state.get();
    if (!batch->active) {
        return false;
    }
    Hive &hive = HiveFor(batch->hive);
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    return hive.batchOpen;
}
