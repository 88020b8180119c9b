// The system's device calls, the interface in use, and the device directory setting.
#include "platform/v4l2/device_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::v4l2 {

namespace {

// Forwards device calls to the kernel and keeps one process-wide pointer to the interface in use,
// where null stands for the kernel's. SetDeviceIo swaps that pointer and CurrentDeviceIo resolves
// it on each call, both falling back to SystemDeviceIo. The directory functions share one registry
// value under HKEY_LOCAL_MACHINE, read afresh on each call, so a write shows at the next read.
class KernelDeviceIo final : public DeviceIo {
public:
    int Open(const std::string &path, int flags) override { return ::open(path.c_str(), flags); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void *argument) override {
        return ::ioctl(fd, request, argument);
    }
    void *Mmap(size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int Munmap(void *address, size_t length) override { return ::munmap(address, length); }
    int Poll(pollfd *descriptors, nfds_t count, int timeoutMilliseconds) override {
        return ::poll(descriptors, count, timeoutMilliseconds);
    }
};

std::atomic<DeviceIo *> currentIo{nullptr};

}  // namespace

DeviceIo &SystemDeviceIo() {
    static KernelDeviceIo io;
    return io;
}

// The result is not null even on the first call, so a caller can hand it back later to restore
// what was in use.
DeviceIo *SetDeviceIo(DeviceIo *io) {
    DeviceIo *previous = currentIo.exchange(io);
    return previous != nullptr ? previous : &SystemDeviceIo();
}

DeviceIo &CurrentDeviceIo() {
    // Loaded once, so a concurrent swap to null cannot fall between the test and the dereference.
    DeviceIo *io = currentIo.load();
    return io != nullptr ? *io : SystemDeviceIo();
}

std::string DeviceDirectory() {
    std::string directory = "/dev";
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kV4l2SettingsKey, 0, KEY_READ, key.Out()) !=
        ERROR_SUCCESS) {
        return directory;
    }
    char text[4096] = {};
    DWORD type = 0;
    // Holds back one byte of the zeroed buffer: up to 4095 bytes are accepted, and a longer value
    // fails the query and leaves "/dev".
    DWORD size = sizeof(text) - 1;
    if (RegQueryValueExA(key.Get(), kDeviceDirectoryValue, nullptr, &type,
                         reinterpret_cast<BYTE *>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ && text[0] != '\0') {
        directory = text;  // the buffer keeps a NUL after whatever was stored
    }
    return directory;
}

long WriteDeviceDirectory(const std::string &directory) {
    platform::UniqueHkey key;
    const LONG result =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kV4l2SettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The size counts the terminating NUL, so "/dev" is stored as 5 bytes.
    return RegSetValueExA(key.Get(), kDeviceDirectoryValue, 0, REG_SZ,
                          reinterpret_cast<const BYTE *>(directory.c_str()),
                          static_cast<DWORD>(directory.size() + 1));
}

}  // namespace tovrek::v4l2
