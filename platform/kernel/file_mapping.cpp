// File mappings backed by shared memory, their views, and shared access for kernel objects.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/object_backing.h"

namespace tovrek::platform::kernel_detail {
namespace {

constexpr DWORD kProtectionMask = 0xFF;  // section attributes such as SEC_COMMIT are accepted

class MappingObject : public HandleObject, public BackedObject {
public:
    MappingObject(std::shared_ptr<ObjectBacking> shared, DWORD protection)
        : backing(std::move(shared)), protect(protection) {}
    ObjectBacking &Backing() override { return *backing; }
    void AbandonInForkedChild() override { backing->AbandonInForkedChild(); }

    std::shared_ptr<ObjectBacking> backing;
    const DWORD protect;
};

// A mapped view keeps its object alive, as on the system: a view may outlive the handle.
struct View {
    size_t length;
    std::shared_ptr<ObjectBacking> backing;
};

// Views of every thread, by start address of the memory mapping; viewsLock guards it.
Mutex viewsLock;
std::map<uintptr_t, View> *views GUARDED_BY(viewsLock) = nullptr;

// Without the lock: a forked child has one thread.
void ForgetInheritedViews() NO_THREAD_SAFETY_ANALYSIS {
    if (views == nullptr) {
        return;
    }
    // The memory stays mapped in the forked child; only the objects are let go.
    for (auto &entry : *views) {
        entry.second.backing->AbandonInForkedChild();
    }
    views->clear();
}

void InstallForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lock is held across fork, from the first handler to the other two: beyond what
        // the analysis follows.
        ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { viewsLock.lock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS { viewsLock.unlock(); },
                         []() NO_THREAD_SAFETY_ANALYSIS {
                             viewsLock.unlock();
                             ForgetInheritedViews();
                         });
    });
}

}  // namespace
}  // namespace tovrek::platform::kernel_detail

namespace tovrek::platform::win32 {

using kernel_detail::InstallForkHandlers;
using kernel_detail::View;
using kernel_detail::views;
using kernel_detail::viewsLock;

using kernel_detail::MappingObject;
using kernel_detail::ObjectBacking;
using kernel_detail::ObjectKind;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        // Mappings of ordinary files are not needed by anything built on this layer.
        SetLastError(ReferenceHandle(file) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD protection = protect & kernel_detail::kProtectionMask;
    if (protection != PAGE_READONLY && protection != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Mapping, name, true, size, {}};
    kernel_detail::ObjectBacking::Result opened =
        kernel_detail::ObjectBacking::OpenOrCreate(request);
    if (!opened.backing) {
        SetLastError(opened.error);
        return nullptr;
    }
    HANDLE handle =
        InsertHandle(std::make_shared<MappingObject>(std::move(opened.backing), protection));
    SetLastError(opened.error);
    return handle;
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    kernel_detail::ObjectBacking::Request request{
        kernel_detail::ObjectKind::Mapping, name, false, 0, {}};
    kernel_detail::ObjectBacking::Result opened =
        kernel_detail::ObjectBacking::OpenOrCreate(request);
    if (!opened.backing) {
        SetLastError(opened.error);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<MappingObject>(std::move(opened.backing), PAGE_READWRITE));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    auto object = ReferenceHandleAs<MappingObject>(mapping);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const bool copy = desiredAccess == FILE_MAP_COPY;
    const bool write = !copy && (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && object->protect == PAGE_READONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const uint64_t size = object->backing->MappingSize();
    const uint64_t offset = (uint64_t{offsetHigh} << 32) | offsetLow;
    if (offset >= size || (bytes != 0 && bytes > size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const uint64_t length = bytes != 0 ? bytes : size - offset;
    // Any offset is accepted; the memory mapping starts at the page that holds it.
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t fileOffset = object->backing->DataOffset() + offset;
    const uint64_t slack = fileOffset % page;
    int protection = PROT_READ | (write || copy ? PROT_WRITE : 0);
    void *memory = ::mmap(nullptr, length + slack, protection, copy ? MAP_PRIVATE : MAP_SHARED,
                          object->backing->DataFd(), static_cast<off_t>(fileOffset - slack));
    if (memory == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
        return nullptr;
    }
    InstallForkHandlers();
    {
        MutexLocker guard(viewsLock);
        if (views == nullptr) {
            views = new std::map<uintptr_t, View>();
        }
        views->emplace(reinterpret_cast<uintptr_t>(memory),
                       View{static_cast<size_t>(length + slack), object->backing});
    }
    return static_cast<char *>(memory) + slack;
}

BOOL UnmapViewOfFile(LPCVOID view) {
    std::shared_ptr<kernel_detail::ObjectBacking> released;
    {
        MutexLocker guard(viewsLock);
        const auto address = reinterpret_cast<uintptr_t>(view);
        auto it = views != nullptr ? views->upper_bound(address) : std::map<uintptr_t, View>::iterator{};
        if (views == nullptr || it == views->begin() ||
            address >= std::prev(it)->first + std::prev(it)->second.length) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        --it;
        ::munmap(reinterpret_cast<void *>(it->first), it->second.length);
        released = std::move(it->second.backing);
        views->erase(it);
    }
    // Dropping what may be the object's last holder takes the namespace lock; not under ours.
    released.reset();
    return TRUE;
}

DWORD SetKernelObjectSharedAccess(HANDLE object) {
    auto backed = ReferenceHandleAs<kernel_detail::BackedObject>(object);
    if (!backed) {
        return ERROR_INVALID_HANDLE;
    }
    return backed->Backing().GrantSharedAccess();
}

}  // namespace tovrek::platform::win32
