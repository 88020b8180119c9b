// The control channel of a running host: a Unix stream socket that only the host's own user
// (or root) may use, one request line and one reply per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/unique_fd.h"

namespace tovrek::host {

// Directory of the socket and of the lock that makes a host the only one running:
// TOVREK_PLATFORM_DIR when set; /run/tovrek for root; else $XDG_RUNTIME_DIR/tovrek (or
// /tmp/tovrek-<uid> without a runtime directory).
std::string ControlDirectory();

// Held by the running host for its whole life. The kernel drops the lock when the process dies,
// so a host killed with SIGKILL never blocks the next one.
class SingleInstanceLock {
public:
    // False when another host holds the lock (or the directory cannot be made); *error says why.
    bool Acquire(std::string *error);

private:
    platform::UniqueFd lockFd;
};

class ControlServer {
public:
    bool Listen(std::string *error);
    int Fd() const { return listenFd.Get(); }
    // Accepts one waiting connection, checks the peer, answers one request. The handler gets
    // the request line without its newline and the peer's user id (from the kernel, not from
    // the peer), and returns the whole reply text.
    void ServeOne(
        const std::function<std::string(const std::string &request, uint32_t peerUid)> &handler);
    ~ControlServer();

private:
    platform::UniqueFd listenFd;
    std::string path;
};

// Sends one request to the running host. False when no host answers (*reply then says why).
bool SendControlRequest(const std::string &request, std::string *reply);

}  // namespace tovrek::host
