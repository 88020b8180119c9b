// Texts of the system error codes, in this project's own words, and the FormatMessageA that
// hands them out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/identity/identity.h"

namespace tovrek::platform::win32 {

namespace {

// Turns system error codes into short English texts by searching one constant table. The same
// lookup serves a helper that returns a string and the Windows-style formatter, which copies the
// text into the caller's buffer or into newly allocated memory. For an unknown code the helper
// gives an empty string, while the formatter returns 0 and sets the last error. Allocated texts
// come from malloc and are meant to be released through the local-free function at the end.
struct ErrorText {
    DWORD code;
    const char *text;
};

// Order matters only for a code listed twice: the search stops at the first match, so a later
// entry would never be found.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The function cannot be used here."},
    {ERROR_FILE_NOT_FOUND, "No file of that name was found."},
    {ERROR_PATH_NOT_FOUND, "The path could not be found."},
    {ERROR_TOO_MANY_OPEN_FILES, "The process has too many files open."},
    {ERROR_ACCESS_DENIED, "Access was refused."},
    {ERROR_INVALID_HANDLE, "The handle is not a valid one."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is left to carry out the request."},
    {ERROR_OUTOFMEMORY, "The system ran out of memory."},
    {ERROR_NO_MORE_FILES, "No further files match."},
    {ERROR_WRITE_FAULT, "Writing to the device failed."},
    {ERROR_READ_FAULT, "Reading from the device failed."},
    {ERROR_SHARING_VIOLATION, "Another process has the file open in a conflicting way."},
    {ERROR_LOCK_VIOLATION, "Another process has locked a part of the file."},
    {ERROR_HANDLE_EOF, "The end of the file has been reached."},
    {ERROR_NOT_SUPPORTED, "This request is not supported."},
    {ERROR_FILE_EXISTS, "A file of that name exists already."},
    {ERROR_INVALID_PARAMETER, "One of the parameters is not valid."},
    {ERROR_BUFFER_OVERFLOW, "The name does not fit into the buffer."},
    {ERROR_DISK_FULL, "There is no space left on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not available on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data."},
    {ERROR_INVALID_NAME, "The file name, directory name or label is malformed."},
    {ERROR_DIR_NOT_EMPTY, "The directory still holds entries."},
    {ERROR_BAD_PATHNAME, "The path is not a valid one."},
    {ERROR_ALREADY_EXISTS, "An object of that name exists already."},
    {ERROR_MORE_DATA, "More data is available than the buffer holds."},
    {WAIT_TIMEOUT_ERROR, "The wait ran out of time."},
    {ERROR_NO_MORE_ITEMS, "No further items are available."},
    {ERROR_NOT_OWNER, "The caller does not own the mutex it tried to release."},
    {ERROR_MR_MID_NOT_FOUND, "No message text exists for this code."},
    {ERROR_INVALID_FLAGS, "The flags are not valid."},
    {ERROR_NO_TOKEN, "There is no token to refer to."},
    {ERROR_BADKEY, "The registry key is not valid."},
    {ERROR_CANTOPEN, "The registry key could not be opened."},
    {ERROR_CANTREAD, "The registry key could not be read."},
    {ERROR_CANTWRITE, "The registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The registry database is damaged."},
    {ERROR_KEY_DELETED, "The registry key has been marked for deletion."},
    {ERROR_PRIVILEGE_NOT_HELD, "The caller lacks a privilege the operation needs."},
    {ERROR_NONE_MAPPED, "No security ID matches the given account names."},
    {ERROR_INVALID_SID, "The security ID is malformed."},
    {ERROR_INVALID_WINDOW_HANDLE, "The window handle is not a valid one."},
    {ERROR_TIMEOUT, "The operation ran out of time."},
};

// The result points to a string literal, which lives as long as the program and must not be freed;
// null means the code is not in the table.
const char *FindText(DWORD code) {
    for (const ErrorText &entry : kErrorTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

}  // namespace

}  // namespace tovrek::platform::win32

namespace tovrek::platform {

std::string SystemErrorText(DWORD code) {
    const char *text = FindText(code);
    return text != nullptr ? text : "";
}

}  // namespace tovrek::platform

namespace tovrek::platform::win32 {

// Returns the text's length without its terminator, or 0 with the last error set. "Access was
// refused." returns 19 and needs a buffer of 20. The texts carry no line break at the end, so
// callers have nothing to strip.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, void *arguments) {
    (void)source;
    (void)languageId;  // every text exists in one language only
    (void)arguments;   // no text has inserts
    // The buffer is required in allocate mode too, because the address of the new memory is stored
    // through it.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = FindText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    DWORD length = static_cast<DWORD>(std::strlen(text));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In allocate mode size is a minimum, not a limit: for a text of 19 characters, size 0
        // allocates 20 bytes and size 256 allocates 256.
        DWORD capacity = std::max(length + 1, size);
        auto *memory = static_cast<char *>(std::malloc(capacity));
        if (memory == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(memory, text, length + 1);
        *reinterpret_cast<LPSTR *>(buffer) = memory;
        // The memory now belongs to the caller, who gives it back with LocalFree.
        return length;
    }
    // The terminator counts, so a size equal to the text's length is refused. Nothing is written
    // in that case; the text is never cut short.
    if (size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return length;
}

// Matches the malloc in FormatMessageA, so only memory from malloc may be passed. Null is accepted
// and does nothing; the null result means success, as on Windows.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

}  // namespace tovrek::platform::win32
