// Control socket of the running host.
#include "host/tovrek-host/run/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/state_dirs.h"

namespace tovrek::host {
namespace {

constexpr int kRequestTimeoutMs = 10000;
// Far above a status of many cameras; a reply is shown to the user whole.
constexpr size_t kMaxReplyBytes = 1 << 20;

std::string SocketPath() {
    return ControlDirectory() + "/host.sock";
}

bool FillAddress(const std::string &path, sockaddr_un *address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads until a newline, the end of the stream or the timeout.
std::string ReadLine(int fd, int timeoutMs) {
    std::string line;
    char c = 0;
    while (line.size() < 4096) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) {
            break;
        }
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

void WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Why the control directory may not be trusted, or empty. Whoever may write it could put their
// own socket (or a link) where the host's is looked for and answer in its place; reading it
// shows only the socket, which is private and checks its peer.
std::string DirectoryProblem(const std::string &dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return "cannot use " + dir + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return dir + " is a symbolic link, not a directory of yours";
    }
    if (!S_ISDIR(st.st_mode)) {
        return dir + " is not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return dir + " belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
               std::to_string(::geteuid()) + "); somebody else may have made it first: remove " +
               "it, or set XDG_RUNTIME_DIR";
    }
    if ((st.st_mode & 0022) != 0) {
        return dir + " may be written by other users; chmod 0700 " + dir;
    }
    return std::string();
}

// The user on the other end of a connected socket, from the kernel.
bool PeerUid(int fd, uid_t *uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    *uid = credentials.uid;
    return true;
}

// A host of the same user, or root's: nobody else may answer a request (nor take it).
bool TrustedUid(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

}  // namespace

std::string ControlDirectory() {
    const char *platformDir = std::getenv("TOVREK_PLATFORM_DIR");
    if (platformDir != nullptr && *platformDir != '\0') {
        return platformDir;
    }
    if (::geteuid() == 0) {
        return "/run/tovrek";
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/tovrek";
    }
    return "/tmp/tovrek-" + std::to_string(::geteuid());
}

std::string ControlDirectoryProblem() {
    const std::string dir = ControlDirectory();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        return std::string();
    }
    const std::string problem = DirectoryProblem(dir);
    return problem.empty() ? problem : "refusing the control directory: " + problem;
}

bool SingleInstanceLock::Acquire(std::string *error) {
    std::string dir = ControlDirectory();
    if (!platform::MakeDirectories(dir, 0700)) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (std::string problem = DirectoryProblem(dir); !problem.empty()) {
        *error = "refusing the control directory: " + problem;
        return false;
    }
    std::string path = dir + "/host.lock";
    lockFd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd.IsValid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
        *error = "another tovrek-host is already running (lock " + path + ")";
        lockFd.Reset();
        return false;
    }
    return true;
}

bool ControlServer::Listen(std::string *error) {
    path = SocketPath();
    sockaddr_un address{};
    if (!FillAddress(path, &address)) {
        *error = "socket path too long: " + path;
        return false;
    }
    // Only the holder of the single-instance lock gets here, so a socket file left behind is
    // stale and may go.
    ::unlink(path.c_str());
    listenFd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd.IsValid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    mode_t old = ::umask(0177);
    int bound = ::bind(listenFd.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::listen(listenFd.Get(), 8) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        listenFd.Reset();
        return false;
    }
    return true;
}

ControlServer::~ControlServer() {
    if (listenFd.IsValid()) {
        ::unlink(path.c_str());
    }
}

void ControlServer::ServeOne(
    const std::function<std::string(const std::string &, uint32_t)> &handler) {
    platform::UniqueFd peer(::accept4(listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.IsValid()) {
        return;
    }
    // The socket file is private already; the peer check keeps it so if the directory's
    // permissions were loosened by hand.
    uid_t peerUid = 0;
    if (!PeerUid(peer.Get(), &peerUid) || !TrustedUid(peerUid)) {
        WriteAll(peer.Get(), "error: permission denied\n");
        return;
    }
    std::string request = ReadLine(peer.Get(), kRequestTimeoutMs);
    WriteAll(peer.Get(), handler(request, peerUid));
}

bool SendControlRequest(const std::string &request, std::string *reply, bool *refused) {
    bool refusedHere = false;
    bool *said = refused != nullptr ? refused : &refusedHere;
    *said = false;
    sockaddr_un address{};
    std::string path = SocketPath();
    if (!FillAddress(path, &address)) {
        *reply = "socket path too long: " + path;
        return false;
    }
    if (std::string problem = ControlDirectoryProblem(); !problem.empty()) {
        // Not even a connection: a socket planted there would learn the request.
        *reply = problem;
        *said = true;
        return false;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsValid() ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *reply = "no running tovrek-host answers at " + path;
        return false;
    }
    uid_t serverUid = 0;
    if (!PeerUid(fd.Get(), &serverUid) || !TrustedUid(serverUid)) {
        *reply = "refusing the control socket " + path + ": it is served by user " +
                 std::to_string(serverUid) + ", not by you or root";
        *said = true;
        return false;
    }
    WriteAll(fd.Get(), request + "\n");
    ::shutdown(fd.Get(), SHUT_WR);
    reply->clear();
    char buffer[4096];
    for (;;) {
        pollfd pfd{fd.Get(), POLLIN, 0};
        if (::poll(&pfd, 1, kRequestTimeoutMs) <= 0) {
            break;
        }
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        reply->append(buffer, static_cast<size_t>(n));
        if (reply->size() > kMaxReplyBytes) {
            *reply = "the running tovrek-host's reply is longer than " +
                     std::to_string(kMaxReplyBytes) + " bytes";
            return false;
        }
    }
    return true;
}

}  // namespace tovrek::host
