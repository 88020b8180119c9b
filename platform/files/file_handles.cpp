// File handles: CreateFileA with share modes and dispositions, reading, writing, positions,
// sizes and times.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/files/share_modes.h"

namespace tovrek::platform::files_detail {
namespace {

// One open of a file. Any thread may use it; reads and writes share the one file position,
// as on the system.
class FileObject : public HandleObject {
public:
    // Takes over the descriptor. CreateFileA builds the object only after AcquireShareMode has
    // succeeded, so the destructor has a share mode to give back.
    FileObject(UniqueFd file, DWORD access) : fd(std::move(file)), accessClasses(access) {}
    // The body runs before the member fd is destroyed, so the share mode is released while the
    // descriptor is still open.
    ~FileObject() override {
        if (fd.IsValid()) {
            ReleaseShareMode(fd.Get());
        }
    }
    // Gives up the descriptor first, so the destructor that runs later finds it invalid and skips
    // ReleaseShareMode.
    void AbandonInForkedChild() override { (void)fd.Release(); }

    int Fd() const { return fd.Get(); }
    bool CanRead() const { return (accessClasses & kReadAccess) != 0; }
    bool CanWrite() const { return (accessClasses & kWriteAccess) != 0; }

private:
    UniqueFd fd;
    // Fixed at open and checked on each read or write, because the descriptor alone does not tell:
    // a write-only handle still has an O_RDWR descriptor.
    const DWORD accessClasses;
};

// The shared pointer keeps the object, and so its descriptor, alive for the whole call even if
// another thread closes the handle meanwhile. The error is set here, so callers only return their
// own failure value.
std::shared_ptr<FileObject> FileOf(HANDLE handle) {
    auto file = ReferenceHandleAs<FileObject>(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return file;
}

// On failure errno is that of the last try, which CreateFileA reads to choose its next step.
int OpenRetryingInterrupts(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// ENOENT does not say whether the file or its directory is missing, so the parent is looked up.
// For "/a/b.txt" that is "/a", for "/b.txt" the root itself; a bare name lies in the current
// directory and counts as a missing file. The stat may change errno, so callers pass the value in.
DWORD PathError(const char *path, int err) {
    if (err != ENOENT) {
        return err == EISDIR ? ERROR_ACCESS_DENIED : ErrorFromErrno(err);
    }
    std::string parent(path);
    size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos) {
        return ERROR_FILE_NOT_FOUND;
    }
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                   : ERROR_PATH_NOT_FOUND;
}

// Read-only means that nobody has a write bit: 0444 gives READONLY, while 0464 gives NORMAL
// because the group may write. A directory never reports read-only.
DWORD AttributesOfMode(mode_t mode) {
    if (S_ISDIR(mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// An empty path describes dirFd itself, which is how GetFileTime asks about an open file. On
// failure errno is left for the caller and facts is not touched.
bool ReadFacts(int dirFd, const char *path, bool followLinks, FileFacts *facts) {
    struct statx sx {};
    int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return false;
    }
    facts->attributes = AttributesOfMode(sx.stx_mode);
    facts->size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    facts->lastAccess = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    facts->lastWrite = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every file system records a birth time. The returned mask tells whether the field was
    // filled; without it the last write stands in.
    facts->creation = (sx.stx_mask & STATX_BTIME) != 0
                          ? FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                          : facts->lastWrite;
    return true;
}

}  // namespace tovrek::platform::files_detail

namespace tovrek::platform::win32 {

using files_detail::FileObject;
using files_detail::FileOf;
using files_detail::OpenRetryingInterrupts;

// The order matters: open, check the file type, acquire the share mode, and only then truncate or
// set permissions. Returns before the share mode is acquired just let fd close; later failures
// must also release it. The security attributes and the template handle are ignored.
HANDLE CreateFileA(LPCSTR path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD classes = files_detail::AccessClasses(desiredAccess);
    const bool write = (classes & files_detail::kWriteAccess) != 0;
    // The range test relies on the five dispositions being consecutive values. Truncating needs a
    // writable descriptor, hence the demand for write access.
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (creationDisposition == TRUNCATE_EXISTING && !write)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Always readable: the share-mode records are read locks, which need a readable open.
    int flags = O_CLOEXEC | O_NOCTTY | (write ? O_RDWR : O_RDONLY);
    const bool noLinks = (flagsAndAttributes & FILE_FLAG_NO_LINKS) != 0;
    if (noLinks) {
        // Non-blocking only for the open itself: a planted FIFO must not hold it up.
        flags |= O_NOFOLLOW | O_NONBLOCK;
    }
    // Only the append right without a broader write right selects O_APPEND, where the kernel puts
    // each write at the end whatever the file position. Together with GENERIC_WRITE, writes follow
    // the position as usual.
    const bool appendOnly = (desiredAccess & FILE_APPEND_DATA) != 0 &&
                            (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0;
    if (appendOnly) {
        flags |= O_APPEND;
    }

    bool existed = false;
    UniqueFd fd;
    if (creationDisposition == CREATE_NEW) {
        // O_EXCL makes creation and the test for an existing name one atomic step.
        fd.Reset(OpenRetryingInterrupts(path, flags | O_CREAT | O_EXCL, 0666));
    } else if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
        fd.Reset(OpenRetryingInterrupts(path, flags, 0));
        // Set even if the open failed; the validity check below returns before the value is used.
        existed = true;
    } else {
        // Open the existing file first, so the answer tells whether it existed.
        for (int attempt = 0; attempt < 8 && !fd.IsValid(); ++attempt) {
            fd.Reset(OpenRetryingInterrupts(path, flags, 0));
            // Stays false when the creation below succeeds, which later selects the permission
            // step instead of truncation.
            existed = fd.IsValid();
            if (!fd.IsValid() && errno == ENOENT) {
                fd.Reset(OpenRetryingInterrupts(path, flags | O_CREAT | O_EXCL, 0666));
                if (!fd.IsValid() && errno == EEXIST) {
                    continue;  // created meanwhile by somebody else: open that one
                }
            }
            break;
        }
    }
    if (!fd.IsValid()) {
        // ELOOP is what O_NOFOLLOW yields when the last path component is a symbolic link.
        SetLastError(errno == EEXIST             ? ERROR_FILE_EXISTS
                     : noLinks && errno == ELOOP ? ERROR_ACCESS_DENIED
                                                 : files_detail::PathError(path, errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // A directory opens without complaint for reading, so it has to be refused here. With
    // FILE_FLAG_NO_LINKS only a regular file passes, which also turns away FIFOs and devices.
    if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode) || (noLinks && !S_ISREG(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (noLinks) {
        const int status = ::fcntl(fd.Get(), F_GETFL);
        // Clears just the one flag, so O_APPEND survives.
        if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
    }
    // The read-only attribute refuses writers even where the permission bits would not
    // (the superuser).
    if (existed && write && (st.st_mode & 0222) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Refuses the open if it conflicts with other holders of the file. From here until the
    // FileObject takes over, each error path must call ReleaseShareMode itself.
    DWORD shared = files_detail::AcquireShareMode(fd.Get(), classes, shareMode);
    if (shared != ERROR_SUCCESS) {
        SetLastError(shared);
        return INVALID_HANDLE_VALUE;
    }
    // Truncation only now: an open that loses on share modes must not have emptied the file.
    if (existed &&
        (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING)) {
        if (::ftruncate(fd.Get(), 0) != 0) {
            // Saved first, since releasing the share mode may change errno.
            DWORD error = ErrorFromErrno(errno);
            files_detail::ReleaseShareMode(fd.Get());
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!existed) {
        // st holds the mode after the umask. The group flag sets exactly 0640, because fchmod is
        // not narrowed by the umask. Read-only then drops the write bits, turning 0644 into 0444;
        // the descriptor already open stays writable.
        mode_t mode = (flagsAndAttributes & FILE_FLAG_GROUP_READ) != 0 ? 0640 : st.st_mode & 07777;
        if ((flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            mode &= 07555;
        }
        if (mode != (st.st_mode & 07777) && ::fchmod(fd.Get(), mode) != 0) {
            // A file meant to be private must not stay readable by everybody.
            const DWORD error = ErrorFromErrno(errno);
            files_detail::ReleaseShareMode(fd.Get());
            ::unlink(path);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Ownership of the descriptor and its share mode passes to the object; from now on its
    // destructor releases both.
    HANDLE handle = InsertHandle(std::make_shared<FileObject>(std::move(fd), classes));
    const bool reportExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    // The last error is set on success too, since it is how a caller of CREATE_ALWAYS or
    // OPEN_ALWAYS learns that the file was already there.
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// For directory "/data" the result is a name like "/data/.k3x09qab.part". The caller must rename
// or unlink the file. On failure after the argument checks, path holds the last name tried.
HANDLE CreateTemporaryFileA(LPCSTR directory, DWORD shareMode, DWORD flagsAndAttributes,
                            std::string *path) {
    if (directory == nullptr || path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An empty directory means the current one; the replacement also makes sure that back() has a
    // character to read.
    std::string base = directory[0] == '\0' ? std::string("./") : std::string(directory);
    if (base.back() != '/') {
        base += '/';
    }
    static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Names are drawn afresh until one is free; a directory that refuses every name ends the
    // search with the error of the last try.
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[8] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            // No random source: a name from the process, the time and the attempt is unique
            // enough, as the exclusive creation below has the last word.
            uint64_t mixed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                             static_cast<uint64_t>(::clock()) ^
                             (static_cast<uint64_t>(attempt) << 40);
            // Both sides are eight bytes, so the whole mixed value becomes the name.
            std::memcpy(random, &mixed, sizeof random);
        }
        std::string name = ".";
        for (unsigned char byte : random) {
            // Maps a byte to one of 36 characters: 200 % 36 is 20, which gives 'k'. The slight
            // bias towards the first four does no harm, as CREATE_NEW decides whether the name is
            // free.
            name += kLetters[byte % 36];
        }
        *path = base + name + ".part";
        HANDLE file = CreateFileA(path->c_str(), GENERIC_WRITE, shareMode, nullptr, CREATE_NEW,
                                  flagsAndAttributes | FILE_FLAG_NO_LINKS, nullptr);
        // Only a taken name is worth another draw; success and every other error end the search at
        // once.
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Loops over short reads until the request is filled or the file ends. Asking for 100 bytes with
// 60 left gives TRUE and 60, and the next call TRUE and 0, which is how CopyOpenFile recognises
// the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID) {
    auto object = FileOf(file);
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (!object) {
        return FALSE;
    }
    if (!object->CanRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD done = 0;
    while (done < bytesToRead) {
        ssize_t n = ::read(object->Fd(), static_cast<char *>(buffer) + done, bytesToRead - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // ErrorFromErrno has no notion of direction, so a write fault is renamed for a read.
            SetLastError(ErrorFromErrno(errno) == ERROR_WRITE_FAULT ? ERROR_READ_FAULT
                                                                    : ErrorFromErrno(errno));
            if (bytesRead != nullptr) {
                *bytesRead = done;
            }
            return FALSE;
        }
        if (n == 0) {
            break;  // end of file: success with what was there
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return TRUE;
}

// Continues after short writes, so TRUE means that all bytes were accepted. On failure
// bytesWritten tells how many went out before it, and the file position has moved by as many. A
// request for zero bytes succeeds without a system call.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID) {
    auto object = FileOf(file);
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (!object) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n =
            ::write(object->Fd(), static_cast<const char *>(buffer) + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero progress counts as a failure, because retrying could loop forever; errno says
        // nothing in that case.
        if (n <= 0) {
            SetLastError(n == 0 ? ERROR_WRITE_FAULT : ErrorFromErrno(errno));
            if (bytesWritten != nullptr) {
                *bytesWritten = done;
            }
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod) {
    auto object = FileOf(file);
    if (!object) {
        return INVALID_SET_FILE_POINTER;
    }
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // Also guards the index into kWhence, whose order matches FILE_BEGIN, FILE_CURRENT and
    // FILE_END.
    if (moveMethod > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Without the high part the distance is a signed 32-bit value; with it, the two halves form
    // a signed 64-bit one.
    int64_t move =
        distanceHigh != nullptr
            ? static_cast<int64_t>((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
            : int64_t{distance};
    // With a high part, high 0 and low -1 move forward by 4294967295, while high -1 and low -1
    // move back by one. Casting the low half to unsigned keeps its sign from spreading into the
    // high half.
    off_t position = ::lseek(object->Fd(), static_cast<off_t>(move), kWhence[moveMethod]);
    if (position < 0) {
        // The whence value was checked, so EINVAL here means a position before the start of the
        // file.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    }
    // A low part of 0xFFFFFFFF is a valid answer; the cleared error tells it from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

// Cuts or extends the file at the current position, so callers seek with SetFilePointer first. An
// extension reads as zeros, and the position stays where it was.
BOOL SetEndOfFile(HANDLE file) {
    auto object = FileOf(file);
    if (!object) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    off_t position = ::lseek(object->Fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(object->Fd(), position) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
    auto object = FileOf(file);
    struct stat st {};
    // For a bad handle FileOf has already set the error, so only an fstat failure needs
    // translating.
    if (!object || ::fstat(object->Fd(), &st) != 0) {
        if (object) {
            SetLastError(ErrorFromErrno(errno));
        }
        return INVALID_FILE_SIZE;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    }
    // A size whose low part is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared error tells
    // them apart. A 5 GiB file gives high 1 and low 1073741824.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = FileOf(file);
    if (!object) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // WriteFile keeps no buffer of its own, so only the kernel's cached data has to reach the
    // device.
    if (::fsync(object->Fd()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *lastAccess, FILETIME *lastWrite) {
    auto object = FileOf(file);
    if (!object) {
        return FALSE;
    }
    files_detail::FileFacts facts;
    if (!files_detail::ReadFacts(object->Fd(), "", true, &facts)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (creation != nullptr) {
        *creation = facts.creation;
    }
    if (lastAccess != nullptr) {
        *lastAccess = facts.lastAccess;
    }
    if (lastWrite != nullptr) {
        *lastWrite = facts.lastWrite;
    }
    return TRUE;
}

// Lends the descriptor without passing ownership: the reference ends on return, so the caller must
// keep the handle open while using it and must not close the number. A bad handle gives -1 and,
// unlike FileOf, sets no error here.
int FileHandleDescriptor(HANDLE file) {
    auto object = ReferenceHandleAs<FileObject>(file);
    return object ? object->Fd() : -1;
}

}  // namespace tovrek::platform::win32
