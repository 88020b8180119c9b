// The host's web server: the install root's pages and pictures, each camera's live view
// (MJPEG and a snapshot), a status page and JSON for dashboards, and arm/disarm/mode through an
// authenticated, CSRF-safe form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/tovrek-host/web/http_message.h"
#include "host/tovrek-host/web/http_transport.h"
#include "host/tovrek-host/web/web_settings.h"
#include "platform/base/mutex.h"
#include "platform/base/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tovrek::host::web {

class LiveView;

// What the host shows of a camera, handed over at every refresh. Every text is UTF-8, as the
// pages and the JSON declare: the host converts the records' Latin-1 names before they get here.
struct WebCameraStatus {
    int32_t number = 0;
    std::string name;
    bool running = false;
    std::string state;  // "running", "disabled" or why it does not run
    std::string phase;  // off, leave, armed, enter, alarm
    double fps = 0;
    uint64_t pictures = 0;
    int messages = 0;
    std::string problem;
};

struct WebStatus {
    int32_t mode = 0;
    std::string modeText;
    bool modeStored = true;
    bool detecting = false;
    bool preview = false;
    std::string check;
    std::vector<WebCameraStatus> cameras;
    std::vector<std::string> services;
};

// Limits of the server; each bounds what one client, or many, can make the host hold.
struct WebLimits {
    HttpLimits http;      // connections, requests and their times
    int liveStreams = 8;  // MJPEG viewers at once, so pages and controls keep threads
    int sessions = 64;
    int streamIdleSeconds = 30;  // a live stream without frames this long ends
    int loginFailures = 5;       // failed logins of one address or one user name ...
    int loginWindowSeconds = 60;   // ... within this time ...
    int loginLockSeconds = 60;     // ... refuse its logins this long
    int bindRetryMaxSeconds = 30;  // the longest wait between tries at a port another holds
};

// Recent failed logins of one address or one user name.
struct LoginAttempts {
    std::vector<int64_t> failures;  // steady clock seconds of the recent failures
    int64_t lockedUntil = 0;
    int64_t lastFailure = 0;
};

// Created, started, fed and stopped on the host's thread; the requests run on the server's
// own threads and reach the host only through SetStatus (copied under statusLock) and the
// control queue, which the host serves on its thread (ServeControl).
class WebServer {
public:
    // request: "arm", "disarm" or "mode N"; how: who asked, for the history. Returns the
    // host's reply.
    using ControlHandler =
        std::function<std::string(const std::string &request, const std::string &how)>;

    WebServer(std::string installRoot, WebConfig config, WebLimits limits = WebLimits());
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving; false with *why when the configuration may not listen or the
    // address, certificate or key cannot be used. A port that another program holds is tried
    // again with a growing pause until it is free (StatusLine says who holds it meanwhile).
    bool Start(std::string *why);
    bool Listening() const { return listening; }
    void Stop();

    void SetStatus(WebStatus status);
    // Readable while control requests wait for the host's thread.
    int ControlFd() const { return controlFd.Get(); }
    void ServeControl(const ControlHandler &handler);

    // "web server: https://ADDRESS:PORT/, N live viewer(s)", or why it does not listen yet.
    std::string StatusLine() const;
    std::string Url() const;

private:
    struct Session {
        std::string user;
        std::string csrf;
        int64_t expires = 0;  // steady clock seconds
    };
    struct ControlRequest;
    // Who is asking: a named user (session or Basic), or nobody when the server has no users.
    struct Caller {
        bool allowed = false;
        std::string user;
        std::string csrf;
    };

    // Transport and dispatch (web_server.cpp).
    bool CreateTls(std::string *why);
    void BindLoop();
    void Dispatch(Request &request, Response &response);
    bool KnownHost(const std::string &host) const;
    // Authentication (web_auth.cpp).
    Caller Authenticate(const Request &request, Response &response, bool *refused);
    bool Authorised(const Request &request, Response &response, Caller *caller);
    bool CheckPassword(const std::string &address, const std::string &user,
                       const std::string &password, int *retryAfter);
    int LockedFor(const std::string &address, const std::string &user, int64_t now)
        REQUIRES(sessionLock);
    void CountFailure(const std::string &address, const std::string &user, int64_t now)
        REQUIRES(sessionLock);
    void ServeLogin(const Request &request, Response &response);
    void ServeLogout(const Request &request, Response &response);
    // Routes and pages (web_routes.cpp).
    void Routes();
    void ServeFile(const Request &request, Response &response);
    void ServeControlRequest(const Request &request, Response &response);
    std::string StatusJson();
    std::string StatusPage(const Caller &caller);
    std::string HomePage(const Caller &caller);
    std::string CameraPage(const WebCameraStatus &camera, const Caller &caller);
    bool FindCamera(int32_t number, WebCameraStatus *camera);
    // Live views (web_live.cpp).
    void ServeLive(const Request &request, Response &response, bool snapshot);
    LiveView *View(int32_t number);

    const std::string installRoot;
    const WebConfig config;
    const WebLimits limits;
    platform::UniqueFd rootFd;
    std::string rootPath;  // the install root's real path, for the served files' real paths
    platform::UniqueFd controlFd;
    SSL_CTX *tls = nullptr;
    Router router;  // written before the transport starts, read-only after
    std::unique_ptr<HttpTransport> transport;
    std::thread binder;  // tries the port again while another program holds it
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
    std::atomic<int> boundPort{0};
    mutable platform::Mutex bindLock;  // guards bindProblem; with bindWake, the binder's pause
    platform::ConditionVariable bindWake;
    std::string bindProblem GUARDED_BY(bindLock);

    mutable platform::Mutex statusLock;  // guards status
    WebStatus status GUARDED_BY(statusLock);

    platform::Mutex viewsLock;  // guards views
    std::map<int32_t, std::unique_ptr<LiveView>> views GUARDED_BY(viewsLock);
    std::atomic<int> liveStreams{0};

    platform::Mutex sessionLock;  // guards sessions, addressAttempts, userAttempts
    std::map<std::string, Session> sessions GUARDED_BY(sessionLock);
    std::map<std::string, LoginAttempts> addressAttempts GUARDED_BY(sessionLock);
    std::map<std::string, LoginAttempts> userAttempts GUARDED_BY(sessionLock);
    platform::Mutex passwordLock;  // one password check at a time: each costs a core for a while

    platform::Mutex controlLock;  // guards controls
    std::vector<std::shared_ptr<ControlRequest>> controls GUARDED_BY(controlLock);
};

// Text made safe inside HTML.
std::string HtmlText(const std::string &text);

// A request path the server may map into the install root: under /Data or /Alarm, no empty,
// "." or ".." part, no part starting with '.', no NUL or backslash, and a served file type.
bool ServablePath(const std::string &path);

}  // namespace tovrek::host::web
