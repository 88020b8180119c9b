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
// /tmp/tovrek-<uid> without a runtime directory). Host and commands use it only when it is a
// directory of the user's that no other user may write; both ends check who the other is.
std::string ControlDirectory();
// Why the control directory must not be used (it belongs to another user, others may write it,
// it is a link), or empty: fine, or not there (no host has run).
std::string ControlDirectoryProblem();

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

// Sends one request to the running host. False when no host answers, or when the directory or
// the answering process is not the user's own (or root's); *reply then says why, and *refused
// (when given) tells the second case: a command must then fail, not act as if no host ran.
bool SendControlRequest(const std::string &request, std::string *reply, bool *refused = nullptr);

}  // namespace tovrek::host
