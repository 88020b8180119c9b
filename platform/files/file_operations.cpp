// Path operations: delete, move, copy, directories and attributes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/file_operations_internal.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/files/share_modes.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::platform::files_detail {
namespace {

constexpr DWORD kCopyChunk = 64 * 1024;

bool IsReadOnly(const struct stat &st) {
    return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The directory part of a path, for a file to be created beside it.
std::string DirectoryOf(const char *path) {
    const std::string text(path);
    const size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : text.substr(0, slash);
}

// Copies the bytes, permission bits and last-write time of an open source into a temporary
// file beside newName, then moves that into place: newName is never written through a link and
// never holds a part of the copy.
BOOL CopyOpenFile(HANDLE source, LPCSTR newName, bool failIfExists) {
    std::string temporary;
    UniqueHandle target(
        CreateTemporaryFileA(DirectoryOf(newName).c_str(), 0, FILE_ATTRIBUTE_NORMAL, &temporary));
    if (!target.IsValid()) {
        return FALSE;
    }
    std::string buffer(kCopyChunk, '\0');
    DWORD got = 0;
    BOOL ok = TRUE;
    while ((ok = ReadFile(source, buffer.data(), kCopyChunk, &got, nullptr)) && got > 0) {
        DWORD put = 0;
        if (!(ok = WriteFile(target.Get(), buffer.data(), got, &put, nullptr))) {
            break;
        }
    }
    DWORD error = GetLastError();
    struct stat st {};
    if (ok && ::fstat(FileHandleDescriptor(source), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(FileHandleDescriptor(target.Get()), times) != 0 ||
            ::fchmod(FileHandleDescriptor(target.Get()), st.st_mode & 0777) != 0) {
            ok = FALSE;
            error = ErrorFromErrno(errno);
        }
    }
    // Checked: a copy whose close failed is not known to be whole.
    if (!target.Close() && ok) {
        ok = FALSE;
        error = GetLastError();
    }
    if (ok) {
        if (failIfExists) {
            const int rc = RenameNoReplace(temporary.c_str(), newName);
            ok = rc == 0;
            error = rc == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(rc);
        } else {
            struct stat existing {};
            if (::lstat(newName, &existing) == 0 &&
                (S_ISDIR(existing.st_mode) || IsReadOnly(existing))) {
                ok = FALSE;
                error = ERROR_ACCESS_DENIED;
            } else {
                // As an overwriting open without sharing would: refused while anybody holds
                // the old file open.
                ShareCheck check(newName);
                if (!check.AllowsExclusive(kWriteAccess)) {
                    ok = FALSE;
                    error = ERROR_SHARING_VIOLATION;
                } else if (::rename(temporary.c_str(), newName) != 0) {
                    ok = FALSE;
                    error = PathError(newName, errno);
                }
            }
        }
    }
    if (!ok) {
        ::unlink(temporary.c_str());  // no half copy stays behind
        return Fail(error);
    }
    return TRUE;
}

}  // namespace

int RenameNoReplaceFallback(const char *from, const char *to) {
    struct stat st {};
    if (::lstat(from, &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A hard link cannot replace anything, so it gives the no-replace rule atomically.
        if (::link(from, to) == 0) {
            ::unlink(from);
            return 0;
        }
        if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
            return errno;
        }
    }
    // No hard links here (or a directory): test, then rename. Not atomic against a racing
    // creation of the target, which such file systems leave no way to prevent.
    if (::lstat(to, &st) == 0) {
        return EEXIST;
    }
    return ::rename(from, to) == 0 ? 0 : errno;
}

int RenameNoReplace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // File systems without the flag answer EINVAL (or ENOSYS on old kernels).
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
    return RenameNoReplaceFallback(from, to);
}

}  // namespace tovrek::platform::files_detail

namespace tovrek::platform::win32 {

using files_detail::CopyOpenFile;
using files_detail::DirectoryOf;
using files_detail::Fail;
using files_detail::IsReadOnly;

BOOL DeleteFileA(LPCSTR path) {
    struct stat st {};
    if (path == nullptr || ::lstat(path, &st) != 0) {
        return Fail(path == nullptr ? ERROR_INVALID_PARAMETER
                                    : files_detail::PathError(path, errno));
    }
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    files_detail::ShareCheck check(path);
    if (!check.Allows(files_detail::kDeleteAccess)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    if (::unlink(path) != 0) {
        return Fail(files_detail::PathError(path, errno));
    }
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) {
    if (existing == nullptr || newName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    struct stat source {};
    if (::lstat(existing, &source) != 0) {
        return Fail(files_detail::PathError(existing, errno));
    }
    files_detail::ShareCheck sourceCheck(existing);
    if (!sourceCheck.Allows(files_detail::kDeleteAccess)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    int rc = 0;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        struct stat target {};
        if (::lstat(newName, &target) == 0) {
            if (S_ISDIR(target.st_mode) || IsReadOnly(target)) {
                return Fail(ERROR_ACCESS_DENIED);
            }
            if (target.st_ino == source.st_ino && target.st_dev == source.st_dev) {
                return TRUE;  // moving a file onto itself
            }
        }
        files_detail::ShareCheck targetCheck(newName);
        if (!targetCheck.Allows(files_detail::kDeleteAccess)) {
            return Fail(ERROR_SHARING_VIOLATION);
        }
        rc = ::rename(existing, newName) == 0 ? 0 : errno;
    } else {
        rc = files_detail::RenameNoReplace(existing, newName);
    }
    if (rc == 0) {
        return TRUE;
    }
    if (rc == EXDEV) {
        if ((flags & MOVEFILE_COPY_ALLOWED) == 0 || S_ISDIR(source.st_mode)) {
            return Fail(ERROR_NOT_SAME_DEVICE);
        }
        UniqueHandle input(CreateFileA(existing, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
        if (!input.IsValid()) {
            return FALSE;
        }
        BOOL copied = CopyOpenFile(input.Get(), newName, (flags & MOVEFILE_REPLACE_EXISTING) == 0);
        input.Reset();
        if (!copied) {
            return FALSE;
        }
        if (::unlink(existing) != 0) {
            DWORD error = files_detail::PathError(existing, errno);
            ::unlink(newName);
            return Fail(error);
        }
        return TRUE;
    }
    if (rc == EEXIST || rc == ENOTEMPTY) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    if (rc == ENOENT) {
        // The source was there a moment ago: the destination's directory is missing.
        return Fail(::access(existing, F_OK) == 0 ? ERROR_PATH_NOT_FOUND
                                                  : files_detail::PathError(existing, rc));
    }
    return Fail(rc == EISDIR || rc == ENOTDIR ? ERROR_ACCESS_DENIED : ErrorFromErrno(rc));
}

BOOL MoveFileA(LPCSTR existing, LPCSTR newName) {
    return MoveFileExA(existing, newName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists) {
    if (existing == nullptr || newName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    UniqueHandle input(CreateFileA(existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    if (!input.IsValid()) {
        return FALSE;
    }
    BOOL copied = CopyOpenFile(input.Get(), newName, failIfExists != FALSE);
    DWORD error = GetLastError();
    input.Reset();
    SetLastError(copied ? ERROR_SUCCESS : error);
    return copied;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    if (path == nullptr || path[0] == '\0') {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    // The parent's bits, which mkdir narrows by the umask. A parent that cannot be read
    // leaves the usual 0777.
    mode_t mode = 0777;
    struct stat parent {};
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (::stat(DirectoryOf(text.c_str()).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) {
        mode = parent.st_mode & 0777;
    }
    if (::mkdir(path, mode) != 0) {
        return Fail(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                    : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                      : ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
    if (path == nullptr || path[0] == '\0') {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    if (::rmdir(path) != 0) {
        return Fail(errno == ENOTDIR                        ? ERROR_DIRECTORY
                    : errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                            : files_detail::PathError(path, errno));
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path) {
    struct stat st {};
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (::stat(path, &st) != 0) {
        SetLastError(files_detail::PathError(path, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return files_detail::AttributesOfMode(st.st_mode);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        return Fail(path == nullptr ? ERROR_INVALID_PARAMETER
                                    : files_detail::PathError(path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return TRUE;  // read-only means nothing for a directory; hidden and archive are not kept
    }
    mode_t mode = st.st_mode & 07777;
    // Clearing read-only gives the owner write permission back; group and others keep what
    // they had, so the attribute never widens access beyond the owner.
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (mode & ~mode_t{0222})
                    : (mode & 0222) == 0                        ? (mode | S_IWUSR)
                                                                : mode;
    if (wanted != mode && ::chmod(path, wanted) != 0) {
        return Fail(files_detail::PathError(path, errno));
    }
    return TRUE;
}

}  // namespace tovrek::platform::win32
