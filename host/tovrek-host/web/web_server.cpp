// The host's web server: starting it (TLS, the port, another program holding it), the bridge
// of control requests to the host's thread, and the dispatch every request passes first. The
// routes and pages are in web_routes.cpp and web_pages.cpp, authentication in web_auth.cpp,
// the live views in web_live.cpp and the transport in http_transport.cpp.
#include "host/tovrek-host/web/web_server.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>

#include "alarm/logs.h"
#include "host/tovrek-host/web/live_view.h"
#include "host/tovrek-host/web/web_pages.h"

#if defined(__SANITIZE_THREAD__)
// OpenSSL (and the HTTP client library the tests use) are Debian's shared builds, which the
// thread sanitizer does not instrument: it sees their memcpy, memcmp and close but not the
// locks that order them. Calls made from them are left out; every access of ours is still
// checked.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "called_from_lib:libssl.so\n"
           "called_from_lib:libcrypto.so\n";
}
#endif

namespace {

// OpenSSL gives the main thread a block of per-thread state reachable only through
// thread-local storage and freed by the library's own clean-up, after every exit handler.
// Freeing it in an exit handler leaves nothing for a leak check at exit (which does not scan
// thread-local storage here) to report, so that check never has to symbolise a stack: that
// cost every program of the sanitizer build half a second.
const int kFreeOpenSslThreadStateAtExit = std::atexit([] { OPENSSL_thread_stop(); });

// TLS 1.2 with forward-secret AEAD suites only (no CBC, no SHA-1 MAC); TLS 1.3 has no other.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An address as it stands in a Host header: IPv6 in brackets.
std::string HostForm(const std::string &address) {
    return address.find(':') != std::string::npos && address[0] != '[' ? "[" + Lower(address) + "]"
                                                                       : Lower(address);
}

}  // namespace

namespace tovrek::host::web {

WebServer::WebServer(std::string root, WebConfig settings, WebLimits bounds)
    : installRoot(std::move(root)), config(std::move(settings)), limits(bounds) {
    controlFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

WebServer::~WebServer() {
    Stop();
    SSL_CTX_free(tls);
}

std::string WebServer::Url() const {
    const int port = boundPort != 0 ? boundPort.load() : config.port;
    return std::string(config.Tls() ? "https" : "http") + "://" + HostForm(config.address) + ":" +
           std::to_string(port) + "/";
}

bool WebServer::CreateTls(std::string *why) {
    tls = SSL_CTX_new(TLS_server_method());
    ERR_clear_error();
    // TLS 1.2 at least; the certificate chain and key the owner gave, and a key that belongs
    // to the certificate.
    if (tls == nullptr || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(tls, kTls12Suites) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls, config.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        *why = "the certificate " + config.certFile + " or the key " + config.keyFile +
               " cannot be used: " + text;
        return false;
    }
    SSL_CTX_set_options(
        tls, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

bool WebServer::Start(std::string *why) {
    const std::string problem = ListenProblem(config);
    if (!problem.empty()) {
        *why = problem;
        return false;
    }
    if (!controlFd.IsValid()) {
        *why = std::string("no event descriptor for the controls: ") + std::strerror(errno);
        return false;
    }
    rootFd.Reset(::open(installRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    char real[PATH_MAX];
    if (!rootFd.IsValid() || ::realpath(installRoot.c_str(), real) == nullptr) {
        *why = "the install root " + installRoot + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    rootPath = real;
    if (config.Tls() && !CreateTls(why)) {
        return false;
    }
    Routes();
    transport = std::make_unique<HttpTransport>(
        limits.http, tls,
        [this](Request &request, Response &response) { Dispatch(request, response); },
        std::vector<std::pair<std::string, std::string>>{{"X-Content-Type-Options", "nosniff"},
                                                         {"Referrer-Policy", "same-origin"},
                                                         {"X-Frame-Options", "SAMEORIGIN"}});
    int error = 0;
    if (transport->Bind(config.address, config.port, &error)) {
        boundPort = transport->Port();
        listening = true;
        transport->Start();
        return true;
    }
    if (error != EADDRINUSE) {
        *why = "cannot listen on " + config.address + " port " + std::to_string(config.port) +
               ": " + std::strerror(error);
        transport.reset();
        return false;
    }
    // Another program holds the port: perhaps an older host still ending, perhaps somebody
    // waiting for the passwords typed into what looks like this server. Say who, and take the
    // port as soon as it is free.
    const std::string holder = PortHolder(config.port);
    const std::string text = "port " + std::to_string(config.port) + " is held by " +
                             (holder.empty() ? "another program" : holder) +
                             "; trying again until it is free";
    {
        platform::MutexLocker guard(bindLock);
        bindProblem = text;
    }
    alarm::ErrorLog().Write((kLogPrefix + std::string("not listening yet: ") + text).c_str());
    binder = std::thread([this] { BindLoop(); });
    return true;
}

void WebServer::BindLoop() {
    int pause = 1;
    for (;;) {
        {
            platform::MutexLocker guard(bindLock);
            if (bindWake.wait_for(guard, std::chrono::seconds(pause),
                                  [this] { return stopping.load(); })) {
                return;
            }
        }
        pause = std::min(pause * 2, limits.bindRetryMaxSeconds);
        int error = 0;
        if (transport->Bind(config.address, config.port, &error)) {
            boundPort = transport->Port();
            transport->Start();
            listening = true;
            {
                platform::MutexLocker guard(bindLock);
                bindProblem.clear();
            }
            alarm::ErrorLog().Write(
                (kLogPrefix + std::string("listening on ") + Url() + " now that the port is free")
                    .c_str());
            return;
        }
        const std::string holder = PortHolder(config.port);
        platform::MutexLocker guard(bindLock);
        bindProblem = "port " + std::to_string(config.port) + " is held by " +
                      (holder.empty() ? "another program" : holder) +
                      (error == EADDRINUSE ? "" : std::string(" (") + std::strerror(error) + ")") +
                      "; trying again until it is free";
    }
}

void WebServer::Stop() {
    if (stopping.exchange(true)) {
        return;
    }
    {
        // Nobody will serve them now: requests waiting for the host's thread end at once.
        platform::MutexLocker guard(controlLock);
        for (const auto &control : controls) {
            control->reply.set_value("error: the host is stopping\n");
        }
        controls.clear();
    }
    {
        platform::MutexLocker guard(bindLock);
        bindWake.notify_all();
    }
    if (binder.joinable()) {
        binder.join();
    }
    if (transport) {
        transport->Stop();
    }
    {
        platform::MutexLocker guard(viewsLock);
        for (auto &entry : views) {
            entry.second->Stop();
        }
    }
    rootFd.Reset();
}

void WebServer::SetStatus(WebStatus next) {
    platform::MutexLocker guard(statusLock);
    status = std::move(next);
}

std::string WebServer::StatusLine() const {
    if (!listening) {
        platform::MutexLocker guard(bindLock);
        return "web server not listening yet: " + bindProblem;
    }
    int viewers = liveStreams.load();
    return "web server: " + Url() + ", " + std::to_string(viewers) + " live viewer(s)" +
           (config.users.empty() ? "" : ", " + std::to_string(config.users.size()) + " user(s)");
}

void WebServer::ServeControl(const ControlHandler &handler) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(controlFd.Get(), &count, sizeof count);
    std::vector<std::shared_ptr<ControlRequest>> taken;
    {
        platform::MutexLocker guard(controlLock);
        taken.swap(controls);
    }
    for (const auto &control : taken) {
        control->reply.set_value(handler(control->request, control->how));
    }
}

// The names this server answers to. A web page elsewhere can point its own name at 127.0.0.1
// (DNS rebinding) and read what a browser here gets; answering only our own names stops it.
bool WebServer::KnownHost(const std::string &header) const {
    const std::string host = Lower(header);
    std::string name = host;
    std::string port;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // The name is what rebinding changes; a port, when given, must be ours.
    if (name.empty() || (!port.empty() && port != std::to_string(boundPort.load()))) {
        return false;
    }
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    if (config.address != "0.0.0.0" && config.address != "::") {
        names.push_back(HostForm(config.address));
    }
    for (const std::string &configured : config.hosts) {
        names.push_back(HostForm(configured));
    }
    return std::find(names.begin(), names.end(), name) != names.end();
}

void WebServer::Dispatch(Request &request, Response &response) {
    if (!KnownHost(request.Header("Host"))) {
        SetError(request, response, 421,
                 "this server does not answer to the name \"" + request.Header("Host") +
                     "\"; its owner can add it with 'tovrek-host comm set web.hosts=NAME'");
        return;
    }
    try {
        router.Route(request, response);
    } catch (const std::exception &) {
        SetError(request, response, 500, "internal error");
        return;
    }
    if (response.status >= 400 && response.body.empty() && !response.Streamed()) {
        SetError(request, response, response.status,
                 response.status == 404 ? "not found" : StatusText(response.status));
    }
}

}  // namespace tovrek::host::web
