// Move-only owner of a kernel handle (event, mutex, mapping, thread, file, token).
#pragma once

#include <utility>

#include "platform/base/win_types.h"

// Declared here as in kernel.h, so that a header holding a handle does not bring in all of
// kernel.h: <arpa/nameser_compat.h> (through <resolv.h>) defines DELETE as a macro, and a file
// that includes it before kernel.h's DELETE constant does not compile.
namespace tovrek::platform::win32 {
BOOL CloseHandle(HANDLE handle);
}  // namespace tovrek::platform::win32

namespace tovrek::platform {

// Closes its handle exactly once; null and INVALID_HANDLE_VALUE both mean "none", as the calls
// that create handles fail with one or the other.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE owned) : handle(owned) {}
    UniqueHandle(UniqueHandle &&other) noexcept : handle(other.Release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { Reset(); }

    [[nodiscard]] HANDLE Get() const { return handle; }
    [[nodiscard]] bool IsValid() const {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    [[nodiscard]] HANDLE Release() { return std::exchange(handle, nullptr); }
    // Closes now and answers as CloseHandle does (FALSE with the last error set), for a handle
    // whose close must not fail unnoticed. Nothing is held afterwards either way.
    [[nodiscard]] BOOL Close() { return CloseHandle(std::exchange(handle, nullptr)); }
    void Reset(HANDLE newHandle = nullptr) {
        if (IsValid()) {
            CloseHandle(handle);
        }
        handle = newHandle;
    }
    // For calls that hand a new handle out through a pointer; the one held is closed first.
    [[nodiscard]] HANDLE *Out() {
        Reset();
        return &handle;
    }

private:
    HANDLE handle = nullptr;
};

}  // namespace tovrek::platform
