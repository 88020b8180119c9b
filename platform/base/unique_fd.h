// Move-only owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace tovrek::platform {

class UniqueFd {
public:
    explicit UniqueFd(int owned = -1) : fd(owned) {}
    UniqueFd(UniqueFd &&other) noexcept : fd(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }

    [[nodiscard]] int Get() const { return fd; }
    [[nodiscard]] bool IsValid() const { return fd >= 0; }
    [[nodiscard]] int Release() { return std::exchange(fd, -1); }
    // Closes now and answers as close does (0, or -1 with errno), for a descriptor written to:
    // a failing close can be the first report of a lost write. Nothing is held afterwards even
    // then, as Linux frees the descriptor whatever close answers.
    [[nodiscard]] int Close() { return ::close(std::exchange(fd, -1)); }
    void Reset(int newFd = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = newFd;
    }

private:
    int fd;
};

}  // namespace tovrek::platform
