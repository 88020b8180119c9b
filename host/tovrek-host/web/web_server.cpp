// The host's web server on cpp-httplib: routes, authentication, the install root's files, the
// live views and the bridge of control requests to the host's thread.
#include "host/tovrek-host/web/web_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>

#include "alarm/logs.h"
#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/web/live_view.h"
#include "host/tovrek-host/web/password_hash.h"
#include "platform/base/text_forms.h"

#if defined(__SANITIZE_THREAD__)
namespace tovrek::host::web {

// The HTTP library is Debian's shared build, which the thread sanitizer does not instrument: it
// sees the library's memcpy, memcmp and close but not the locks and thread starts that order
// them, and reports races between two request threads inside the library. The same holds for
// OpenSSL, which reads the TLS connections the library closes (a reused descriptor then looks
// like a race with its next owner). Calls made from these libraries are left out; every access
// of ours, handlers included, is still checked.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "called_from_lib:libssl.so\n"
           "called_from_lib:libcrypto.so\n";
}

}  // namespace tovrek::host::web
#endif

namespace tovrek::host::web {

namespace {

// Loading the HTTP library initialises OpenSSL, which gives the main thread a block of
// per-thread state reachable only through thread-local storage and freed by the library's own
// clean-up, after every exit handler. Freeing it in an exit handler leaves nothing for a leak
// check at exit (which does not scan thread-local storage here) to report, so that check never
// has to symbolise a stack: that cost every program of the sanitizer build half a second.
const int kFreeOpenSslThreadStateAtExit = std::atexit([] { OPENSSL_thread_stop(); });

}  // namespace

}  // namespace tovrek::host::web

namespace tovrek::host::web {

namespace {

constexpr char kSessionCookie[] = "tovrek_session";
constexpr int kLoginFailuresAllowed = 5;
constexpr int kLoginWindowSeconds = 60;
constexpr int kLoginLockSeconds = 60;
constexpr size_t kTrackedAddresses = 1024;
constexpr int64_t kSessionSeconds = 12 * 3600;
constexpr size_t kQueuedControls = 8;
constexpr auto kControlAnswerTime = std::chrono::seconds(10);
constexpr auto kSnapshotWait = std::chrono::seconds(5);
constexpr char kBoundary[] = "tovrekframe";
constexpr char kLogPrefix[] = "Host: web server: ";

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string LowerExtension(const std::string &path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

const char *ContentType(const std::string &extension) {
    static const std::map<std::string, const char *> types = {
        {"html", "text/html"},  {"htm", "text/html"},   {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"gif", "image/gif"},
        {"css", "text/css"},    {"ico", "image/x-icon"}};
    const auto found = types.find(extension);
    return found == types.end() ? nullptr : found->second;
}

// Opens path (relative, already checked) beneath the install root: the kernel refuses every
// step out of it, symbolic links included; links that stay inside are followed.
int OpenBeneath(int rootFd, const std::string &relative) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    // Kernels before 5.6: walk part by part and refuse every link.
    int dir = ::dup(rootFd);
    size_t start = 0;
    while (dir >= 0) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash - start);
        const bool last = slash == std::string::npos;
        const int next = ::openat(dir, part.c_str(),
                                  O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                                      (last ? O_RDONLY : O_PATH | O_DIRECTORY));
        ::close(dir);
        if (last) {
            return next;
        }
        dir = next;
        start = slash + 1;
    }
    return -1;
}

std::string CookieValue(const httplib::Request &request, const std::string &name) {
    const std::string header = request.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string part = header.substr(at, end - at);
        const size_t first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        if (part.rfind(name + "=", 0) == 0) {
            return part.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return "";
}

bool SameSecret(const std::string &a, const std::string &b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "Basic base64(user:password)" → user and password; false when it is not one.
bool ParseBasic(const std::string &header, std::string *user, std::string *password) {
    if (header.rfind("Basic ", 0) != 0 || header.size() > 1024) {
        return false;
    }
    const std::string encoded = header.substr(6);
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                       reinterpret_cast<const unsigned char *>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    if (length < 0) {
        return false;
    }
    decoded.resize(static_cast<size_t>(length));
    // EVP_DecodeBlock counts the padding's zero bytes.
    for (size_t pad = 0; pad < 2 && !encoded.empty() && encoded[encoded.size() - 1 - pad] == '=';
         ++pad) {
        decoded.pop_back();
    }
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

bool WantsHtml(const httplib::Request &request) {
    return request.get_header_value("Accept").find("text/html") != std::string::npos;
}

void SetPlain(httplib::Response &response, int code, const std::string &text) {
    response.status = code;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string Page(const std::string &title, const std::string &body, int refreshSeconds = 0) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    if (refreshSeconds > 0) {
        page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshSeconds) + "\">";
    }
    page += "<title>" + HtmlText(title) +
            "</title><style>body{font-family:sans-serif;margin:1em}img.live{max-width:100%;"
            "height:auto;background:#222}td,th{padding:2px 8px;text-align:left}"
            "form{display:inline}</style></head><body>\n" +
            body + "\n</body></html>\n";
    return page;
}

// One page for every route that ends a request with an error a person reads.
void SetError(const httplib::Request &request, httplib::Response &response, int code,
              const std::string &text) {
    response.status = code;
    if (WantsHtml(request)) {
        response.set_content(
            Page("Error", "<p>" + HtmlText(text) + "</p><p><a href=\"/\">Home</a></p>"),
            "text/html; charset=utf-8");
    } else {
        response.set_content(text + "\n", "text/plain; charset=utf-8");
    }
}

// The control forms; the token ties each to the session that was shown it.
std::string ControlForms(const std::string &csrf) {
    const std::string token =
        "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlText(csrf) + "\">";
    return "<p><form method=\"post\" action=\"/control\">" + token +
           "<input type=\"hidden\" name=\"action\" value=\"arm\"><button>Arm</button></form> "
           "<form method=\"post\" action=\"/control\">" +
           token +
           "<input type=\"hidden\" name=\"action\" value=\"disarm\"><button>Disarm</button></form> "
           "<form method=\"post\" action=\"/control\">" +
           token +
           "<input type=\"hidden\" name=\"action\" value=\"mode\"><select name=\"mode\">"
           "<option value=\"3\">3 end the episode, stay armed</option>"
           "<option value=\"4\">4 alarm now</option>"
           "<option value=\"5\">5 restart the leave time</option></select> "
           "<button>Set mode</button></form> "
           "<form method=\"post\" action=\"/logout\">" +
           token + "<button>Log out</button></form></p>";
}

size_t CountFiles(const std::string &dir, const std::string &extension) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == extension) {
            ++count;
        }
    }
    return count;
}

}  // namespace

// Request threads of a fixed number and a bounded queue of accepted connections: when both are
// full the accepting thread waits, new connections wait in the kernel's small backlog and
// beyond it are refused, so thousands of idle connections cost the host nothing it must hold.
// enqueue and shutdown run on the listening thread, Work on the request threads, Abort on the
// host's thread.
class BoundedTaskQueue : public httplib::TaskQueue {
public:
    // onDestroy runs first in the destructor, on the listening thread, when the server ends.
    BoundedTaskQueue(int threads, int queued, std::function<void()> destroyed)
        : maxQueued(static_cast<size_t>(queued)), onDestroy(std::move(destroyed)) {
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([this] { Work(); });
        }
    }
    ~BoundedTaskQueue() override { onDestroy(); }
    void enqueue(std::function<void()> fn) override {
        platform::MutexLocker guard(jobsLock);
        space.wait(guard, [&]() REQUIRES(jobsLock) { return jobs.size() < maxQueued || aborting; });
        jobs.push_back(std::move(fn));
        work.notify_one();
    }
    void shutdown() override {
        {
            platform::MutexLocker guard(jobsLock);
            ending = true;
        }
        work.notify_all();
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    // Lets a waiting accept go on so that the server can end.
    void Abort() {
        {
            platform::MutexLocker guard(jobsLock);
            aborting = true;
        }
        space.notify_all();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                platform::MutexLocker guard(jobsLock);
                work.wait(guard, [&]() REQUIRES(jobsLock) { return !jobs.empty() || ending; });
                if (jobs.empty()) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            space.notify_one();
            job();
        }
    }

    const size_t maxQueued;
    const std::function<void()> onDestroy;
    platform::Mutex jobsLock;  // guards jobs, ending, aborting
    platform::ConditionVariable work;
    platform::ConditionVariable space;
    std::deque<std::function<void()>> jobs GUARDED_BY(jobsLock);
    bool ending GUARDED_BY(jobsLock) = false;
    bool aborting GUARDED_BY(jobsLock) = false;
    std::vector<std::thread> workers;
};

struct WebServer::ControlRequest {
    std::string request;
    std::string how;
    std::promise<std::string> reply;
};

std::string HtmlText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {}  // namespace

bool ServablePath(const std::string &path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos ||
        (path.rfind("/Data/", 0) != 0 && path.rfind("/Alarm/", 0) != 0) ||
        ContentType(LowerExtension(path)) == nullptr) {
        return false;
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part[0] == '.') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

WebServer::WebServer(std::string root, WebConfig settings, WebLimits bounds)
    : installRoot(std::move(root)), config(std::move(settings)), limits(bounds) {
    controlFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WebServer::~WebServer() {
    Stop();
    if (controlFd >= 0) {
        ::close(controlFd);
    }
}

std::string WebServer::Url() const {
    const bool v6 = config.address.find(':') != std::string::npos;
    return std::string(config.Tls() ? "https" : "http") + "://" +
           (v6 ? "[" + config.address + "]" : config.address) + ":" + std::to_string(boundPort) +
           "/";
}

bool WebServer::Start(std::string *why) {
    const std::string problem = ListenProblem(config);
    if (!problem.empty()) {
        *why = problem;
        return false;
    }
    if (controlFd < 0) {
        *why = std::string("no event descriptor for the controls: ") + std::strerror(errno);
        return false;
    }
    rootFd = ::open(installRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        *why = "the install root " + installRoot + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    if (config.Tls()) {
        std::string tlsError;
        const std::string cert = config.certFile;
        const std::string key = config.keyFile;
        server = std::make_unique<httplib::SSLServer>([&](SSL_CTX &context) {
            // TLS 1.2 at least; the certificate chain and key the owner gave, and a key that
            // belongs to the certificate.
            if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1 ||
                SSL_CTX_use_certificate_chain_file(&context, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(&context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(&context) != 1) {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof text);
                tlsError = text;
                return false;
            }
            return true;
        });
        if (!server->is_valid()) {
            *why =
                "the certificate " + cert + " or the key " + key + " cannot be used: " + tlsError;
            server.reset();
            return false;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->set_read_timeout(limits.readTimeoutSeconds, 0);
    server->set_write_timeout(limits.writeTimeoutSeconds, 0);
    server->set_keep_alive_timeout(limits.keepAliveSeconds);
    server->set_keep_alive_max_count(static_cast<size_t>(limits.keepAliveRequests));
    server->set_payload_max_length(limits.payloadBytes);
    server->new_task_queue = [this] {
        // The library deletes the queue when it stops listening; the pointer is dropped under
        // queueLock first, so Stop never reaches a queue that is gone.
        auto *queue = new BoundedTaskQueue(limits.threads, limits.queuedConnections, [this] {
            platform::MutexLocker guard(queueLock);
            taskQueue = nullptr;
        });
        platform::MutexLocker guard(queueLock);
        taskQueue = queue;
        return queue;
    };
    server->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                 {"Referrer-Policy", "same-origin"},
                                 {"X-Frame-Options", "SAMEORIGIN"}});
    Routes();
    if (!server->bind_to_port(config.address, config.port)) {
        *why = "cannot listen on " + config.address + " port " + std::to_string(config.port) +
               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        server.reset();
        return false;
    }
    boundPort = config.port;
    listener = std::thread([this] { server->listen_after_bind(); });
    return true;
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
    if (server) {
        {
            platform::MutexLocker guard(queueLock);
            if (taskQueue != nullptr) {
                taskQueue->Abort();
            }
        }
        server->stop();
        if (listener.joinable()) {
            listener.join();
        }
    }
    {
        platform::MutexLocker guard(viewsLock);
        for (auto &entry : views) {
            entry.second->Stop();
        }
    }
    if (rootFd >= 0) {
        ::close(rootFd);
        rootFd = -1;
    }
}

void WebServer::SetStatus(WebStatus next) {
    platform::MutexLocker guard(statusLock);
    status = std::move(next);
}

std::string WebServer::StatusLine() const {
    int viewers = liveStreams.load();
    return "web server: " + Url() + ", " + std::to_string(viewers) + " live viewer(s)" +
           (config.users.empty() ? "" : ", " + std::to_string(config.users.size()) + " user(s)");
}

void WebServer::ServeControl(const ControlHandler &handler) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(controlFd, &count, sizeof count);
    std::vector<std::shared_ptr<ControlRequest>> taken;
    {
        platform::MutexLocker guard(controlLock);
        taken.swap(controls);
    }
    for (const auto &control : taken) {
        control->reply.set_value(handler(control->request, control->how));
    }
}

bool WebServer::FindCamera(int32_t number, WebCameraStatus *camera) {
    platform::MutexLocker guard(statusLock);
    for (const WebCameraStatus &candidate : status.cameras) {
        if (candidate.number == number) {
            *camera = candidate;
            return true;
        }
    }
    return false;
}

LiveView *WebServer::View(int32_t number) {
    platform::MutexLocker guard(viewsLock);
    if (stopping) {
        return nullptr;
    }
    std::unique_ptr<LiveView> &view = views[number];
    if (!view) {
        view = std::make_unique<LiveView>(static_cast<uint32_t>(number));
    }
    return view.get();
}

// ---- Authentication

bool WebServer::CheckPassword(const std::string &address, const std::string &user,
                              const std::string &password, int *retryAfter) {
    const int64_t now = NowSeconds();
    {
        platform::MutexLocker guard(sessionLock);
        auto found = attempts.find(address);
        if (found != attempts.end() && found->second.lockedUntil > now) {
            *retryAfter = static_cast<int>(found->second.lockedUntil - now);
            return false;
        }
    }
    bool ok = false;
    {
        platform::MutexLocker guard(passwordLock);
        const WebUser *match = nullptr;
        for (const WebUser &candidate : config.users) {
            if (user == FieldText(candidate.name)) {
                match = &candidate;
            }
        }
        // An unknown name costs the same time as a known one, so answers do not tell which
        // names exist.
        static const WebUser unknown = [] {
            WebUser stand{};
            stand.iterations = kPasswordIterations;
            return stand;
        }();
        ok = VerifyPassword(match != nullptr ? *match : unknown, password) && match != nullptr;
    }
    platform::MutexLocker guard(sessionLock);
    if (ok) {
        attempts.erase(address);
        return true;
    }
    if (attempts.size() >= kTrackedAddresses && attempts.count(address) == 0) {
        // Forget the address whose last failure is oldest; a locked one is kept when possible.
        auto oldest = attempts.begin();
        for (auto it = attempts.begin(); it != attempts.end(); ++it) {
            if (it->second.lockedUntil <= now &&
                (oldest->second.lockedUntil > now ||
                 it->second.failures.back() < oldest->second.failures.back())) {
                oldest = it;
            }
        }
        attempts.erase(oldest);
    }
    Attempts &record = attempts[address];
    record.failures.erase(
        std::remove_if(record.failures.begin(), record.failures.end(),
                       [&](int64_t at) { return at <= now - kLoginWindowSeconds; }),
        record.failures.end());
    record.failures.push_back(now);
    const std::string shownUser = ValidUserName(user) ? "\"" + user + "\"" : "an invalid name";
    std::string line =
        kLogPrefix + std::string("failed login as ") + shownUser + " from " + address;
    if (static_cast<int>(record.failures.size()) >= kLoginFailuresAllowed) {
        record.lockedUntil = now + kLoginLockSeconds;
        record.failures.clear();
        line +=
            "; logins from " + address + " refused for " + std::to_string(kLoginLockSeconds) + " s";
    }
    alarm::ErrorLog().Write(line.c_str());
    *retryAfter = 0;
    return false;
}

// Who the request comes from. With users, a session cookie or Basic credentials name one;
// without users (only possible on a loopback address) everybody may look but nobody may act.
WebServer::Caller WebServer::Authenticate(const httplib::Request &request,
                                          httplib::Response &response, bool *refused) {
    Caller caller;
    *refused = false;
    if (config.users.empty()) {
        caller.allowed = true;
        return caller;
    }
    const std::string id = CookieValue(request, kSessionCookie);
    if (!id.empty()) {
        platform::MutexLocker guard(sessionLock);
        auto found = sessions.find(id);
        if (found != sessions.end() && found->second.expires > NowSeconds()) {
            caller.allowed = true;
            caller.user = found->second.user;
            caller.csrf = found->second.csrf;
            return caller;
        }
    }
    std::string user;
    std::string password;
    if (ParseBasic(request.get_header_value("Authorization"), &user, &password)) {
        int retryAfter = 0;
        if (CheckPassword(request.remote_addr, user, password, &retryAfter)) {
            // Basic serves dashboards and players; it reads, it never acts (no form token).
            caller.allowed = true;
            caller.user = user;
            return caller;
        }
        if (retryAfter > 0) {
            response.set_header("Retry-After", std::to_string(retryAfter));
            SetError(request, response, 429, "too many failed logins; try again later");
            *refused = true;
            return caller;
        }
    }
    return caller;
}

bool WebServer::Authorised(const httplib::Request &request, httplib::Response &response,
                           Caller *caller) {
    bool refused = false;
    *caller = Authenticate(request, response, &refused);
    if (caller->allowed) {
        return true;
    }
    if (refused) {
        return false;
    }
    if (WantsHtml(request) && request.method == "GET") {
        response.set_redirect("/login", 303);
    } else {
        response.set_header("WWW-Authenticate", "Basic realm=\"tovrek\", charset=\"UTF-8\"");
        SetPlain(response, 401, "log in first: POST /login, or Basic credentials");
    }
    return false;
}

void WebServer::ServeLogin(const httplib::Request &request, httplib::Response &response) {
    if (config.users.empty()) {
        SetError(request, response, 404,
                 "this server has no users; add one with 'tovrek-host web user add NAME'");
        return;
    }
    const std::string user = request.get_param_value("user");
    const std::string password = request.get_param_value("password");
    int retryAfter = 0;
    if (!CheckPassword(request.remote_addr, user, password, &retryAfter)) {
        if (retryAfter > 0) {
            response.set_header("Retry-After", std::to_string(retryAfter));
            SetError(request, response, 429, "too many failed logins; try again later");
        } else {
            SetError(request, response, 403, "wrong user name or password");
        }
        return;
    }
    const std::string id = RandomHex(32);
    const std::string csrf = RandomHex(32);
    if (id.empty() || csrf.empty()) {
        SetError(request, response, 500, "no random numbers for a session");
        return;
    }
    {
        platform::MutexLocker guard(sessionLock);
        const int64_t now = NowSeconds();
        for (auto it = sessions.begin(); it != sessions.end();) {
            it = it->second.expires <= now ? sessions.erase(it) : std::next(it);
        }
        if (sessions.size() >= static_cast<size_t>(limits.sessions)) {
            auto oldest = std::min_element(
                sessions.begin(), sessions.end(),
                [](const auto &a, const auto &b) { return a.second.expires < b.second.expires; });
            sessions.erase(oldest);
        }
        sessions[id] = Session{user, csrf, now + kSessionSeconds};
    }
    response.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                          "; Path=/; HttpOnly; SameSite=Strict" +
                                          (config.Tls() ? "; Secure" : ""));
    response.set_redirect("/", 303);
}

// ---- Routes

void WebServer::Routes() {
    using httplib::Request;
    using httplib::Response;
    server->Get("/", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.set_header("Cache-Control", "no-cache");
            response.set_content(HomePage(caller), "text/html; charset=utf-8");
        }
    });
    server->Get("/login", [](const Request &, Response &response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(
            Page("Log in",
                 "<h1>Log in</h1><form method=\"post\" action=\"/login\">"
                 "<p><label>User <input name=\"user\" autocomplete=\"username\"></label></p>"
                 "<p><label>Password <input name=\"password\" type=\"password\" "
                 "autocomplete=\"current-password\"></label></p>"
                 "<p><button>Log in</button></p></form>"),
            "text/html; charset=utf-8");
    });
    server->Post("/login", [this](const Request &request, Response &response) {
        ServeLogin(request, response);
    });
    server->Post("/logout", [this](const Request &request, Response &response) {
        const std::string id = CookieValue(request, kSessionCookie);
        {
            platform::MutexLocker guard(sessionLock);
            auto found = sessions.find(id);
            if (found != sessions.end() &&
                SameSecret(request.get_param_value("csrf"), found->second.csrf)) {
                sessions.erase(found);
            }
        }
        response.set_header("Set-Cookie", std::string(kSessionCookie) +
                                              "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
        response.set_redirect("/login", 303);
    });
    server->Get("/status.json", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(StatusJson(), "application/json");
        }
    });
    server->Get("/status", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(StatusPage(caller), "text/html; charset=utf-8");
        }
    });
    server->Post("/control", [this](const Request &request, Response &response) {
        ServeControlRequest(request, response);
    });
    server->Get(R"(/camera/(\d{1,9}))", [this](const Request &request, Response &response) {
        Caller caller;
        if (!Authorised(request, response, &caller)) {
            return;
        }
        WebCameraStatus camera;
        if (!FindCamera(std::stoi(request.matches[1]), &camera)) {
            SetError(request, response, 404, "no such camera");
            return;
        }
        response.set_header("Cache-Control", "no-cache");
        response.set_content(CameraPage(camera, caller), "text/html; charset=utf-8");
    });
    server->Get(R"(/live/(\d{1,9}))", [this](const Request &request, Response &response) {
        ServeLive(request, response, false);
    });
    server->Get(R"(/live/(\d{1,9})\.jpg)", [this](const Request &request, Response &response) {
        ServeLive(request, response, true);
    });
    server->Get(R"(/(Data|Alarm)/.*)", [this](const Request &request, Response &response) {
        ServeFile(request, response);
    });
    server->set_error_handler([](const Request &request, Response &response) {
        if (response.body.empty() && !response.content_provider_) {
            const std::string text = response.status == 404   ? "not found"
                                     : response.status == 413 ? "request too large"
                                     : response.status == 400 ? "bad request"
                                                              : "error";
            SetError(request, response, response.status, text);
        }
    });
    server->set_exception_handler(
        [](const Request &request, Response &response, const std::exception_ptr &) {
            SetError(request, response, 500, "internal error");
        });
}

void WebServer::ServeFile(const httplib::Request &request, httplib::Response &response) {
    Caller caller;
    if (!Authorised(request, response, &caller)) {
        return;
    }
    if (!ServablePath(request.path)) {
        SetError(request, response, 404, "not found");
        return;
    }
    const int fd = OpenBeneath(rootFd, request.path.substr(1));
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        SetError(request, response, 404, "not found");
        return;
    }
    const std::string extension = LowerExtension(request.path);
    const std::string etag = "\"" + std::to_string(info.st_size) + "-" +
                             std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + "\"";
    response.set_header("ETag", etag);
    // Pages change with every alarm and setting; a picture is written once under its number.
    response.set_header("Cache-Control",
                        extension == "html" || extension == "htm" ? "no-cache" : "max-age=300");
    char modified[64];
    tm utc{};
    ::gmtime_r(&info.st_mtim.tv_sec, &utc);
    std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    response.set_header("Last-Modified", modified);
    if (request.get_header_value("If-None-Match") == etag) {
        ::close(fd);
        response.status = 304;
        return;
    }
    const auto size = static_cast<size_t>(info.st_size);
    response.set_content_provider(
        size, ContentType(extension),
        [fd](size_t offset, size_t length, httplib::DataSink &sink) {
            char buffer[64 * 1024];
            const ssize_t n =
                ::pread(fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
            // A file cut while it is sent ends the connection rather than sending filler.
            return n > 0 && sink.write(buffer, static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
}

void WebServer::ServeLive(const httplib::Request &request, httplib::Response &response,
                          bool snapshot) {
    Caller caller;
    if (!Authorised(request, response, &caller)) {
        return;
    }
    WebCameraStatus camera;
    if (!FindCamera(std::stoi(request.matches[1]), &camera)) {
        SetError(request, response, 404, "no such camera");
        return;
    }
    LiveView *view = View(camera.number);
    if (view == nullptr) {
        SetError(request, response, 503, "the web server is stopping");
        return;
    }
    response.set_header("Cache-Control", "no-store");
    if (snapshot) {
        LiveView::Viewer viewer = view->Watch();
        const LiveView::Frame frame = view->NextFrame(0, kSnapshotWait);
        if (!frame.jpeg) {
            SetError(request, response, 503,
                     "no picture from camera " + std::to_string(camera.number) + " right now");
            return;
        }
        response.set_content(*frame.jpeg, "image/jpeg");
        return;
    }
    if (liveStreams.fetch_add(1) >= limits.liveStreams) {
        liveStreams.fetch_sub(1);
        SetError(request, response, 503, "too many live viewers; try again later");
        return;
    }
    // The stream's state lives with the provider; the releaser ends the viewing whatever way
    // the connection ends.
    struct Stream {
        LiveView::Viewer viewer;
        uint64_t sequence = 0;
        int64_t lastFrame = NowSeconds();
    };
    auto stream = std::make_shared<Stream>(Stream{view->Watch()});
    const int idleLimit = limits.streamIdleSeconds;
    response.set_header("Connection", "close");
    response.set_content_provider(
        std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
        [this, view, stream, idleLimit](size_t, httplib::DataSink &sink) {
            if (stopping) {
                return false;
            }
            const LiveView::Frame frame =
                view->NextFrame(stream->sequence, std::chrono::milliseconds(500));
            if (!frame.jpeg) {
                // A camera restarting sends nothing for a while; one that never comes back ends
                // the stream rather than hold a request thread for ever.
                return NowSeconds() - stream->lastFrame < idleLimit;
            }
            stream->sequence = frame.sequence;
            stream->lastFrame = NowSeconds();
            const std::string head = std::string("--") + kBoundary +
                                     "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                     std::to_string(frame.jpeg->size()) + "\r\n\r\n";
            // Each write is bounded by the write timeout: a viewer that stops reading is dropped
            // and holds at most the one frame it was being sent.
            return sink.write(head.data(), head.size()) &&
                   sink.write(frame.jpeg->data(), frame.jpeg->size()) && sink.write("\r\n", 2);
        },
        [this, stream](bool) mutable {
            stream.reset();
            liveStreams.fetch_sub(1);
        });
}

void WebServer::ServeControlRequest(const httplib::Request &request, httplib::Response &response) {
    if (config.users.empty()) {
        SetError(request, response, 403,
                 "controls need a user: add one with 'tovrek-host web user add NAME' and log in");
        return;
    }
    const std::string id = CookieValue(request, kSessionCookie);
    Session session;
    {
        platform::MutexLocker guard(sessionLock);
        auto found = sessions.find(id);
        if (found == sessions.end() || found->second.expires <= NowSeconds()) {
            SetError(request, response, 401, "log in first");
            return;
        }
        session = found->second;
    }
    // The token is only in the pages this session was shown: another site can make a browser
    // post here with its cookie, but cannot know the token.
    if (!SameSecret(request.get_param_value("csrf"), session.csrf)) {
        SetError(request, response, 403, "the form is out of date; reload the page");
        return;
    }
    const std::string action = request.get_param_value("action");
    std::string line;
    if (action == "arm" || action == "disarm") {
        line = action;
    } else if (action == "mode") {
        const std::string mode = request.get_param_value("mode");
        if (mode.empty() || mode.size() > 3 ||
            !std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            SetError(request, response, 400, "mode must be a number");
            return;
        }
        line = "mode " + mode;
    } else {
        SetError(request, response, 400, "action must be arm, disarm or mode");
        return;
    }
    auto control = std::make_shared<ControlRequest>();
    control->request = line;
    control->how = "through the web server (web user \"" + session.user + "\" from " +
                   request.remote_addr + ")";
    std::future<std::string> reply = control->reply.get_future();
    {
        platform::MutexLocker guard(controlLock);
        if (stopping || controls.size() >= kQueuedControls) {
            SetError(request, response, 503, "the host is busy; try again");
            return;
        }
        controls.push_back(control);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(controlFd, &one, sizeof one);
    if (reply.wait_for(kControlAnswerTime) != std::future_status::ready) {
        SetError(request, response, 503, "the host did not answer in time");
        return;
    }
    const std::string text = reply.get();
    const bool failed = text.rfind("error", 0) == 0;
    response.status = failed ? 409 : 200;
    if (WantsHtml(request)) {
        response.set_content(Page("Control", "<pre>" + HtmlText(text) +
                                                 "</pre><p><a href=\"/status\">Status</a> "
                                                 "<a href=\"/\">Home</a></p>"),
                             "text/html; charset=utf-8");
    } else {
        response.set_content(text, "text/plain; charset=utf-8");
    }
}

// ---- Pages

std::string WebServer::StatusJson() {
    WebStatus now;
    {
        platform::MutexLocker guard(statusLock);
        now = status;
    }
    std::string json = "{\"mode\":" + std::to_string(now.mode) +
                       ",\"modeText\":" + platform::JsonString(now.modeText) +
                       ",\"modeStored\":" + (now.modeStored ? "true" : "false") +
                       ",\"detecting\":" + (now.detecting ? "true" : "false") +
                       ",\"preview\":" + (now.preview ? "true" : "false") +
                       ",\"check\":" + platform::JsonString(now.check) + ",\"cameras\":[";
    for (size_t i = 0; i < now.cameras.size(); ++i) {
        const WebCameraStatus &camera = now.cameras[i];
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f", camera.fps);
        json += i == 0 ? "" : ",";
        json += "{\"number\":" + std::to_string(camera.number) +
                ",\"name\":" + platform::JsonString(camera.name) +
                ",\"running\":" + (camera.running ? "true" : "false") +
                ",\"state\":" + platform::JsonString(camera.state) +
                ",\"phase\":" + platform::JsonString(camera.phase) + ",\"fps\":" + fps +
                ",\"pictures\":" + std::to_string(camera.pictures) +
                ",\"messages\":" + std::to_string(camera.messages) +
                ",\"problem\":" + platform::JsonString(camera.problem) + "}";
    }
    json += "],\"queue\":{\"messages\":" +
            std::to_string(CountFiles(installRoot + "/PostBox", ".msg")) +
            ",\"indexFiles\":" + std::to_string(CountFiles(installRoot + "/PostBox", ".ipr")) +
            "},\"services\":[";
    for (size_t i = 0; i < now.services.size(); ++i) {
        // Appended, not summed: GCC 12 at -O3 warns falsely (-Wrestrict) on "," + a temporary.
        json += i == 0 ? "" : ",";
        json += platform::JsonString(now.services[i]);
    }
    json += "],\"liveViewers\":" + std::to_string(liveStreams.load()) + "}\n";
    return json;
}

std::string WebServer::HomePage(const Caller &caller) {
    WebStatus now;
    {
        platform::MutexLocker guard(statusLock);
        now = status;
    }
    std::string body = "<h1>Cameras</h1><ul>";
    for (const WebCameraStatus &camera : now.cameras) {
        const std::string number = std::to_string(camera.number);
        body += "<li><a href=\"/camera/" + number + "\">" + HtmlText(camera.name) + "</a> (" +
                HtmlText(camera.running ? camera.phase : camera.state) + ") <a href=\"/Alarm/Cam" +
                number + "/Alarm.html\">pictures</a></li>";
    }
    if (now.cameras.empty()) {
        body += "<li>no camera is configured</li>";
    }
    // The host copies the start page beside the camera pages, where its relative links
    // work; until it has, the original in Data is what there is.
    const bool copied = ::faccessat(rootFd, "Alarm/index.html", R_OK, 0) == 0;
    body += std::string("</ul><p><a href=\"") +
            (copied ? "/Alarm/index.html" : "/Data/index.html") +
            "\">Alarm pages</a> | <a href=\"/Alarm/History.html\">History</a> | "
            "<a href=\"/status\">Status</a></p>";
    if (!caller.user.empty()) {
        body += "<p>Logged in as " + HtmlText(caller.user) + "</p>";
        if (!caller.csrf.empty()) {
            body += ControlForms(caller.csrf);
        }
    }
    return Page("Cameras", body);
}

std::string WebServer::CameraPage(const WebCameraStatus &camera, const Caller &caller) {
    const std::string number = std::to_string(camera.number);
    std::string body = "<h1>" + HtmlText(camera.name) + "</h1>" +
                       "<p><img class=\"live\" src=\"/live/" + number + "\" alt=\"live view of " +
                       HtmlText(camera.name) + "\"></p><p><a href=\"/live/" + number +
                       ".jpg\">Snapshot</a> | <a href=\"/Alarm/Cam" + number +
                       "/Alarm.html\">Alarm pictures</a> | <a href=\"/\">All cameras</a></p>";
    if (!caller.csrf.empty()) {
        body += ControlForms(caller.csrf);
    }
    return Page(camera.name, body);
}

std::string WebServer::StatusPage(const Caller &caller) {
    WebStatus now;
    {
        platform::MutexLocker guard(statusLock);
        now = status;
    }
    std::string body = "<h1>Status</h1><p>Mode " + std::to_string(now.mode) + " (" +
                       HtmlText(now.modeText) + ")" + (now.modeStored ? "" : " NOT STORED") +
                       ", detection " + (now.detecting ? "on" : "off") + ", " +
                       HtmlText(now.check) +
                       "</p><table><tr><th>Camera</th><th>State</th>"
                       "<th>fps</th><th>Pictures</th><th>Messages</th><th>Problem</th></tr>";
    for (const WebCameraStatus &camera : now.cameras) {
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f", camera.fps);
        body += "<tr><td><a href=\"/camera/" + std::to_string(camera.number) + "\">" +
                HtmlText(camera.name) + "</a></td><td>" +
                HtmlText(camera.running ? camera.phase : camera.state) + "</td><td>" + fps +
                "</td><td>" + std::to_string(camera.pictures) + "</td><td>" +
                std::to_string(camera.messages) + "</td><td>" + HtmlText(camera.problem) +
                "</td></tr>";
    }
    body += "</table><ul>";
    for (const std::string &service : now.services) {
        body += "<li>" + HtmlText(service) + "</li>";
    }
    body += "</ul>";
    if (!caller.csrf.empty()) {
        body += ControlForms(caller.csrf);
    } else if (config.users.empty()) {
        body += "<p>Arming from the browser needs a user: tovrek-host web user add NAME</p>";
    }
    body += "<p><a href=\"/\">Home</a> | <a href=\"/status.json\">JSON</a></p>";
    return Page("Status", body, 5);
}

}  // namespace tovrek::host::web
