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

#include "host/tovrek-host/web/web_settings.h"
#include "platform/base/mutex.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace tovrek::host::web {

class LiveView;
class BoundedTaskQueue;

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
    int threads = 16;            // request threads
    int queuedConnections = 16;  // accepted connections waiting for a thread; then accept waits
    int liveStreams = 8;         // MJPEG viewers at once, so pages and controls keep threads
    int readTimeoutSeconds = 5;
    int writeTimeoutSeconds = 5;  // a viewer that stops reading is dropped after this
    int keepAliveSeconds = 5;
    int keepAliveRequests = 50;
    size_t payloadBytes = 16 * 1024;
    int sessions = 64;
    int streamIdleSeconds = 30;  // a live stream without frames this long ends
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
    // address, port, certificate or key cannot be used.
    bool Start(std::string *why);
    void Stop();

    void SetStatus(WebStatus status);
    // Readable while control requests wait for the host's thread.
    int ControlFd() const { return controlFd; }
    void ServeControl(const ControlHandler &handler);

    // "web server: https://ADDRESS:PORT/, N live viewer(s)".
    std::string StatusLine() const;
    std::string Url() const;

private:
    struct Session {
        std::string user;
        std::string csrf;
        int64_t expires = 0;  // steady clock seconds
    };
    struct Attempts {
        std::vector<int64_t> failures;  // steady clock seconds of the recent failures
        int64_t lockedUntil = 0;
    };
    struct ControlRequest;
    // Who is asking: a named user (session or Basic), or nobody when the server has no users.
    struct Caller {
        bool allowed = false;
        std::string user;
        std::string csrf;
    };

    void Routes();
    Caller Authenticate(const httplib::Request &request, httplib::Response &response,
                        bool *refused);
    bool Authorised(const httplib::Request &request, httplib::Response &response, Caller *caller);
    bool CheckPassword(const std::string &address, const std::string &user,
                       const std::string &password, int *retryAfter);
    void ServeFile(const httplib::Request &request, httplib::Response &response);
    void ServeLive(const httplib::Request &request, httplib::Response &response, bool snapshot);
    void ServeControlRequest(const httplib::Request &request, httplib::Response &response);
    void ServeLogin(const httplib::Request &request, httplib::Response &response);
    std::string StatusJson();
    std::string StatusPage(const Caller &caller);
    std::string HomePage(const Caller &caller);
    std::string CameraPage(const WebCameraStatus &camera, const Caller &caller);
    bool FindCamera(int32_t number, WebCameraStatus *camera);
    LiveView *View(int32_t number);

    const std::string installRoot;
    const WebConfig config;
    const WebLimits limits;
    int rootFd = -1;
    int controlFd = -1;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    platform::Mutex queueLock;  // guards taskQueue
    // Owned by the server while it listens.
    BoundedTaskQueue *taskQueue GUARDED_BY(queueLock) = nullptr;
    std::atomic<bool> stopping{false};
    int boundPort = 0;

    mutable platform::Mutex statusLock;  // guards status
    WebStatus status GUARDED_BY(statusLock);

    platform::Mutex viewsLock;  // guards views
    std::map<int32_t, std::unique_ptr<LiveView>> views GUARDED_BY(viewsLock);
    std::atomic<int> liveStreams{0};

    platform::Mutex sessionLock;  // guards sessions and attempts
    std::map<std::string, Session> sessions GUARDED_BY(sessionLock);
    std::map<std::string, Attempts> attempts GUARDED_BY(sessionLock);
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
