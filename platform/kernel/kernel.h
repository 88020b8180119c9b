// Named kernel objects (mutexes, events, file mappings), handles, threads and sleeping.
//
// Names keep their Windows form: "Global\\X" lives in the machine-wide namespace, "X" and
// "Local\\X" in the caller's logon session. An object exists while a handle to it is open in
// any process; the last close, or the death of the last holder, removes it.
#pragma once

#include "platform/base/win_types.h"

namespace tovrek::platform::win32 {

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

// Access rights. The layer checks none beyond the file modes of an object's backing files,
// but callers pass them as the system does.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// Mutexes: owned by a thread, recursive; a holder that dies leaves the mutex abandoned and the
// next waiter receives WAIT_ABANDONED with ownership.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Events: manual- or auto-reset.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on a mutex, event or thread handle. Timeouts are in milliseconds, INFINITE for none.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                             DWORD milliseconds);

// File mappings backed by the paging file (file == INVALID_HANDLE_VALUE). Creating an existing
// name opens it and sets ERROR_ALREADY_EXISTS.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);  // fails with ERROR_INVALID_ADDRESS for no view
constexpr DWORD ERROR_INVALID_ADDRESS = 487;

BOOL CloseHandle(HANDLE handle);

// Grants full access to the object for every local user (the local system account,
// Administrators and Authenticated Users of the system): its backing files become mode 0666.
// Without it an object is private to its creator. Returns ERROR_SUCCESS or an error code.
DWORD SetKernelObjectSharedAccess(HANDLE object);

// Threads. A thread handle is signalled when the thread ends.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// Number of kernel-object handles this process holds open (for leak checks in tests).
size_t OpenKernelHandleCount();

}  // namespace tovrek::platform::win32

#include <memory>

namespace tovrek::platform {

// Anything a handle can refer to. Facilities that hand out handles of their own (files, find
// handles, tokens) derive from it and put their objects into the one process-wide handle table,
// so that CloseHandle closes every kind and a forked child inherits none of them.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Called in a child created by fork() (without exec) for every handle it inherited: drop
    // descriptors without any clean-up that would affect the parent's objects. The table then
    // forgets the handle.
    virtual void AbandonInForkedChild() {}
};

// Puts an object into the handle table; the handle is never null nor INVALID_HANDLE_VALUE and
// values are not reused while the process lives.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle, or null (the caller sets the error). The reference keeps the
// object alive even if another thread closes the handle meanwhile.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}

// While one lives on a thread, that thread's lookups of names answer as their namespace stood
// at the first lookup in it: a batch of names that do not exist costs one read of the
// namespace's change counter instead of one per name, and the batch counts as one moment (a
// name created meanwhile by another process is seen by the next batch). Nests; not for holding
// across anything that waits on another process.
class NameLookupBatch {
public:
    NameLookupBatch();
    ~NameLookupBatch();
    NameLookupBatch(const NameLookupBatch &) = delete;
    NameLookupBatch &operator=(const NameLookupBatch &) = delete;
};

// How many lookups of names, creations or closes in the caller's namespaces ("Global" and its
// session), in any process of the user, gave up waiting for the namespace's lock since the
// namespace was made. A count that moves means something holds the lock far longer than a file
// operation: a stopped process of the user's, or a namespace not private to the user.
uint64_t NamespaceLockStalls();

}  // namespace tovrek::platform
