// The process-wide handle table and CloseHandle.
#include <pthread.h>

#include <mutex>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "platform/kernel/kernel.h"

namespace tovrek::platform {
namespace {

// Every thread of the process inserts, looks up and closes handles; tableLock guards all of it.
struct HandleTable {
    Mutex tableLock;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects GUARDED_BY(tableLock);
    // Multiples of 4 as the system's handles are; never reused, so a stale handle fails.
    uintptr_t nextValue GUARDED_BY(tableLock) = 0x100;
};

HandleTable &Table() {
    // Never destroyed: handles may be closed by static destructors of other components.
    static HandleTable *table = new HandleTable();
    return *table;
}

// Without the table lock: a forked child has one thread.
void ForgetInheritedHandles() NO_THREAD_SAFETY_ANALYSIS {
    // In a forked child: the parent's objects must not be kept alive (or removed) by this
    // process, so every descriptor is dropped without clean-up and the table starts empty.
    HandleTable &table = Table();
    auto inherited = std::move(table.objects);
    table.objects.clear();
    for (auto &entry : inherited) {
        entry.second->AbandonInForkedChild();
    }
}

void InstallForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lock is held across fork, from the first handler to the other two: beyond what
        // the analysis follows.
        ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Table().tableLock.lock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS { Table().tableLock.unlock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS {
                             Table().tableLock.unlock();
                             ForgetInheritedHandles();
                         });
    });
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    InstallForkHandlers();
    HandleTable &table = Table();
    MutexLocker guard(table.tableLock);
    uintptr_t value = table.nextValue;
    table.nextValue += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle) {
    HandleTable &table = Table();
    MutexLocker guard(table.tableLock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

}  // namespace tovrek::platform

namespace tovrek::platform::win32 {

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> closing;
    {
        auto &table = Table();
        MutexLocker guard(table.tableLock);
        auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        closing = std::move(it->second);
        table.objects.erase(it);
    }
    // The object goes (removing a named object's files when this was its last holder) outside
    // the table lock, since that takes the namespace lock.
    closing.reset();
    return TRUE;
}

size_t OpenKernelHandleCount() {
    auto &table = Table();
    MutexLocker guard(table.tableLock);
    return table.objects.size();
}

}  // namespace tovrek::platform::win32
