// Files and directories with Windows share modes: an open that conflicts with another open's
// share mode (in any thread or process) fails with ERROR_SHARING_VIOLATION.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform::win32 {

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;

// Error codes of this facility beyond the common ones.
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIRECTORY = 267;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes: "hidden" and "archive" have no Linux meaning; they are accepted and not kept.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Flags of this layer for CreateFileA, with values of our own.
// Never through a link: a symbolic link as the last path part, or anything there that is not a
// regular file (a planted FIFO or device), refuses the open with ERROR_ACCESS_DENIED, and the
// open never waits for a FIFO's other end. For files in directories that others may write.
constexpr DWORD FILE_FLAG_NO_LINKS = 0x00400000;
// A file that the open creates gets mode 0640 whatever the umask: its owner writes, the owner's
// group reads, nobody else. Alarm evidence is never world-readable.
constexpr DWORD FILE_FLAG_GROUP_READ = 0x00800000;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};

HANDLE CreateFileA(LPCSTR path, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPVOID overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL FlushFileBuffers(HANDLE file);
// Creation time is the birth time where the file system records it, else the modification time.
BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *lastAccess, FILETIME *lastWrite);
// The file descriptor behind a file handle (for libraries that write through stdio), or -1.
int FileHandleDescriptor(HANDLE file);
// CloseHandle of kernel.h closes file handles too.

// A new empty file under a fresh name in directory: "." followed by eight random letters and
// digits and ".part", a name that no listing of pictures, index files or messages matches and
// that fits any directory. Created exclusively (so never through a link) and opened as
// CreateFileA opens with GENERIC_WRITE, shareMode and flagsAndAttributes; *path receives its
// full path. A file is written whole under such a name and then moved into place, so that the
// name others see holds a whole file or none.
HANDLE CreateTemporaryFileA(LPCSTR directory, DWORD shareMode, DWORD flagsAndAttributes,
                            std::string *path);

BOOL DeleteFileA(LPCSTR path);
// A move renames the directory entry: a symbolic link at newName is replaced, never followed.
BOOL MoveFileA(LPCSTR existing, LPCSTR newName);  // fails when newName exists
BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags);
// The copy is written under a temporary name beside newName and moved into place: newName
// holds the old file or the whole copy, never a part, and a link there is replaced, never
// written through. The copy keeps the source's permission bits and last-write time.
BOOL CopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists);
// A new directory gets its parent's permission bits, narrowed by the umask (as a directory on
// the system inherits its parent's access); a set-group-id parent passes its group on.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryA(LPCSTR path);
DWORD GetFileAttributesA(LPCSTR path);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);

// Wildcards '*' and '?' in the last path part, matched case-insensitively as Windows does.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *data);
BOOL FindClose(HANDLE find);

// Time.
void GetSystemTime(SYSTEMTIME *time);  // UTC
void GetSystemTimeAsFileTime(FILETIME *time);
BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, FILETIME *fileTime);

}  // namespace tovrek::platform::win32
