// Named kernel objects as files in a namespace directory, kept alive by shared flocks.
#include "platform/kernel/object_backing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/state_dirs.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform::kernel_detail {
namespace {

constexpr uint32_t kMagic = 0x4F4B5654;  // "TVKO"
constexpr uint32_t kLayout = 1;
constexpr size_t kMaxEncodedLength = 200;
constexpr size_t kEncodedPrefixKept = 160;

// First bytes of every object file. The state starts at dataOffset, a page boundary.
struct FileHeader {
    uint32_t magic;
    uint32_t layout;
    uint32_t kind;
    uint32_t nameLength;
    uint64_t dataOffset;
    uint64_t dataSize;
    char name[MAX_PATH + 1];
};

int Flock(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// How long opening, creating or closing a named object waits for the namespace. A holder keeps
// it for a few file operations only; one that keeps it longer is stopped or hostile (the global
// namespace is open to every local user), and a camera's streaming thread, which opens the live
// window's events on every frame, must not wait on it without a limit.
constexpr auto kNamespaceLockWait = std::chrono::seconds(2);

// Holds the namespace directory's exclusive flock: every test of existence, creation and
// removal of an object file happens under it, in every process. Not locked after the bound,
// with errno ETIMEDOUT.
class NamespaceLock {
public:
    explicit NamespaceLock(int dirFd) : fd(dirFd) {
        const auto deadline = std::chrono::steady_clock::now() + kNamespaceLockWait;
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                return;
            }
            if (errno != EWOULDBLOCK) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = ETIMEDOUT;
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(5000));
        }
    }
    ~NamespaceLock() {
        if (locked) {
            Flock(fd, LOCK_UN);
        }
    }
    NamespaceLock(const NamespaceLock &) = delete;
    NamespaceLock &operator=(const NamespaceLock &) = delete;
    bool Locked() const { return locked; }

private:
    int fd;
    bool locked = false;
};

uint64_t Fnv1a(const std::string &text, uint64_t basis) {
    uint64_t hash = basis;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

// Opens the caller's namespace directory, making it when missing. One that is not the user's
// own private directory is refused (ERROR_ACCESS_DENIED): another account that could open it
// could hold its lock and stall every lookup, or plant object files.
DWORD OpenNamespaceDir(bool global, UniqueFd *dirFd) {
    std::string dir = global ? GlobalNamespaceDir() : SessionNamespaceDir();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            dirFd->Reset(fd);
            if (!PrivateDirectoryProblem(fd, dir).empty()) {
                dirFd->Reset();
                return ERROR_ACCESS_DENIED;
            }
            return ERROR_SUCCESS;
        }
        if (errno == ELOOP || errno == ENOTDIR) {
            return ERROR_ACCESS_DENIED;
        }
        if (errno != ENOENT) {
            return ErrorFromErrno(errno);
        }
        if (!MakePrivateDirectory(dir).empty()) {
            return ERROR_ACCESS_DENIED;
        }
    }
    return ERROR_PATH_NOT_FOUND;
}

// True when the name in the directory still is the file behind fd.
bool SameFile(int dirFd, const std::string &fileName, int fd) {
    struct stat byName {};
    struct stat byFd {};
    return ::fstatat(dirFd, fileName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

bool ReadHeader(int fd, FileHeader *header) {
    ssize_t n;
    do {
        n = ::pread(fd, header, sizeof *header, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *header) && header->magic == kMagic &&
           header->layout == kLayout && header->nameLength <= MAX_PATH;
}

uint64_t PageSize() {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// Every creation and removal of an object file in a namespace first adds one to the
// namespace's generation, a counter in a file of the directory that no object name can take
// (encoded names never start with a dot). While the counter stands still, no name has come or
// gone, so a process may answer from memory what it last saw there. It is read and written
// with pread/pwrite rather than mapped: somebody truncating the file must not fault a reader.
// The second word counts the lookups that gave up waiting for the namespace lock, so that the
// host can tell of a stall that happened in any of its processes (the camera module keeps its
// own copy of this layer).
constexpr char kGenerationFile[] = ".generation";
constexpr uint64_t kNoGeneration = ~uint64_t{0};
constexpr off_t kStallCountOffset = sizeof(uint64_t);
constexpr off_t kGenerationFileSize = 2 * sizeof(uint64_t);

// Opens the counter of a namespace, creating it private like the directory. Invalid when it
// cannot be used: then no process keeps anything in memory for the namespace, since a process
// that cannot count its changes would leave the others stale.
UniqueFd OpenGeneration(int dirFd) {
    UniqueFd fd(
        ::openat(dirFd, kGenerationFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.IsValid()) {
        if (::fchmod(fd.Get(), 0600) != 0) {
            fd.Reset();
        }
    } else if (errno == EEXIST) {
        fd.Reset(::openat(dirFd, kGenerationFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    }
    struct stat st {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0600) != 0600) {
        return UniqueFd();
    }
    // The counter's bytes exist before anyone relies on writing them (no error on a full tmpfs
    // later); extending to the same size twice changes nothing.
    if (st.st_size < kGenerationFileSize && ::ftruncate(fd.Get(), kGenerationFileSize) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A lookup gave up waiting for the namespace lock. Without the lock, so two at once may count
// one: what matters is that the count moves.
void NoteNamespaceStall(int generationFd) {
    if (generationFd < 0) {
        return;
    }
    uint64_t count = 0;
    if (::pread(generationFd, &count, sizeof count, kStallCountOffset) !=
        static_cast<ssize_t>(sizeof count)) {
        count = 0;
    }
    ++count;
    (void)!::pwrite(generationFd, &count, sizeof count, kStallCountOffset);
}

uint64_t ReadGeneration(int fd) {
    if (fd < 0) {
        return kNoGeneration;
    }
    uint64_t value = 0;
    ssize_t n;
    do {
        n = ::pread(fd, &value, sizeof value, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value) && value != kNoGeneration ? value
                                                                             : kNoGeneration;
}

// Under the namespace lock, before a file of the namespace is created or removed. A process
// that stops after this and before the change only makes the others look again.
void BumpGeneration(int fd) {
    if (fd < 0) {
        return;
    }
    uint64_t value = ReadGeneration(fd);
    value = value == kNoGeneration || value + 1 == kNoGeneration ? 0 : value + 1;
    ssize_t n;
    do {
        n = ::pwrite(fd, &value, sizeof value, 0);
    } while (n < 0 && errno == EINTR);
}

// The generations read by this thread's current NameLookupBatch, by namespace. Trivially
// destructible: a thread-local with a destructor would keep a module that links this from
// being unloaded while the thread lives.
struct LookupBatch {
    struct Entry {
        size_t pathHash;
        int fd;
        uint64_t generation;
    };
    int depth = 0;
    size_t count = 0;
    Entry entries[4];

    Entry *Find(const std::string &dirPath, int fd) {
        const size_t hash = std::hash<std::string>{}(dirPath);
        for (size_t i = 0; i < count; ++i) {
            if (entries[i].fd == fd && entries[i].pathHash == hash) {
                return &entries[i];
            }
        }
        return nullptr;
    }
    void Note(const std::string &dirPath, int fd, uint64_t generation) {
        if (Entry *known = Find(dirPath, fd)) {
            known->generation = generation;
        } else if (count < std::size(entries)) {
            entries[count++] = {std::hash<std::string>{}(dirPath), fd, generation};
        }
    }
};
thread_local LookupBatch lookupBatch;

// The namespace's generation as this lookup should see it: the batch's when one is open.
uint64_t LookupGeneration(const std::string &dirPath, int fd) {
    if (lookupBatch.depth == 0) {
        return ReadGeneration(fd);
    }
    if (const LookupBatch::Entry *known = lookupBatch.Find(dirPath, fd)) {
        return known->generation;
    }
    const uint64_t generation = ReadGeneration(fd);
    if (generation != kNoGeneration) {
        lookupBatch.Note(dirPath, fd, generation);
    }
    return generation;
}

}  // namespace

// What this process remembers of the namespaces: the generation counter of each, the names it
// found absent, and the events it closed while other processes still held them (their file,
// mapping and descriptors, but not their flock: this process no longer keeps them alive). A
// camera that publishes a frame opens and closes the same few events many times a second;
// while nothing changes in the namespace this turns each open into a few flock calls and each
// lookup of an absent name into one read. Any thread; everything is guarded by memoryLock.
class NamespaceMemory {
public:
    static NamespaceMemory &Instance() {
        static NamespaceMemory *memory = [] {
            auto *created = new NamespaceMemory();  // lives until exit: handles close late
            // The lock is held across fork, from the first handler to the other two: beyond
            // what the analysis follows.
            ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Instance().memoryLock.lock(); },
                             []() NO_THREAD_SAFETY_ANALYSIS { Instance().memoryLock.unlock(); },
                             []() NO_THREAD_SAFETY_ANALYSIS {
                                 // The kept descriptors share their flocks with the parent's:
                                 // the child must never lock through them.
                                 NamespaceMemory &self = Instance();
                                 for (Kept &entry : self.kept) {
                                     entry.backing->AbandonInForkedChild();
                                 }
                                 self.kept.clear();
                                 self.absent.clear();
                                 self.memoryLock.unlock();
                             });
            return created;
        }();
        return *memory;
    }

    // The namespace's generation file descriptor, -1 when the namespace cannot be counted.
    int GenerationFd(const std::string &dirPath, int dirFd) {
        MutexLocker guard(memoryLock);
        auto found = generations.find(dirPath);
        if (found == generations.end()) {
            found = generations.emplace(dirPath, Generation{OpenGeneration(dirFd), Now()}).first;
        } else if (!found->second.fd.IsValid() &&
                   Now() - found->second.checked >= std::chrono::seconds(1)) {
            // A counter that could not be opened is tried again now and then, not per call.
            found->second = Generation{OpenGeneration(dirFd), Now()};
        }
        return found->second.fd.Get();
    }
    // -1 when the namespace was not opened yet, or when its directory was removed since (then
    // what was remembered of it goes, and the next look in the namespace starts afresh).
    int KnownGenerationFd(const std::string &dirPath) {
        std::vector<std::unique_ptr<ObjectBacking>> forgotten;
        int fd = -1;
        {
            MutexLocker guard(memoryLock);
            auto found = generations.find(dirPath);
            if (found == generations.end()) {
                return -1;
            }
            fd = found->second.fd.Get();
            // A removed directory is looked for once a second: a lookup stays one pread.
            const auto now = Now();
            if (fd >= 0 && now - found->second.checked >= std::chrono::seconds(1)) {
                found->second.checked = now;
                struct stat st {};
                if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
                    generations.erase(found);
                    for (auto it = kept.begin(); it != kept.end();) {
                        if (it->backing->dirPath == dirPath) {
                            forgotten.push_back(std::move(it->backing));
                            it = kept.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    absent.clear();
                    fd = -1;
                }
            }
        }
        return fd;
    }

    // A kept event of that name, held again (shared flock) when it still is the live object
    // behind the name; otherwise null, and the caller looks in the namespace.
    std::unique_ptr<ObjectBacking> Revive(const std::string &dirPath, const std::string &file,
                                          ObjectKind kind) {
        std::unique_ptr<ObjectBacking> backing;
        uint64_t generation = 0;
        int generationFd = -1;
        {
            MutexLocker guard(memoryLock);
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->backing->kind == kind && it->backing->fileName == file &&
                    it->backing->dirPath == dirPath) {
                    backing = std::move(it->backing);
                    generation = it->generation;
                    kept.erase(it);
                    break;
                }
            }
            auto found = generations.find(dirPath);
            generationFd = found != generations.end() ? found->second.fd.Get() : -1;
        }
        if (!backing) {
            return nullptr;
        }
        const int fd = backing->fd.Get();
        // Same generation: the file is still at its name. Somebody else must hold it (an
        // exclusive flock we could take means the last holder died and the object with it);
        // the second read catches a last holder that closed between the two flocks.
        bool alive = ReadGeneration(generationFd) == generation;
        if (alive && Flock(fd, LOCK_EX | LOCK_NB) == 0) {
            Flock(fd, LOCK_UN);
            alive = false;
        }
        alive = alive && Flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (alive && ReadGeneration(generationFd) != generation) {
            Flock(fd, LOCK_UN);
            alive = false;
        }
        if (!alive) {
            Forget(std::move(backing));
            return nullptr;
        }
        return backing;
    }

    // Keeps an event this process no longer holds; `generation` was read under the namespace
    // lock after the process's flock was given up.
    void Keep(std::unique_ptr<ObjectBacking> backing, uint64_t generation) {
        std::unique_ptr<ObjectBacking> evicted;
        {
            MutexLocker guard(memoryLock);
            if (kept.size() >= kMaxKept) {
                evicted = std::move(kept.front().backing);
                kept.erase(kept.begin());
            }
            kept.push_back({std::move(backing), generation});
        }
        Forget(std::move(evicted));
    }

    bool KnownAbsent(const std::string &dirPath, const std::string &file, uint64_t generation) {
        MutexLocker guard(memoryLock);
        auto found = absent.find({dirPath, file});
        return found != absent.end() && found->second == generation;
    }
    void NoteAbsent(const std::string &dirPath, const std::string &file, uint64_t generation) {
        MutexLocker guard(memoryLock);
        if (absent.size() >= kMaxAbsent) {
            absent.clear();
        }
        absent[{dirPath, file}] = generation;
    }
    void NotePresent(const std::string &dirPath, const std::string &file) {
        MutexLocker guard(memoryLock);
        absent.erase({dirPath, file});
    }

private:
    struct Generation {
        UniqueFd fd;
        std::chrono::steady_clock::time_point checked;
    };
    static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
    struct Kept {
        std::unique_ptr<ObjectBacking> backing;
        uint64_t generation;
    };
    static constexpr size_t kMaxKept = 32;
    static constexpr size_t kMaxAbsent = 256;

    // A kept backing holds no flock; its destructor still checks whether the object died.
    static void Forget(std::unique_ptr<ObjectBacking> backing) { backing.reset(); }

    Mutex memoryLock;
    std::map<std::string, Generation> generations GUARDED_BY(memoryLock);
    std::vector<Kept> kept GUARDED_BY(memoryLock);
    std::map<std::pair<std::string, std::string>, uint64_t> absent GUARDED_BY(memoryLock);
};

DWORD ParseObjectName(const char *name, ObjectName *parsed) {
    size_t length = ::strnlen(name, MAX_PATH + 1);
    if (length > MAX_PATH) {
        return ERROR_INVALID_NAME;
    }
    std::string text(name, length);
    parsed->global = false;
    static constexpr std::string_view kGlobal = "Global\\";
    static constexpr std::string_view kLocal = "Local\\";
    if (text.starts_with(kGlobal)) {
        parsed->global = true;
        text.erase(0, kGlobal.size());
    } else if (text.starts_with(kLocal)) {
        text.erase(0, kLocal.size());
    }
    if (text.empty() || text.find('\\') != std::string::npos) {
        return ERROR_INVALID_NAME;
    }
    parsed->object = std::move(text);
    return ERROR_SUCCESS;
}

std::string EncodeObjectName(const std::string &object) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (size_t i = 0; i < object.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(object[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    if (encoded.size() > kMaxEncodedLength) {
        // '~' never occurs in a short encoding (it would be %7E), so cut names cannot meet them.
        char hash[40];
        std::snprintf(hash, sizeof hash, "~%016llx%016llx",
                      static_cast<unsigned long long>(Fnv1a(object, 0xCBF29CE484222325ULL)),
                      static_cast<unsigned long long>(Fnv1a(object, 0x84222325CBF29CE4ULL)));
        encoded.resize(kEncodedPrefixKept);
        encoded += hash;
    }
    return encoded;
}

ObjectBacking::~ObjectBacking() {
    if (region != nullptr) {
        ::munmap(region, regionLength);
    }
    if (!dirFd.IsValid() || !fd.IsValid()) {
        return;
    }
    const int generationFd = NamespaceMemory::Instance().GenerationFd(dirPath, dirFd.Get());
    NamespaceLock lock(dirFd.Get());
    if (!lock.Locked()) {
        NoteNamespaceStall(generationFd);
    }
    // Shared to exclusive is not atomic, which is why it happens only under the namespace lock:
    // getting it means no other handle anywhere holds the object, so it ends here.
    if (Flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        if (SameFile(dirFd.Get(), fileName, fd.Get())) {
            BumpGeneration(generationFd);
            ::unlinkat(dirFd.Get(), fileName.c_str(), 0);
        }
    }
    // Explicitly, so that a copy of the descriptor in a forked child keeps nothing alive.
    Flock(fd.Get(), LOCK_UN);
    fd.Reset();
}

DWORD ObjectBacking::GrantSharedAccess() {
    if (!fd.IsValid() || !dirFd.IsValid()) {
        return ERROR_SUCCESS;  // unnamed: nobody else can reach it anyway
    }
    return ::fchmod(fd.Get(), 0666) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

void ObjectBacking::AbandonInForkedChild() {
    (void)fd.Release();
    (void)dirFd.Release();
}

ObjectBacking::Result ObjectBacking::CreateUnnamed(const Request &request) {
    Result result;
    if (!request.create) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    std::shared_ptr<ObjectBacking> backing(new ObjectBacking());
    backing->kind = request.kind;
    if (request.kind == ObjectKind::Mapping) {
        int memFd = ::memfd_create("tovrek-mapping", MFD_CLOEXEC);
        if (memFd < 0) {
            result.error = ErrorFromErrno(errno);
            return result;
        }
        backing->fd.Reset(memFd);
        int rc = ::ftruncate(memFd, static_cast<off_t>(request.stateSize));
        if (rc == 0) {
            rc = ::posix_fallocate(memFd, 0, static_cast<off_t>(request.stateSize));
        } else {
            rc = errno;
        }
        if (rc != 0) {
            result.error = ERROR_NOT_ENOUGH_MEMORY;
            return result;
        }
        backing->mappingSize = request.stateSize;
        backing->dataOffset = 0;
    } else {
        void *memory = ::mmap(nullptr, request.stateSize, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            result.error = ERROR_NOT_ENOUGH_MEMORY;
            return result;
        }
        backing->region = memory;
        backing->regionLength = request.stateSize;
        backing->state = memory;
        request.initialise(memory);
    }
    result.backing = std::move(backing);
    return result;
}

void ObjectBacking::Release(ObjectBacking *backing) {
    std::unique_ptr<ObjectBacking> owned(backing);
    if (backing->kind != ObjectKind::Event || !backing->dirFd.IsValid() || !backing->fd.IsValid()) {
        return;  // the destructor ends the hold
    }
    NamespaceMemory &remembered = NamespaceMemory::Instance();
    const int generationFd = remembered.KnownGenerationFd(backing->dirPath);
    if (generationFd < 0) {
        return;
    }
    uint64_t generation = kNoGeneration;
    {
        NamespaceLock lock(backing->dirFd.Get());
        const int fd = backing->fd.Get();
        if (!lock.Locked()) {
            NoteNamespaceStall(generationFd);
            // Not a second bounded wait in the destructor: the hold ends as if this process had
            // died, and whoever next looks at the name tells whether the object lived on.
            Flock(fd, LOCK_UN);
            backing->fd.Reset();
            return;
        }
        if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The last holder anywhere: the object ends, as in the destructor.
            if (SameFile(backing->dirFd.Get(), backing->fileName, fd)) {
                BumpGeneration(generationFd);
                ::unlinkat(backing->dirFd.Get(), backing->fileName.c_str(), 0);
            }
            Flock(fd, LOCK_UN);
            backing->fd.Reset();
            return;
        }
        // Others hold it. A failed conversion may have dropped the shared flock already; this
        // process keeps nothing alive from here on either way.
        Flock(fd, LOCK_UN);
        generation = ReadGeneration(generationFd);
    }
    if (generation != kNoGeneration) {
        remembered.Keep(std::move(owned), generation);
    }
}

ObjectBacking::Result ObjectBacking::OpenOrCreate(const Request &request) {
    if (request.name == nullptr || request.name[0] == '\0') {
        return CreateUnnamed(request);
    }
    return OpenOrCreateNamed(request);
}

namespace {

// Under the namespace lock, with the object's file open. An existing file is a live object only
// while somebody holds its shared flock; otherwise its last holder died without closing and the
// file is reclaimed (removed, and *existing closed). A live one gets this process's shared
// flock too; an error when it cannot.
DWORD ReclaimOrShare(int dir, const std::string &fileName, int generationFd, UniqueFd *existing) {
    if (Flock(existing->Get(), LOCK_EX | LOCK_NB) == 0) {
        if (SameFile(dir, fileName, existing->Get())) {
            BumpGeneration(generationFd);
            ::unlinkat(dir, fileName.c_str(), 0);
        }
        Flock(existing->Get(), LOCK_UN);
        existing->Reset();
        return ERROR_SUCCESS;
    }
    if (Flock(existing->Get(), LOCK_SH | LOCK_NB) != 0) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

// Reads the header of a live object's file and checks it against what the caller opens; on an
// error the shared flock this process took is dropped.
DWORD CheckExistingHeader(int fd, const ObjectBacking::Request &request, const std::string &object,
                          FileHeader *header) {
    struct stat st {};
    if (!ReadHeader(fd, header) || ::fstat(fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < header->dataOffset + header->dataSize) {
        Flock(fd, LOCK_UN);
        return ERROR_INVALID_HANDLE;
    }
    if (header->kind != static_cast<uint32_t>(request.kind)) {
        Flock(fd, LOCK_UN);
        return ERROR_INVALID_HANDLE;  // the name belongs to another kind of object
    }
    if (request.kind != ObjectKind::Mapping && header->dataSize < request.stateSize) {
        // Made by a build whose state was smaller: this one would read past it.
        Flock(fd, LOCK_UN);
        return ERROR_INVALID_HANDLE;
    }
    if (std::string(header->name, header->nameLength) != object) {
        Flock(fd, LOCK_UN);
        return ERROR_INVALID_NAME;  // two long names met in one hashed file name
    }
    return ERROR_SUCCESS;
}

// Remembers that the name had no object at the namespace's current generation.
void NoteMissing(const std::string &dirPath, const std::string &fileName, int generationFd) {
    const uint64_t generation = ReadGeneration(generationFd);
    if (generation != kNoGeneration) {
        NamespaceMemory::Instance().NoteAbsent(dirPath, fileName, generation);
        // The rest of the batch answers from this newer moment.
        if (lookupBatch.depth > 0) {
            lookupBatch.Note(dirPath, generationFd, generation);
        }
    }
}

// Under the namespace lock: creates the object's file with its header and room for its data,
// holding its shared flock in *fd. On an error nothing is left behind.
DWORD CreateObjectFile(int dir, const char *file, const ObjectBacking::Request &request,
                       const std::string &object, FileHeader *header, UniqueFd *fd) {
    int created = ::openat(dir, file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created < 0) {
        return ErrorFromErrno(errno);
    }
    fd->Reset(created);
    // Whatever the umask, a new object is exactly private to its creator.
    bool ok = ::fchmod(created, 0600) == 0 && Flock(created, LOCK_SH | LOCK_NB) == 0;
    header->magic = kMagic;
    header->layout = kLayout;
    header->kind = static_cast<uint32_t>(request.kind);
    header->nameLength = static_cast<uint32_t>(object.size());
    header->dataOffset = PageSize();
    header->dataSize = request.stateSize;
    std::memcpy(header->name, object.data(), object.size());
    ok = ok && ::pwrite(created, header, sizeof *header, 0) == static_cast<ssize_t>(sizeof *header);
    ok = ok && ::ftruncate(created, static_cast<off_t>(header->dataOffset + header->dataSize)) == 0;
    if (ok && request.kind == ObjectKind::Mapping) {
        // Reserve the memory now: a full tmpfs must fail here, not fault a writer later.
        ok = ::posix_fallocate(created, static_cast<off_t>(header->dataOffset),
                               static_cast<off_t>(header->dataSize)) == 0;
    }
    if (!ok) {
        ::unlinkat(dir, file, 0);
        Flock(created, LOCK_UN);
        fd->Reset();
        return request.kind == ObjectKind::Mapping ? ERROR_NOT_ENOUGH_MEMORY : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

}  // namespace

ObjectBacking::Result ObjectBacking::OpenOrCreateNamed(const Request &request) {
    Result result;
    ObjectName parsed;
    if ((result.error = ParseObjectName(request.name, &parsed)) != ERROR_SUCCESS) {
        return result;
    }
    const std::string dirPath = parsed.global ? GlobalNamespaceDir() : SessionNamespaceDir();
    const std::string fileName = EncodeObjectName(parsed.object);
    NamespaceMemory &remembered = NamespaceMemory::Instance();
    const int knownGenerationFd = remembered.KnownGenerationFd(dirPath);
    if (knownGenerationFd >= 0) {
        if (std::unique_ptr<ObjectBacking> kept =
                remembered.Revive(dirPath, fileName, request.kind)) {
            result.backing = std::shared_ptr<ObjectBacking>(kept.release(), &Release);
            result.error = ERROR_ALREADY_EXISTS;
            return result;
        }
        if (!request.create &&
            remembered.KnownAbsent(dirPath, fileName,
                                   LookupGeneration(dirPath, knownGenerationFd))) {
            result.error = ERROR_FILE_NOT_FOUND;
            return result;
        }
    }

    std::shared_ptr<ObjectBacking> backing(new ObjectBacking(), &Release);
    backing->kind = request.kind;
    backing->dirPath = dirPath;
    backing->fileName = fileName;
    if ((result.error = OpenNamespaceDir(parsed.global, &backing->dirFd)) != ERROR_SUCCESS) {
        return result;
    }
    const int dir = backing->dirFd.Get();
    const char *file = backing->fileName.c_str();
    const int generationFd = remembered.GenerationFd(dirPath, dir);
    NamespaceLock lock(dir);
    if (!lock.Locked()) {
        result.error = ErrorFromErrno(errno);
        if (result.error == ERROR_TIMEOUT) {
            NoteNamespaceStall(generationFd);
        }
        return result;
    }

    UniqueFd existing(::openat(dir, file, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!existing.IsValid() && errno != ENOENT) {
        // ELOOP: somebody put a symbolic link where an object file belongs.
        result.error = errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
        return result;
    }
    if (existing.IsValid() && (result.error = ReclaimOrShare(dir, backing->fileName, generationFd,
                                                             &existing)) != ERROR_SUCCESS) {
        return result;
    }

    FileHeader header{};
    if (existing.IsValid()) {
        if ((result.error = CheckExistingHeader(existing.Get(), request, parsed.object, &header)) !=
            ERROR_SUCCESS) {
            return result;
        }
        backing->fd = std::move(existing);
        result.error = ERROR_ALREADY_EXISTS;
    } else {
        if (!request.create) {
            NoteMissing(dirPath, fileName, generationFd);
            result.error = ERROR_FILE_NOT_FOUND;
            return result;
        }
        BumpGeneration(generationFd);
        if ((result.error = CreateObjectFile(dir, file, request, parsed.object, &header,
                                             &backing->fd)) != ERROR_SUCCESS) {
            return result;
        }
    }

    backing->dataOffset = header.dataOffset;
    if (request.kind == ObjectKind::Mapping) {
        backing->mappingSize = header.dataSize;
    } else {
        void *memory = ::mmap(nullptr, header.dataSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                              backing->fd.Get(), static_cast<off_t>(header.dataOffset));
        if (memory == MAP_FAILED) {
            DWORD error = ErrorFromErrno(errno);
            if (result.error != ERROR_ALREADY_EXISTS) {
                ::unlinkat(dir, file, 0);
            }
            Flock(backing->fd.Get(), LOCK_UN);
            backing->fd.Reset();
            result.error = error;
            return result;
        }
        backing->region = memory;
        backing->regionLength = header.dataSize;
        backing->state = memory;
        if (result.error != ERROR_ALREADY_EXISTS) {
            request.initialise(memory);
        }
    }
    remembered.NotePresent(dirPath, fileName);
    result.backing = std::move(backing);
    return result;
}

}  // namespace tovrek::platform::kernel_detail

namespace tovrek::platform {

uint64_t NamespaceLockStalls() {
    uint64_t total = 0;
    for (const std::string &dir : {GlobalNamespaceDir(), SessionNamespaceDir()}) {
        // Read only, never made here: asking must not create a namespace.
        UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!dirFd.IsValid() || !PrivateDirectoryProblem(dirFd.Get(), dir).empty()) {
            continue;
        }
        UniqueFd fd(::openat(dirFd.Get(), kernel_detail::kGenerationFile,
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        uint64_t count = 0;
        if (fd.IsValid() && ::pread(fd.Get(), &count, sizeof count,
                                    kernel_detail::kStallCountOffset) ==
                                static_cast<ssize_t>(sizeof count)) {
            total += count;
        }
    }
    return total;
}

NameLookupBatch::NameLookupBatch() {
    ++kernel_detail::lookupBatch.depth;
}

NameLookupBatch::~NameLookupBatch() {
    if (--kernel_detail::lookupBatch.depth == 0) {
        kernel_detail::lookupBatch.count = 0;
    }
}

}  // namespace tovrek::platform
