// The one way the V4L2 provider reaches video devices: open, close, ioctl, mmap, munmap and poll,
// behind an interface that tests replace with devices of their own; and the device directory.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tovrek::v4l2 {

// Answers as the system calls do: -1 (MAP_FAILED for Mmap) with errno set on failure. Any thread.
class DeviceIo {
public:
    virtual int Open(const std::string &path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void *argument) = 0;
    virtual void *Mmap(size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int Munmap(void *address, size_t length) = 0;
    virtual int Poll(pollfd *descriptors, nfds_t count, int timeoutMilliseconds) = 0;

protected:
    ~DeviceIo() = default;
};

// The kernel's own calls.
DeviceIo &SystemDeviceIo();

// The interface devices are opened through from now on (null: the system's); returns the
// previous one. Each open device holds the interface it was opened with (see DeviceFd), so
// swapping it never sends a call to the wrong one; a replaced interface must only outlive the
// devices opened through it.
DeviceIo *SetDeviceIo(DeviceIo *io);
DeviceIo &CurrentDeviceIo();

// An open device: its descriptor together with the interface it was opened through, closed
// through that interface when the owner goes. Move-only.
class DeviceFd {
public:
    DeviceFd() = default;
    DeviceFd(DeviceIo &newIo, int newFd) : io(&newIo), fd(newFd) {}
    DeviceFd(DeviceFd &&other) noexcept : io(other.io), fd(std::exchange(other.fd, -1)) {}
    DeviceFd &operator=(DeviceFd &&other) noexcept {
        if (this != &other) {
            Reset();
            io = other.io;
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    DeviceFd(const DeviceFd &) = delete;
    DeviceFd &operator=(const DeviceFd &) = delete;
    ~DeviceFd() { Reset(); }

    // Opens `path` through `io`; an invalid owner with errno set when it cannot.
    static DeviceFd Open(DeviceIo &io, const std::string &path, int flags) {
        return DeviceFd(io, io.Open(path, flags));
    }

    bool IsValid() const { return fd >= 0; }
    int Get() const { return fd; }
    DeviceIo &Io() const { return *io; }
    void Reset() {
        if (fd >= 0) {
            io->Close(fd);
            fd = -1;
        }
    }

private:
    DeviceIo *io = nullptr;
    int fd = -1;
};

// HKLM key and REG_SZ value naming the directory whose video<N> nodes are listed ("/dev" when
// unset), so that tests can point it at a directory of their own.
inline constexpr const char kV4l2SettingsKey[] = "Software\\TovrekPlatform\\V4L2";
inline constexpr const char kDeviceDirectoryValue[] = "DeviceDirectory";
std::string DeviceDirectory();
// A registry error code (0 on success).
long WriteDeviceDirectory(const std::string &directory);

}  // namespace tovrek::v4l2
