// Local servers: a client reaches the server program of a class (starting it when none runs)
// through a Unix socket in a directory private to the user; the server program serves the
// class objects it registered.
#include "platform/com/local_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/state_dirs.h"
#include "platform/base/subprocess.h"
#include "platform/com/camera_slave.h"
#include "platform/com/com_internal.h"
#include "platform/com/local_server_wire.h"
#include "platform/com/single_interface_object.h"

namespace tovrek::platform {
namespace {

using com_local::Clock;
using com_local::MessageKind;
using com_local::MessageReader;
using com_local::MessageWriter;
using com_local::TransferResult;

// How long a client waits for a server program it started to accept connections.
constexpr std::chrono::milliseconds kServerStartTimeout{10000};
// How long a server waits for a new connection to say what it wants.
constexpr std::chrono::milliseconds kOpenTimeout{10000};
constexpr DWORD kDefaultCallTimeoutMilliseconds = 120000;

// The directory of the sockets and lock files: "<platform dir>/com", created 0700. Sockets in
// it are reachable by whoever can enter it, so a directory of someone else, a link, or one
// that others may enter is refused rather than used.
HRESULT PrivateSocketDirectory(std::string *path) {
    *path = DurableStateDir() + "/com";
    if (!MakeDirectories(*path, 0700)) {
        return E_ACCESSDENIED;
    }
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return E_ACCESSDENIED;
    }
    return S_OK;
}

bool FillAddress(const std::string &path, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string SocketPath(const std::string &directory, REFCLSID clsid) {
    return directory + "/" + GuidToString(clsid);
}

std::string LockPath(const std::string &directory, REFCLSID clsid) {
    return directory + "/" + GuidToString(clsid) + ".lock";
}

// ---- Client side.

// S_OK with a connection to the class's running server; S_FALSE when none listens.
HRESULT ConnectToServer(const std::string &socketPath, UniqueFd *connection) {
    sockaddr_un address{};
    if (!FillAddress(socketPath, &address)) {
        return E_INVALIDARG;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsValid()) {
        return E_OUTOFMEMORY;
    }
    // A blocking connect on a Unix socket never waits for the server to accept; it fails at
    // once with EAGAIN when the backlog is full, which counts as "not answering yet".
    int result;
    do {
        result = ::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return S_FALSE;
    }
    if (!com_local::PeerIsSameUser(fd.Get())) {
        return E_ACCESSDENIED;
    }
    int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return E_UNEXPECTED;
    }
    *connection = std::move(fd);
    return S_OK;
}

// Asks the server for what the connection is to carry. Closed means the server went away
// before answering (it may have been ending for idleness): the caller tries again.
com_local::TransferResult OpenOnServer(int fd, REFCLSID clsid, REFIID iid, HRESULT *answer) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(LocalServerCallTimeoutMilliseconds());
    com_local::MessageWriter request(com_local::MessageKind::Open);
    request.Guid(clsid);
    request.Guid(iid);
    com_local::TransferResult result = com_local::SendMessage(fd, request, deadline);
    std::vector<uint8_t> reply;
    if (result == com_local::TransferResult::Done) {
        result = com_local::ReceiveMessage(fd, &reply, deadline);
    }
    if (result != com_local::TransferResult::Done) {
        return result;
    }
    com_local::MessageReader reader(reply);
    int32_t hr = 0;
    if (!reader.Kind(com_local::MessageKind::OpenReply) || !reader.I32(&hr) || !reader.AtEnd()) {
        return com_local::TransferResult::Invalid;
    }
    *answer = hr;
    return com_local::TransferResult::Done;
}

// Whether the process behind pidfd has ended.
bool HasEnded(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Whether some process holds the class's lock file, that is, a server of the class runs or is
// starting. Tested without taking the lock, which would make a starting server give up.
bool ServerHoldsLock(const std::string &lockPath) {
    UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.IsValid()) {
        return false;
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd.Get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A connection to the server of clsid that carries iid, starting the server when none runs.
HRESULT OpenServerConnection(REFCLSID clsid, REFIID iid, UniqueFd *connection) {
    const std::string program =
        com_internal::ReadClassesRootDefault("CLSID\\" + GuidToString(clsid) + "\\LocalServer32");
    if (program.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    std::string directory;
    HRESULT hr = PrivateSocketDirectory(&directory);
    if (FAILED(hr)) {
        return hr;
    }
    const std::string socketPath = SocketPath(directory, clsid);
    const std::string lockPath = LockPath(directory, clsid);
    const Clock::time_point deadline = Clock::now() + kServerStartTimeout;
    bool started = false;
    // Tells when the program we started has ended. Without pidfds (kernels before 5.3) only
    // the deadline ends the wait.
    UniqueFd startedServer;
    bool startedServerEnded = false;
    for (;;) {
        UniqueFd fd;
        hr = ConnectToServer(socketPath, &fd);
        if (FAILED(hr)) {
            return hr;
        }
        if (hr == S_OK) {
            HRESULT answer = E_UNEXPECTED;
            com_local::TransferResult result = OpenOnServer(fd.Get(), clsid, iid, &answer);
            if (result == com_local::TransferResult::Done) {
                if (SUCCEEDED(answer)) {
                    *connection = std::move(fd);
                }
                return answer;
            }
            if (result == com_local::TransferResult::TimedOut) {
                return RPC_E_TIMEOUT;
            }
            if (result == com_local::TransferResult::Invalid) {
                return RPC_E_INVALID_DATA;
            }
        } else if (!started) {
            // Only a full path is run: a relative one would depend on the caller's directory.
            if (program[0] != '/') {
                return CO_E_SERVER_EXEC_FAILURE;
            }
            // Detached: the module that started it may be unloaded long before the server ends.
            const DetachedStart server =
                StartDetached({program, "-Embedding"}, kServerStartTimeout);
            if (server.error != 0 || server.pid <= 0) {
                return CO_E_SERVER_EXEC_FAILURE;
            }
            startedServer.Reset(static_cast<int>(::syscall(SYS_pidfd_open, server.pid, 0)));
            startedServerEnded = !startedServer.IsValid() && errno == ESRCH;
            started = true;
        } else if ((startedServerEnded ||
                    (startedServer.IsValid() && HasEnded(startedServer.Get()))) &&
                   !ServerHoldsLock(lockPath)) {
            // Ours ended and no other server holds the lock (a program that lost the race to
            // start ends quietly while the winner holds it): nothing is going to answer.
            return CO_E_SERVER_EXEC_FAILURE;
        }
        if (Clock::now() >= deadline) {
            return CO_E_SERVER_EXEC_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The class object of a local server as its clients see it: each CreateInstance opens a
// connection of its own for the new object. The factory's own connection keeps the server
// running while the factory lives, as a locked server stays.
class LocalServerClassFactory final : public SingleInterfaceObject<IClassFactory> {
public:
    LocalServerClassFactory(REFCLSID classId, UniqueFd factoryConnection)
        : SingleInterfaceObject(IID_IClassFactory),
          clsid(classId),
          connection(std::move(factoryConnection)) {}

    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        return com_internal::CreateLocalServerInstance(clsid, outer, riid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    CLSID clsid;
    UniqueFd connection;
};

// ---- Server side.

// The connections a server is serving. Owned by ServeLocalServerClasses; connection threads
// update the count and the time of the last change under connectionsLock.
struct ConnectionTable {
    Mutex connectionsLock;
    int active GUARDED_BY(connectionsLock) = 0;
    Clock::time_point lastChange GUARDED_BY(connectionsLock) = Clock::now();
};

struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// Serves one connection: its Open, then the calls of its object until the client closes it
// (or sends something that is not a call). The object is released when the connection ends.
void ServeConnection(UniqueFd connection, CLSID clsid) {
    std::vector<uint8_t> message;
    if (com_local::ReceiveMessage(connection.Get(), &message, Clock::now() + kOpenTimeout) !=
        com_local::TransferResult::Done) {
        return;
    }
    com_local::MessageReader open(message);
    GUID requestedClass{};
    IID iid{};
    if (!open.Kind(com_local::MessageKind::Open) || !open.Guid(&requestedClass) ||
        !open.Guid(&iid) || !open.AtEnd()) {
        return;
    }
    // A client that does not read its answers must not hold the thread for ever.
    const auto replyBound = std::chrono::milliseconds(LocalServerCallTimeoutMilliseconds());
    auto reply = [&](HRESULT hr) {
        com_local::MessageWriter answer(com_local::MessageKind::OpenReply);
        answer.I32(hr);
        return com_local::SendMessage(connection.Get(), answer, Clock::now() + replyBound) ==
               com_local::TransferResult::Done;
    };
    ComPtr<IUnknown> classObject;
    classObject = ComPtr<IUnknown>::Attach(com_internal::LocalServerClassObject(clsid));
    if (!(requestedClass == clsid) || !classObject) {
        reply(REGDB_E_CLASSNOTREG);
        return;
    }
    if (iid == IID_IClassFactory) {
        if (!reply(S_OK)) {
            return;
        }
        // Held open while the client's factory lives; nothing else is expected on it.
        com_local::ReceiveMessage(connection.Get(), &message, com_local::kNoDeadline);
        return;
    }
    if (!com_local::IsProxiedObjectInterface(iid)) {
        reply(E_NOINTERFACE);
        return;
    }
    ComPtr<IClassFactory> factory;
    HRESULT hr = classObject->QueryInterface(IID_IClassFactory, factory.PutVoid());
    ComPtr<IUnknown> object;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(nullptr, IID_ICameraSlave, object.PutVoid());
    }
    factory.Reset();
    classObject.Reset();
    if (!reply(hr) || FAILED(hr)) {
        return;
    }
    for (;;) {
        // Unbounded: a client may keep its object for as long as it likes between calls.
        if (com_local::ReceiveMessage(connection.Get(), &message, com_local::kNoDeadline) !=
            com_local::TransferResult::Done) {
            return;
        }
        com_local::MessageReader reader(message);
        com_local::CallArguments call;
        if (!reader.Kind(com_local::MessageKind::Call) || !com_local::ReadCall(&reader, &call)) {
            return;
        }
        LONG flag = 0;
        HRESULT result = com_local::InvokeCameraSlave(object.Get(), call, &flag);
        com_local::MessageWriter answer(com_local::MessageKind::CallReply);
        answer.I32(result);
        answer.I32(flag);
        if (com_local::SendMessage(connection.Get(), answer, Clock::now() + replyBound) !=
            com_local::TransferResult::Done) {
            return;
        }
    }
}

struct Listener {
    CLSID clsid;
    std::string socketPath;
    UniqueFd lock;
    UniqueFd socket;
};

// Takes the class's lock and listens on its socket; false when another server holds the lock.
bool Listen(const std::string &directory, REFCLSID clsid, Listener *listener) {
    listener->clsid = clsid;
    listener->lock.Reset(::open(LockPath(directory, clsid).c_str(),
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!listener->lock.IsValid()) {
        return false;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(listener->lock.Get(), F_OFD_SETLK, &whole) != 0) {
        return false;
    }
    listener->socketPath = SocketPath(directory, clsid);
    sockaddr_un address{};
    if (!FillAddress(listener->socketPath, &address)) {
        return false;
    }
    // A socket left by a server that died; the lock says none serves it now.
    ::unlink(listener->socketPath.c_str());
    listener->socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return listener->socket.IsValid() &&
           ::bind(listener->socket.Get(), reinterpret_cast<const sockaddr *>(&address),
                  sizeof address) == 0 &&
           ::listen(listener->socket.Get(), 64) == 0;
}

void Accept(const Listener &listener, ConnectionTable *table,
            std::vector<ConnectionThread> *threads) {
    for (;;) {
        UniqueFd connection(
            ::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection.IsValid()) {
            return;
        }
        if (!com_local::PeerIsSameUser(connection.Get())) {
            continue;
        }
        {
            MutexLocker lock(table->connectionsLock);
            ++table->active;
            table->lastChange = Clock::now();
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads->push_back(ConnectionThread{std::thread([table, finished, clsid = listener.clsid,
                                                         fd = std::move(connection)]() mutable {
                                                ServeConnection(std::move(fd), clsid);
                                                MutexLocker lock(table->connectionsLock);
                                                --table->active;
                                                table->lastChange = Clock::now();
                                                finished->store(true);
                                            }),
                                            finished});
    }
}

}  // namespace

DWORD LocalServerCallTimeoutMilliseconds() {
    const char *text = std::getenv("TOVREK_COM_CALL_TIMEOUT_MS");
    if (text != nullptr) {
        char *end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 0xFFFFFFFFUL && text[0] != '-') {
            return static_cast<DWORD>(value);
        }
    }
    return kDefaultCallTimeoutMilliseconds;
}

HRESULT ServeLocalServerClasses(DWORD idleMilliseconds) {
    if (!com_internal::ThreadMayUseCom()) {
        return CO_E_NOTINITIALIZED;
    }
    std::string directory;
    HRESULT hr = PrivateSocketDirectory(&directory);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<Listener> listeners;
    for (const CLSID &clsid : com_internal::LocalServerClassIds()) {
        Listener listener;
        if (Listen(directory, clsid, &listener)) {
            listeners.push_back(std::move(listener));
        }
    }
    if (listeners.empty()) {
        return S_FALSE;
    }
    ConnectionTable table;
    std::vector<ConnectionThread> threads;
    const auto idle = std::chrono::milliseconds(idleMilliseconds);
    for (;;) {
        Clock::time_point idleSince;
        bool anyConnected;
        {
            MutexLocker lock(table.connectionsLock);
            anyConnected = table.active > 0;
            idleSince = table.lastChange;
        }
        // The end of a connection is seen within this step, so it is the idle time's grain.
        auto wait = std::chrono::milliseconds(100);
        if (!anyConnected) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleSince + idle -
                                                                              Clock::now());
            if (left.count() <= 0) {
                break;
            }
            wait = std::min(wait, left);
        }
        std::vector<pollfd> entries;
        for (const Listener &listener : listeners) {
            entries.push_back(pollfd{listener.socket.Get(), POLLIN, 0});
        }
        int ready = ::poll(entries.data(), entries.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            hr = E_UNEXPECTED;
            break;
        }
        for (size_t i = 0; ready > 0 && i < entries.size(); ++i) {
            if ((entries[i].revents & POLLIN) != 0) {
                Accept(listeners[i], &table, &threads);
            }
        }
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The name goes first, so that a client that comes now starts a new server instead of
    // waiting in a backlog nobody reads; the lock goes last.
    for (Listener &listener : listeners) {
        ::unlink(listener.socketPath.c_str());
        listener.socket.Reset();
    }
    for (ConnectionThread &entry : threads) {
        entry.thread.join();
    }
    listeners.clear();
    return hr;
}

}  // namespace tovrek::platform

namespace tovrek::platform::com_internal {

HRESULT CreateLocalServerInstance(REFCLSID clsid, IUnknown *outer, REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (!com_local::IsProxiedObjectInterface(riid)) {
        // Only the interfaces with a proxy can cross; the registration is still checked first
        // so that an unknown class reads as one.
        return ReadClassesRootDefault("CLSID\\" + GuidToString(clsid) + "\\LocalServer32").empty()
                   ? REGDB_E_CLASSNOTREG
                   : E_NOINTERFACE;
    }
    UniqueFd connection;
    HRESULT hr = OpenServerConnection(clsid, IID_ICameraSlave, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    return com_local::CreateCameraSlaveProxy(std::move(connection), riid, object);
}

HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID riid, void **object) {
    if (!(riid == IID_IUnknown || riid == IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    UniqueFd connection;
    HRESULT hr = OpenServerConnection(clsid, IID_IClassFactory, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    auto *factory = new LocalServerClassFactory(clsid, std::move(connection));
    hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

}  // namespace tovrek::platform::com_internal
