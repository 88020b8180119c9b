// The web server's transport: listening, admitting and bounding connections, TLS, reading a
// request within its limits and writing the response. Everything a client can make the host
// hold before a handler runs is bounded here: the request line, the header count and size, the
// body (chunked too), the time of the handshake, head and body, the connections of one address
// and of all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/tovrek-host/web/http_message.h"
#include "platform/base/mutex.h"
#include "platform/base/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tovrek::host::web {

struct HttpLimits {
    int threads = 16;                // requests handled at once
    int connections = 32;            // admitted at once; beyond, the oldest waiting one is closed
    int connectionsPerAddress = 16;  // the same for one client address
    int idleSeconds = 5;             // waiting for the first byte of a request
    int requestSeconds = 10;         // TLS handshake, head and body of one request
    int writeSeconds = 5;            // each write; each frame of a live stream
    int keepAliveRequests = 50;      // requests on one connection
    size_t requestLineBytes = 8192;  // 414 beyond
    size_t headBytes = 16 * 1024;    // request line and headers; 431 beyond
    size_t headerCount = 64;         // 431 beyond
    size_t bodyBytes = 16 * 1024;    // 413 beyond, chunked bodies included
    int streamSendBufferBytes = 32 * 1024;  // the kernel's send buffer of an endless stream
};

// Reads one request from its bytes as they come, within the limits: the request line, the
// head, the framing and the body. One reader per request.
class RequestReader {
public:
    static constexpr int kNeedMore = -1;
    static constexpr int kDone = 0;

    explicit RequestReader(const HttpLimits &limits);
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // Takes what belongs to this request from the front of pending (a pipelined next request
    // stays): kNeedMore, kDone, or the HTTP status that refuses the request.
    int Take(std::string &pending);
    // After kDone: the request, or the status that refuses it (0 when there is none).
    int Finish(Request *request);

private:
    struct Parser;
    const HttpLimits &limits;
    std::unique_ptr<Parser> parser;
    bool headChecked = false;
    bool framingChecked = false;
};

// Runs on a request thread with a complete request; may change it (the route's groups).
using RequestHandler = std::function<void(Request &request, Response &response)>;

// Created and started on the host's thread; the handler runs on the request threads; Stop
// (or the destructor) on the host's thread again.
class HttpTransport {
public:
    // tls, when given, belongs to the caller and outlives the transport. Every response gets
    // defaultHeaders.
    HttpTransport(HttpLimits limits, SSL_CTX *tls, RequestHandler handler,
                  std::vector<std::pair<std::string, std::string>> defaultHeaders);
    ~HttpTransport();
    HttpTransport(const HttpTransport &) = delete;
    HttpTransport &operator=(const HttpTransport &) = delete;

    // One try at binding and listening; false with *error set to errno's value.
    bool Bind(const std::string &address, int port, int *error);
    // Serves on the bound socket until Stop.
    void Start();
    void Stop();
    int Port() const { return boundPort; }

private:
    enum class State { Queued, Reading, Serving };
    struct Connection {
        platform::UniqueFd fd;
        std::string address;
        State state = State::Queued;
        bool counted = true;
        std::chrono::steady_clock::time_point since;  // when it began to wait
    };
    class Stream;

    void AcceptLoop();
    void Admit(platform::UniqueFd fd, const std::string &address);
    bool EvictOldestWaiting(const std::string *address, bool readingOnly) REQUIRES(connectionsLock);
    void Uncount(Connection &connection) REQUIRES(connectionsLock);
    void Work();
    void Serve(const std::shared_ptr<Connection> &connection);
    bool MoveTo(Connection &connection, State from, State to);
    // 0 with *request, an HTTP status to refuse with, or -1 when the connection ended.
    int ReadRequest(Stream &stream, std::string &pending, Request *request);
    bool WriteResponse(Stream &stream, const Request &request, Response &response, bool keepAlive);
    void Refuse(Stream &stream, int status);

    const HttpLimits limits;
    SSL_CTX *const tls;
    const RequestHandler handler;
    const std::vector<std::pair<std::string, std::string>> defaultHeaders;
    platform::UniqueFd listenFd;
    platform::UniqueFd wakeFd;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> workers;

    platform::Mutex connectionsLock;  // guards connections, perAddress, queue
    platform::ConditionVariable queued;
    std::list<std::shared_ptr<Connection>> connections GUARDED_BY(connectionsLock);
    std::map<std::string, int> perAddress GUARDED_BY(connectionsLock);
    std::list<std::shared_ptr<Connection>> queue GUARDED_BY(connectionsLock);
    int counted GUARDED_BY(connectionsLock) = 0;
};

// Who listens on TCP port `port` (from /proc/net/tcp and tcp6): "user NAME (uid N)", or ""
// when nobody visible does.
std::string PortHolder(int port);

}  // namespace tovrek::host::web
