// The web server's routes: the table every request goes through, the install root's files and
// the controls. A new page is one more entry in Routes().
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <future>
#include <map>

#include "host/tovrek-host/web/web_pages.h"
#include "host/tovrek-host/web/web_server.h"

namespace tovrek::host::web {

namespace {

// Counts only requests the host's thread has not taken yet: ServeControl swaps the whole queue
// out, so the room is free again before the taken requests are answered.
constexpr size_t kQueuedControls = 8;
// How long one server thread may be held by a control. The host can still run the command after
// the wait ends.
constexpr auto kControlAnswerTime = std::chrono::seconds(10);

// The text after the last dot of the last path part, in lower case: "/Alarm/12/A.JPG" gives "jpg".
// A dot before the last slash belongs to a directory, so "/Data/v1.2/file" gives "", as does a
// path without a dot.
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

// The table is also the list of file types that may be served: ServablePath and ServeFile refuse a
// path when this returns nullptr. Adding an entry here therefore opens that type under both served
// directories.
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
    // O_NONBLOCK keeps the open of a FIFO from hanging a server thread; ServeFile turns away
    // whatever is not a regular file afterwards.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    // Only a missing system call leads to the walk below. Any other failure, such as a step out of
    // the root, is final and returns -1, so a refusal is not tried again by other means.
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    // Kernels before 5.6: walk part by part and refuse every link.
    platform::UniqueFd dir(::dup(rootFd));
    size_t start = 0;
    // For "Alarm/12/a.jpg" this opens Alarm, then 12 inside it, then a.jpg for reading. The walk
    // does not look for ".." itself; it relies on ServablePath having refused such parts. A
    // directory that cannot be opened leaves dir invalid, which ends the loop with -1.
    while (dir.IsValid()) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash - start);
        const bool last = slash == std::string::npos;
        // O_PATH with O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes that fail for
        // the parts in the middle.
        const int next = ::openat(dir.Get(), part.c_str(),
                                  O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                                      (last ? O_RDONLY : O_PATH | O_DIRECTORY));
        if (last) {
            return next;
        }
        dir.Reset(next);
        start = slash + 1;
    }
    return -1;
}

// Where an open file really is: a link planted inside the root may lead from a served name to
// a file that is never served (Alarm/x.html -> ../Data/Error.log).
std::string RealPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length. On
    // failure the result is empty, which ServeFile treats as outside the served places. For a
    // deleted file Linux appends " (deleted)", which then fails the file type check.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Start calls this before it creates the transport; the router is read without a lock once
// requests run, so no route may be added later. Where Authorised returns false the handler leaves
// the response as it stands.
void WebServer::Routes() {
    router.Get("/", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.SetHeader("Cache-Control", "no-cache");
            response.SetContent(HomePage(caller), "text/html; charset=utf-8");
        }
    });
    // The one page here with no Authorised check, since a visitor needs it to become a user.
    router.Get("/login", [](const Request &, Response &response) {
        response.SetHeader("Cache-Control", "no-store");
        response.SetContent(
            Page("Log in",
                 "<h1>Log in</h1><form method=\"post\" action=\"/login\">"
                 "<p><label>User <input name=\"user\" autocomplete=\"username\"></label></p>"
                 "<p><label>Password <input name=\"password\" type=\"password\" "
                 "autocomplete=\"current-password\"></label></p>"
                 "<p><button>Log in</button></p></form>"),
            "text/html; charset=utf-8");
    });
    router.Post("/login", [this](const Request &request, Response &response) {
        ServeLogin(request, response);
    });
    router.Post("/logout", [this](const Request &request, Response &response) {
        ServeLogout(request, response);
    });
    router.Get("/status.json", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.SetHeader("Cache-Control", "no-store");
            response.SetContent(StatusJson(), "application/json");
        }
    });
    router.Get("/status", [this](const Request &request, Response &response) {
        Caller caller;
        if (Authorised(request, response, &caller)) {
            response.SetHeader("Cache-Control", "no-store");
            response.SetContent(StatusPage(caller), "text/html; charset=utf-8");
        }
    });
    router.Post("/control", [this](const Request &request, Response &response) {
        ServeControlRequest(request, response);
    });
    router.Get(R"(/camera/(\d{1,9}))", [this](const Request &request, Response &response) {
        Caller caller;
        if (!Authorised(request, response, &caller)) {
            return;
        }
        WebCameraStatus camera;
        // At most nine digits match, so the largest number is 999999999, which fits an int32_t and
        // cannot make stoi throw.
        if (!FindCamera(std::stoi(request.matches[1]), &camera)) {
            SetError(request, response, 404, "no such camera");
            return;
        }
        response.SetHeader("Cache-Control", "no-cache");
        response.SetContent(CameraPage(camera, caller), "text/html; charset=utf-8");
    });
    router.Get(R"(/live/(\d{1,9}))", [this](const Request &request, Response &response) {
        ServeLive(request, response, false);
    });
    router.Get(R"(/live/(\d{1,9})\.jpg)", [this](const Request &request, Response &response) {
        ServeLive(request, response, true);
    });
    router.Get(R"(/(Data|Alarm)/.*)", [this](const Request &request, Response &response) {
        ServeFile(request, response);
    });
}

bool ServablePath(const std::string &path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos ||
        (path.rfind("/Data/", 0) != 0 && path.rfind("/Alarm/", 0) != 0) ||
        ContentType(LowerExtension(path)) == nullptr) {
        return false;
    }
    // Checks each part between slashes, starting after the leading one. "/Alarm/../x.html" passes
    // "Alarm" and stops at "..", and "/Data//a.jpg" stops at the empty part. The last part sets
    // end to the path's size, so start moves past it and the loop ends.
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

// Checks the name first, then the file it opened: the path's text, the open beneath the root, and
// last the real place and type of the descriptor. The later checks use the open descriptor, so
// renaming the path meanwhile cannot swap in another file.
void WebServer::ServeFile(const Request &request, Response &response) {
    Caller caller;
    if (!Authorised(request, response, &caller)) {
        return;
    }
    if (!ServablePath(request.path)) {
        SetError(request, response, 404, "not found");
        return;
    }
    auto fd =
        std::make_shared<platform::UniqueFd>(OpenBeneath(rootFd.Get(), request.path.substr(1)));
    struct stat info {};
    const std::string real = fd->IsValid() ? RealPath(fd->Get()) : std::string();
    // The slash after each directory name matters: without it a sibling such as Alarm2 would match
    // too.
    const bool servedPlace =
        real.rfind(rootPath + "/Alarm/", 0) == 0 || real.rfind(rootPath + "/Data/", 0) == 0;
    if (!fd->IsValid() || ::fstat(fd->Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !servedPlace || ContentType(LowerExtension(real)) == nullptr) {
        SetError(request, response, 404, "not found");
        return;
    }
    const std::string extension = LowerExtension(request.path);
    // Built from size and modification time, so no content is read: 5000 bytes changed at second
    // 100 and 7 ns gives "5000-100.7", quotes included.
    const std::string etag = "\"" + std::to_string(info.st_size) + "-" +
                             std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + "\"";
    response.SetHeader("ETag", etag);
    // Pages change with every alarm and setting; a picture is written once under its number.
    response.SetHeader("Cache-Control",
                       extension == "html" || extension == "htm" ? "no-cache" : "max-age=300");
    char modified[64];
    tm utc{};
    ::gmtime_r(&info.st_mtim.tv_sec, &utc);
    std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    response.SetHeader("Last-Modified", modified);
    // Only the exact tag gives 304; a list of tags or a weak one gets the whole file. The headers
    // are set before this so that the 304 carries them as well.
    if (request.Header("If-None-Match") == etag) {
        response.status = 304;
        return;
    }
    // The offset lives outside the callback because each call sends one piece of at most 64 KiB.
    // With full reads, 150000 bytes go out as 65536, 65536 and 18928.
    auto offset = std::make_shared<uint64_t>(0);
    response.SetSizedStream(
        static_cast<uint64_t>(info.st_size), ContentType(extension),
        [fd, offset](DataSink &sink) {
            char buffer[64 * 1024];
            const ssize_t n =
                ::pread(fd->Get(), buffer, sizeof buffer, static_cast<off_t>(*offset));
            // A file cut while it is sent ends the connection rather than sending filler.
            if (n <= 0 || !sink.Write(buffer, static_cast<size_t>(n))) {
                return false;
            }
            *offset += static_cast<uint64_t>(n);
            return true;
        },
        [fd] { fd->Reset(); });
}

// Copies the camera out under statusLock, because SetStatus may replace the whole list at any
// moment; the page is then built without the lock. When no number matches, *camera is left
// untouched.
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

// Runs on a server thread: it checks session, token and action, queues the command, wakes the
// host's thread and waits for its reply. It looks up the session cookie itself instead of calling
// Authorised, so Basic credentials alone are not enough.
void WebServer::ServeControlRequest(const Request &request, Response &response) {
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
        // Copied so the token check and the history text need neither the lock nor an entry that
        // another request could remove.
        session = found->second;
    }
    // The token is only in the pages this session was shown: another site can make a browser
    // post here with its cookie, but cannot know the token.
    if (!SameSecret(request.Param("csrf"), session.csrf)) {
        SetError(request, response, 403, "the form is out of date; reload the page");
        return;
    }
    const std::string action = request.Param("action");
    std::string line;
    if (action == "arm" || action == "disarm") {
        line = action;
    } else if (action == "mode") {
        const std::string mode = request.Param("mode");
        // One to three digits, so 0 to 999. The command line is put together from fixed words and
        // these digits only; no other text from the form reaches the host's handler.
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
    // Shared between this thread and the queue: after a timeout this method returns, yet
    // ServeControl may still set the reply on its own copy.
    auto control = std::make_shared<ControlRequest>();
    control->request = line;
    control->how = "through the web server (web user \"" + session.user + "\" from " +
                   request.remoteAddress + ")";
    std::future<std::string> reply = control->reply.get_future();
    {
        platform::MutexLocker guard(controlLock);
        // Stop sets stopping before it takes controlLock to empty the queue, so testing it under
        // the same lock means no request is added after that and left without an answer.
        if (stopping || controls.size() >= kQueuedControls) {
            SetError(request, response, 503, "the host is busy; try again");
            return;
        }
        controls.push_back(control);
    }
    // Makes ControlFd readable. Several writes add up in the event counter and one ServeControl
    // call takes everything queued. The result is ignored because a write refused for a full
    // counter means the descriptor is readable already.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(controlFd.Get(), &one, sizeof one);
    if (reply.wait_for(kControlAnswerTime) != std::future_status::ready) {
        SetError(request, response, 503, "the host did not answer in time");
        return;
    }
    const std::string text = reply.get();
    // The reply's first word decides the status: "error: the host is stopping" from Stop becomes
    // 409. A handler must therefore begin its failures with "error", and no success with it.
    const bool failed = text.rfind("error", 0) == 0;
    response.status = failed ? 409 : 200;
    if (WantsHtml(request)) {
        response.SetContent(Page("Control", "<pre>" + HtmlText(text) +
                                                "</pre><p><a href=\"/status\">Status</a> "
                                                "<a href=\"/\">Home</a></p>"),
                            "text/html; charset=utf-8");
    } else {
        response.SetContent(text, "text/plain; charset=utf-8");
    }
}

}  // namespace tovrek::host::web
