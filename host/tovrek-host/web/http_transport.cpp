// The web server's transport on plain sockets and OpenSSL, with Boost.Beast's request parser:
// its header and body limits hold for every framing (chunked bodies included), and it refuses
// what a request smuggler would send. What Beast leaves to the caller (the request line's
// length, the header count, folded lines, a NUL, both framings, the deadlines and the
// connection limits) is checked here before any handler runs.
#include "host/tovrek-host/web/http_transport.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tovrek::host::web {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

std::string AddressText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
    }
    return text;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd one{fd, events, 0};
        const int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The request head's own rules: 0 when the head in `pending` is complete and sound, -1 while
// it is incomplete and within its bounds, or the status that refuses it.
int CheckHead(const std::string &pending, const HttpLimits &limits) {
    const size_t lineEnd = pending.find("\r\n");
    if ((lineEnd == std::string::npos && pending.size() > limits.requestLineBytes) ||
        (lineEnd != std::string::npos && lineEnd > limits.requestLineBytes)) {
        return 414;
    }
    const size_t end = pending.find("\r\n\r\n");
    const size_t headSize = end == std::string::npos ? pending.size() : end + 4;
    if (headSize > limits.headBytes) {
        return 431;
    }
    size_t lines = 0;
    for (size_t i = 0; i < headSize; ++i) {
        const char c = pending[i];
        if (c == '\0' || (c == '\n' && (i == 0 || pending[i - 1] != '\r'))) {
            return 400;
        }
        if (c == '\n') {
            ++lines;
            // A line that starts with a blank continues the previous one (obsolete folding):
            // read one way here and another way by a proxy in front, so it is refused.
            if (i + 1 < headSize && (pending[i + 1] == ' ' || pending[i + 1] == '\t')) {
                return 400;
            }
        }
    }
    // The request line and the empty line are not headers.
    if (lines > limits.headerCount + 2) {
        return 431;
    }
    return end == std::string::npos ? -1 : 0;
}

// One framing per request: refuses both framings, two lengths, and a coding other than chunked.
int CheckFraming(const http::request<http::string_body> &message) {
    size_t lengths = 0;
    size_t codings = 0;
    for (const auto &field : message) {
        lengths += field.name() == http::field::content_length;
        codings += field.name() == http::field::transfer_encoding;
    }
    if (lengths > 1 || (lengths > 0 && codings > 0) || codings > 1) {
        return 400;
    }
    // A body must say where it ends: one read until the connection closes has no bound.
    if (lengths == 0 && codings == 0 &&
        (message.method() == http::verb::post || message.method() == http::verb::put ||
         message.method() == http::verb::patch)) {
        return 411;
    }
    if (codings == 1) {
        const auto coding = message[http::field::transfer_encoding];
        if (!boost::beast::iequals(coding, "chunked")) {
            return 501;
        }
    }
    return 0;
}

int ParseErrorStatus(const boost::system::error_code &error) {
    if (error == http::error::header_limit) {
        return 431;
    }
    if (error == http::error::body_limit || error == http::error::buffer_overflow) {
        return 413;
    }
    return 400;
}

}  // namespace

// One connection's bytes, in the clear or through TLS, every call bounded by a deadline. The
// socket is non-blocking; waits are polls.
class HttpTransport::Stream {
public:
    Stream(int socket, SSL_CTX *context) : fd(socket) {
        if (context != nullptr) {
            ssl = SSL_new(context);
            if (ssl != nullptr && SSL_set_fd(ssl, fd) != 1) {
                SSL_free(ssl);
                ssl = nullptr;
            }
            failed = ssl == nullptr;
        }
    }
    ~Stream() {
        if (ssl != nullptr) {
            if (!failed) {
                SSL_shutdown(ssl);  // one try, no wait for the peer's answer
            }
            SSL_free(ssl);
        }
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    bool Handshake(Clock::time_point deadline) {
        if (ssl == nullptr) {
            return !failed;
        }
        for (;;) {
            ERR_clear_error();
            const int result = SSL_accept(ssl);
            if (result == 1) {
                return true;
            }
            if (!WaitSsl(result, deadline)) {
                failed = true;
                return false;
            }
        }
    }

    // Bytes read, 0 at the end of the stream, -1 on an error or at the deadline.
    ssize_t Read(char *buffer, size_t size, Clock::time_point deadline) {
        for (;;) {
            if (ssl != nullptr) {
                ERR_clear_error();
                const int n = SSL_read(ssl, buffer, static_cast<int>(size));
                if (n > 0) {
                    return n;
                }
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
                    return 0;
                }
                if (!WaitSsl(n, deadline)) {
                    failed = true;
                    return -1;
                }
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, size, 0);
            if (n >= 0) {
                return n;
            }
            if ((errno != EAGAIN && errno != EINTR) ||
                (errno == EAGAIN && !WaitFor(fd, POLLIN, deadline))) {
                return -1;
            }
        }
    }

    // Keeps what the kernel holds of an endless body small, so that a client that stops
    // reading is found out by the write time rather than after megabytes of buffer.
    void SetSendBuffer(int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

    // True when the peer's receive buffer is full: its program takes nothing.
    bool PeerWindowClosed() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd &&
               info.tcpi_snd_wnd == 0;
    }

    // After a refusal: no more is sent, and what the client still sends is read and dropped
    // for a moment, so that the refusal reaches it rather than being lost to a reset.
    void Linger(Clock::time_point deadline, size_t bytes) {
        if (ssl == nullptr) {
            ::shutdown(fd, SHUT_WR);
        }
        char buffer[16 * 1024];
        while (bytes > 0) {
            const ssize_t n = Read(buffer, std::min(bytes, sizeof buffer), deadline);
            if (n <= 0) {
                return;
            }
            bytes -= std::min(bytes, static_cast<size_t>(n));
        }
    }

    // True when there is a byte to read before the deadline (or the connection ended, which
    // the next Read finds).
    bool WaitReadable(Clock::time_point deadline) {
        return (ssl != nullptr && SSL_pending(ssl) > 0) || WaitFor(fd, POLLIN, deadline);
    }

    bool WriteAll(const char *data, size_t size, Clock::time_point deadline) {
        while (size > 0) {
            if (ssl != nullptr) {
                ERR_clear_error();
                const int n =
                    SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
                if (n > 0) {
                    data += n;
                    size -= static_cast<size_t>(n);
                } else if (!WaitSsl(n, deadline)) {
                    failed = true;
                    return false;
                }
                continue;
            }
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
            } else if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                       (n < 0 && errno == EAGAIN && !WaitFor(fd, POLLOUT, deadline))) {
                return false;
            }
        }
        return true;
    }

private:
    bool WaitSsl(int result, Clock::time_point deadline) {
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ:
                return WaitFor(fd, POLLIN, deadline);
            case SSL_ERROR_WANT_WRITE:
                return WaitFor(fd, POLLOUT, deadline);
            default:
                return false;
        }
    }

    const int fd;
    SSL *ssl = nullptr;
    bool failed = false;
};

// The sink of a streamed body: each write gets the whole write time, so a frame of a live
// view that is not taken within it ends the stream.
class TimedSink : public DataSink {
public:
    TimedSink(std::function<bool(const char *, size_t, Clock::time_point)> writer, int seconds)
        : write(std::move(writer)), writeSeconds(seconds) {}
    bool Write(const char *data, size_t size) override {
        if (!write(data, size, Clock::now() + std::chrono::seconds(writeSeconds))) {
            return false;
        }
        written += size;
        return true;
    }
    uint64_t written = 0;

private:
    std::function<bool(const char *, size_t, Clock::time_point)> write;
    const int writeSeconds;
};

HttpTransport::HttpTransport(HttpLimits bounds, SSL_CTX *context, RequestHandler serve,
                             std::vector<std::pair<std::string, std::string>> headers)
    : limits(bounds),
      tls(context),
      handler(std::move(serve)),
      defaultHeaders(std::move(headers)),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpTransport::~HttpTransport() {
    Stop();
}

bool HttpTransport::Bind(const std::string &address, int port, int *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        *error = EADDRNOTAVAIL;
        return false;
    }
    platform::UniqueFd socket(
        ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int yes = 1;
    const bool bound =
        socket.IsValid() &&
        ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
        ::bind(socket.Get(), found->ai_addr, found->ai_addrlen) == 0 &&
        ::listen(socket.Get(), 16) == 0;
    *error = bound ? 0 : errno;
    ::freeaddrinfo(found);
    if (!bound || !wakeFd.IsValid()) {
        *error = *error == 0 ? EMFILE : *error;
        return false;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr *>(&local), &length);
    boundPort =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    listenFd = std::move(socket);
    return true;
}

void HttpTransport::Start() {
    for (int i = 0; i < limits.threads; ++i) {
        workers.emplace_back([this] { Work(); });
    }
    acceptor = std::thread([this] { AcceptLoop(); });
}

void HttpTransport::Stop() {
    if (stopping.exchange(true)) {
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd.Get(), &one, sizeof one);
    if (acceptor.joinable()) {
        acceptor.join();
    }
    {
        // Every read and write ends at once; the handlers end by their own bounds.
        platform::MutexLocker guard(connectionsLock);
        for (const auto &connection : connections) {
            ::shutdown(connection->fd.Get(), SHUT_RDWR);
        }
    }
    queued.notify_all();
    for (std::thread &worker : workers) {
        worker.join();
    }
    workers.clear();
    listenFd.Reset();
}

void HttpTransport::AcceptLoop() {
    while (!stopping) {
        pollfd fds[2] = {{listenFd.Get(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0 || stopping) {
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd fd(::accept4(listenFd.Get(), reinterpret_cast<sockaddr *>(&peer),
                                        &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.IsValid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: let connections end before trying again.
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        Admit(std::move(fd), AddressText(peer));
    }
}

// Admits a connection within the limits. At a limit, the connection that has waited longest
// for its request (an idle keep-alive, or a client trickling its head) makes room; when every
// admitted connection is being served, the new one is closed. When every request thread is
// taken, the longest waiting reader gives its thread up too: a client that trickles its
// request holds a thread only while nobody else needs it.
void HttpTransport::Admit(platform::UniqueFd fd, const std::string &address) {
    {
        platform::MutexLocker guard(connectionsLock);
        if ((perAddress[address] >= limits.connectionsPerAddress &&
             !EvictOldestWaiting(&address, false)) ||
            (counted >= limits.connections && !EvictOldestWaiting(nullptr, false))) {
            if (perAddress[address] == 0) {
                perAddress.erase(address);
            }
            return;  // fd closes
        }
        int busy = 0;
        for (const auto &connection : connections) {
            busy += connection->state != State::Queued;
        }
        if (busy >= limits.threads) {
            EvictOldestWaiting(nullptr, true);
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = std::move(fd);
        connection->address = address;
        connection->since = Clock::now();
        ++perAddress[address];
        ++counted;
        connections.push_back(connection);
        queue.push_back(std::move(connection));
    }
    queued.notify_one();
}

bool HttpTransport::EvictOldestWaiting(const std::string *address, bool readingOnly) {
    std::shared_ptr<Connection> oldest;
    for (const auto &connection : connections) {
        if (connection->counted && connection->state != State::Serving &&
            (!readingOnly || connection->state == State::Reading) &&
            (address == nullptr || connection->address == *address) &&
            (!oldest || connection->since < oldest->since)) {
            oldest = connection;
        }
    }
    if (!oldest) {
        return false;
    }
    Uncount(*oldest);
    if (oldest->state == State::Queued) {
        queue.remove(oldest);
        connections.remove(oldest);
        return true;  // closes with the last reference
    }
    // Its request thread is reading: it finds the connection shut and lets it go.
    ::shutdown(oldest->fd.Get(), SHUT_RDWR);
    return true;
}

void HttpTransport::Uncount(Connection &connection) {
    if (!connection.counted) {
        return;
    }
    connection.counted = false;
    --counted;
    if (--perAddress[connection.address] <= 0) {
        perAddress.erase(connection.address);
    }
}

bool HttpTransport::MoveTo(Connection &connection, State from, State to) {
    platform::MutexLocker guard(connectionsLock);
    if (!connection.counted || connection.state != from) {
        return false;
    }
    connection.state = to;
    connection.since = Clock::now();
    return true;
}

void HttpTransport::Work() {
    for (;;) {
        std::shared_ptr<Connection> connection;
        {
            platform::MutexLocker guard(connectionsLock);
            // Unbounded: a request thread has nothing to do until a connection comes or the
            // transport stops.
            queued.wait(guard,
                        [&]() REQUIRES(connectionsLock) { return !queue.empty() || stopping; });
            if (stopping) {
                return;
            }
            connection = queue.front();
            queue.pop_front();
            connection->state = State::Reading;
            connection->since = Clock::now();
        }
        Serve(connection);
        platform::MutexLocker guard(connectionsLock);
        Uncount(*connection);
        connections.remove(connection);
    }
}

void HttpTransport::Serve(const std::shared_ptr<Connection> &connection) {
    Stream stream(connection->fd.Get(), tls);
    if (!stream.Handshake(Clock::now() + std::chrono::seconds(limits.requestSeconds))) {
        return;
    }
    std::string pending;
    for (int served = 0; served < limits.keepAliveRequests && !stopping; ++served) {
        if (pending.empty() &&
            !stream.WaitReadable(Clock::now() + std::chrono::seconds(limits.idleSeconds))) {
            return;
        }
        Request request;
        request.remoteAddress = connection->address;
        const int refusal = ReadRequest(stream, pending, &request);
        if (refusal != 0) {
            if (refusal > 0) {
                Refuse(stream, refusal);
            }
            return;
        }
        if (!MoveTo(*connection, State::Reading, State::Serving)) {
            return;
        }
        Response response;
        handler(request, response);
        const bool keepAlive = request.Header("Connection").find("close") == std::string::npos &&
                               served + 1 < limits.keepAliveRequests && !response.Endless() &&
                               !stopping;
        if (!WriteResponse(stream, request, response, keepAlive) || !keepAlive ||
            !MoveTo(*connection, State::Serving, State::Reading)) {
            return;
        }
    }
}

struct RequestReader::Parser {
    http::request_parser<http::string_body> beast;
};

RequestReader::RequestReader(const HttpLimits &bounds)
    : limits(bounds), parser(std::make_unique<Parser>()) {
    parser->beast.header_limit(static_cast<uint32_t>(limits.headBytes));
    parser->beast.body_limit(limits.bodyBytes);
    parser->beast.eager(true);
}

RequestReader::~RequestReader() = default;

int RequestReader::Take(std::string &pending) {
    auto &beast = parser->beast;
    while (!beast.is_done() && !pending.empty()) {
        if (!headChecked) {
            const int head = CheckHead(pending, limits);
            if (head > 0) {
                return head;
            }
            if (head < 0) {
                return kNeedMore;
            }
            headChecked = true;
        }
        // Beast's chunk parser expects a whole last chunk ("0\r\n\r\n") to be able to be
        // there once it has seen its first line; it asserts so when given fewer bytes.
        if (framingChecked && beast.chunked() && pending.size() < 5) {
            break;
        }
        boost::system::error_code error;
        const size_t used = beast.put(boost::asio::buffer(pending), error);
        pending.erase(0, used);
        if (error && error != http::error::need_more) {
            return ParseErrorStatus(error);
        }
        if (beast.is_header_done() && !framingChecked) {
            const int framing = CheckFraming(beast.get());
            if (framing != 0) {
                return framing;
            }
            framingChecked = true;
        }
        if (error || used == 0) {
            break;
        }
    }
    if (beast.is_done()) {
        return kDone;
    }
    // A chunked body's framing is the only thing beyond these bounds that stays in the
    // buffer, and chunk lines are short.
    return pending.size() > limits.headBytes + limits.bodyBytes ? 413 : kNeedMore;
}

int RequestReader::Finish(Request *request) {
    auto &message = parser->beast.get();
    const std::string method(message.method_string());
    std::string target(message.target());
    // The absolute form a proxy sends: its path is what counts (the Host header names us).
    for (const char *scheme : {"http://", "https://"}) {
        if (target.rfind(scheme, 0) == 0) {
            const size_t path = target.find('/', std::strlen(scheme));
            target = path == std::string::npos ? "/" : target.substr(path);
        }
    }
    if (target.empty() || target[0] != '/') {
        return 400;
    }
    request->head = method == "HEAD";
    request->method = request->head ? "GET" : method;
    request->target = target;
    const size_t question = target.find('?');
    if (!PercentDecode(target.substr(0, question), false, &request->path)) {
        return 400;
    }
    if (question != std::string::npos) {
        ParseQuery(target.substr(question + 1), &request->params);
    }
    for (const auto &field : message) {
        request->headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    if (!message.keep_alive()) {
        request->headers.emplace("Connection", "close");
    }
    request->body = std::move(message.body());
    if (request->Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        ParseQuery(request->body, &request->params);
    }
    return 0;
}

int HttpTransport::ReadRequest(Stream &stream, std::string &pending, Request *request) {
    RequestReader reader(limits);
    // The whole request, from its first byte, within one time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
    for (;;) {
        const int taken = reader.Take(pending);
        if (taken == RequestReader::kDone) {
            return reader.Finish(request);
        }
        if (taken != RequestReader::kNeedMore) {
            return taken;
        }
        char buffer[16 * 1024];
        const ssize_t n = stream.Read(buffer, sizeof buffer, deadline);
        if (n <= 0) {
            return Clock::now() >= deadline && !pending.empty() ? 408 : -1;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

void HttpTransport::Refuse(Stream &stream, int status) {
    Request request;
    Response response;
    response.status = status;
    response.SetContent(std::string(StatusText(status)) + "\n", "text/plain; charset=utf-8");
    if (WriteResponse(stream, request, response, false)) {
        stream.Linger(Clock::now() + std::chrono::seconds(1), 1 << 20);
    }
}

bool HttpTransport::WriteResponse(Stream &stream, const Request &request, Response &response,
                                  bool keepAlive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + StatusText(response.status) + "\r\n";
    for (const auto &[name, value] : defaultHeaders) {
        head += name + ": " + value + "\r\n";
    }
    for (const auto &[name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (!response.contentType.empty()) {
        head += "Content-Type: " + response.contentType + "\r\n";
    }
    const bool bodyless = response.status == 304 || response.status == 204;
    if (!response.Endless() && !bodyless) {
        head += "Content-Length: " +
                std::to_string(response.Streamed() ? response.StreamSize() : response.body.size()) +
                "\r\n";
    }
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const auto deadline = [&] { return Clock::now() + std::chrono::seconds(limits.writeSeconds); };
    if (!response.Streamed()) {
        if (!request.head && !bodyless) {
            head += response.body;
        }
        return stream.WriteAll(head.data(), head.size(), deadline());
    }
    if (!stream.WriteAll(head.data(), head.size(), deadline())) {
        return false;
    }
    if (request.head || bodyless) {
        return true;
    }
    TimedSink sink([&](const char *data, size_t size,
                       Clock::time_point until) { return stream.WriteAll(data, size, until); },
                   limits.writeSeconds);
    if (response.Endless()) {
        stream.SetSendBuffer(limits.streamSendBufferBytes);
        // A viewer whose program takes nothing for the write time is dropped, also while the
        // kernel still has room for what is sent: its own receive buffer fills first and
        // then says so (a zero window).
        Clock::time_point takenAt = Clock::now();
        while (!stopping && response.Provider()(sink)) {
            if (!stream.PeerWindowClosed()) {
                takenAt = Clock::now();
            } else if (Clock::now() - takenAt >= std::chrono::seconds(limits.writeSeconds)) {
                break;
            }
        }
        return false;
    }
    while (sink.written < response.StreamSize()) {
        const uint64_t before = sink.written;
        if (!response.Provider()(sink) || sink.written == before) {
            return false;  // a body cut short ends the connection rather than send filler
        }
    }
    return sink.written == response.StreamSize();
}

std::string PortHolder(int port) {
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid) ||
                state != "0A") {  // listening
                continue;
            }
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) {
                continue;
            }
            std::string name = "uid " + std::to_string(uid);
            passwd entry{};
            passwd *found = nullptr;
            char buffer[1024];
            if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
                found != nullptr) {
                return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
            }
            return name;
        }
    }
    return "";
}

}  // namespace tovrek::host::web
