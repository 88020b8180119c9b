// Publishing, finding and connecting window endpoints in the session's endpoint directory.
#include "platform/windowing/endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/state_dirs.h"

namespace tovrek::platform::windowing {
namespace {

constexpr int kListenBacklog = 64;
constexpr char kTitleSuffix[] = ".title";
constexpr char kSocketSuffix[] = ".sock";
constexpr char kPendingSuffix[] = ".new";

uint64_t TitleHash(const std::string &title) {
    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (unsigned char c : title) {
        hash ^= c;
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

std::string HashPrefix(const std::string &title) {
    char text[32];
    std::snprintf(text, sizeof text, "w-%016llx-",
                  static_cast<unsigned long long>(TitleHash(title)));
    return text;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The directory is shared by every user of the session, like /tmp: anybody may add an
// endpoint, only its owner may remove it.
bool EnsureEndpointDir(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (!MakeDirectories(dir, 01777)) {
        return false;
    }
    ::chmod(dir.c_str(), 01777);
    return true;
}

// A socket address for a path that may be longer than sun_path allows: such a path is reached
// through an open descriptor of its directory.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
    UniqueFd dirHold;
};

bool MakeAddress(const std::string &path, SocketAddress *out) {
    out->addr.sun_family = AF_UNIX;
    std::string usable = path;
    if (usable.size() >= sizeof out->addr.sun_path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return false;
        }
        out->dirHold.Reset(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!out->dirHold.IsValid()) {
            return false;
        }
        usable = "/proc/self/fd/" + std::to_string(out->dirHold.Get()) + path.substr(slash);
        if (usable.size() >= sizeof out->addr.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(out->addr.sun_path, usable.c_str(), usable.size() + 1);
    out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + usable.size() + 1);
    return true;
}

std::string ReadWhole(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteWhole(int fd, const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// A file whose owner still lives holds the owner's shared lock; taking the exclusive lock
// succeeds only on a leftover of a process that died.
bool OwnerGone(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Opens a title file for reading. The directory is writable by every user: a link is not
// followed and anything but a regular file (a FIFO would block the open) is refused.
UniqueFd OpenTitleFile(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.IsValid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.Reset();
    }
    return fd;
}

std::string SocketPathOf(const std::string &titlePath) {
    return titlePath.substr(0, titlePath.size() - (sizeof kTitleSuffix - 1)) + kSocketSuffix;
}

uint32_t ProcessNonce() {
    static const uint32_t nonce = [] {
        uint32_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != sizeof value) {
            value = static_cast<uint32_t>(::getpid()) * 2654435761u;
        }
        return value;
    }();
    return nonce;
}

}  // namespace

std::unique_ptr<PublishedEndpoint> PublishedEndpoint::Publish(const std::string &title,
                                                              uint64_t serial, DWORD *error) {
    std::string dir = WindowEndpointDir();
    if (!EnsureEndpointDir(dir)) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    char unique[64];
    std::snprintf(unique, sizeof unique, "%d-%llu-%08x", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(serial), ProcessNonce());
    std::string base = dir + "/" + HashPrefix(title) + unique;

    std::unique_ptr<PublishedEndpoint> endpoint(new PublishedEndpoint);
    endpoint->socketPath = base + kSocketSuffix;
    endpoint->listenFd.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    SocketAddress address;
    if (!endpoint->listenFd.IsValid() || !MakeAddress(endpoint->socketPath, &address) ||
        ::bind(endpoint->listenFd.Get(), reinterpret_cast<sockaddr *>(&address.addr),
               address.length) != 0) {
        *error = ErrorFromErrno(errno);
        endpoint->socketPath.clear();  // nothing of ours to unlink
        return nullptr;
    }
    // Only the owner (and root) may send to the window; the mode is set before anyone can
    // connect, since connecting needs listen().
    if (::chmod(endpoint->socketPath.c_str(), 0600) != 0 ||
        ::listen(endpoint->listenFd.Get(), kListenBacklog) != 0) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    // The title file appears under its final name only when it is complete and locked, so a
    // finder never sees a half-written title or an unlocked live window.
    std::string pending = base + kPendingSuffix;
    endpoint->titleFd.Reset(::open(pending.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
    if (!endpoint->titleFd.IsValid()) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    bool published = ::fchmod(endpoint->titleFd.Get(), 0644) == 0 &&
                     ::flock(endpoint->titleFd.Get(), LOCK_SH) == 0 &&
                     WriteWhole(endpoint->titleFd.Get(), title) &&
                     ::rename(pending.c_str(), (base + kTitleSuffix).c_str()) == 0;
    if (!published) {
        *error = ErrorFromErrno(errno);
        ::unlink(pending.c_str());
        return nullptr;
    }
    endpoint->titlePath = base + kTitleSuffix;
    return endpoint;
}

PublishedEndpoint::~PublishedEndpoint() {
    // The title goes first so that no finder picks up a window that is going away.
    if (!titlePath.empty()) {
        ::unlink(titlePath.c_str());
    }
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
}

std::vector<FoundEndpoint> FindEndpoints(const std::string &title) {
    std::vector<FoundEndpoint> found;
    std::string dir = WindowEndpointDir();
    DIR *listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return found;
    }
    const std::string prefix = HashPrefix(title);
    std::vector<std::string> candidates;
    while (dirent *entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            (EndsWith(name, kTitleSuffix) || EndsWith(name, kPendingSuffix))) {
            candidates.push_back(name);
        }
    }
    ::closedir(listing);

    const pid_t self = ::getpid();
    for (const std::string &name : candidates) {
        std::string path = dir + "/" + name;
        UniqueFd fd = OpenTitleFile(path);
        if (!fd.IsValid()) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
        if (!EndsWith(name, kTitleSuffix)) {
            // A title still being written is not locked yet; only its writer's death makes it
            // a leftover.
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
                ::unlink(path.c_str());
            }
            continue;
        }
        if (OwnerGone(fd.Get())) {
            ::unlink(path.c_str());
            ::unlink(SocketPathOf(path).c_str());
            continue;
        }
        if (ReadWhole(fd.Get()) != title) {
            continue;
        }
        if (pid == self) {
            continue;  // this process's windows are known without the directory
        }
        found.push_back({SocketPathOf(path), path, pid});
    }
    return found;
}

bool EndpointAlive(const std::string &titlePath) {
    UniqueFd fd = OpenTitleFile(titlePath);
    return fd.IsValid() && !OwnerGone(fd.Get());
}

UniqueFd ConnectEndpoint(const std::string &socketPath, bool wait) {
    // A Unix socket connects at once or, non-blocking, fails with EAGAIN; it never answers
    // EINPROGRESS.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    SocketAddress address;
    if (!fd.IsValid() || !MakeAddress(socketPath, &address)) {
        return UniqueFd();
    }
    int result;
    do {
        result = ::connect(fd.Get(), reinterpret_cast<sockaddr *>(&address.addr), address.length);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? std::move(fd) : UniqueFd();
}

}  // namespace tovrek::platform::windowing
