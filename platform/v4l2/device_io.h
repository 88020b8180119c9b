// The one way the V4L2 provider reaches video devices: open, close, ioctl, mmap, munmap and poll,
// behind an interface that tests replace with devices of their own; and the device directory.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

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
// previous one. A device keeps the interface it was opened with until it is closed, so a test
// installs its fake before it opens anything and removes it after everything is closed.
DeviceIo *SetDeviceIo(DeviceIo *io);
DeviceIo &CurrentDeviceIo();

// HKLM key and REG_SZ value naming the directory whose video<N> nodes are listed ("/dev" when
// unset), so that tests can point it at a directory of their own.
inline constexpr const char kV4l2SettingsKey[] = "Software\\TovrekPlatform\\V4L2";
inline constexpr const char kDeviceDirectoryValue[] = "DeviceDirectory";
std::string DeviceDirectory();
// A registry error code (0 on success).
long WriteDeviceDirectory(const std::string &directory);

}  // namespace tovrek::v4l2
