// The web server's own pages (start, camera, status and its JSON) and what they share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <openssl/crypto.h>
#include <unistd.h>

#include "host/tovrek-host/web/web_pages.h"
#include "host/tovrek-host/web/web_server.h"
#include "platform/base/text_forms.h"

namespace tovrek::host::web {

// Seconds of the steady clock, which setting the system time does not move, so session expiry,
// login locks and stream idle times keep their length. The zero point is arbitrary: use the values
// for differences and comparisons within this process, not as dates and not in anything kept
// across a restart.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Walks the header piece by piece between semicolons and returns the first match, its value taken
// as sent, without decoding. A missing cookie and one with an empty value both give "", which
// Authenticate takes as no session.
std::string CookieValue(const Request &request, const std::string &name) {
    const std::string header = request.Header("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string part = header.substr(at, end - at);
        // In "a=1; b=2" the second piece is " b=2"; without dropping the leading space its name
        // would not match at position 0. A piece of spaces alone becomes empty and matches
        // nothing.
        const size_t first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        // The "=" belongs to the comparison, so a search for "id" does not stop at "id2=7".
        if (part.rfind(name + "=", 0) == 0) {
            return part.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return "";
}

// Two empty strings do not match, so a missing token never counts as a right one. The sizes must
// be equal before CRYPTO_memcmp runs, because it reads a.size() bytes from both; only the contents
// are compared in constant time, not the length.
bool SameSecret(const std::string &a, const std::string &b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
bool WantsHtml(const Request &request) {
    return request.Header("Accept").find("text/html") != std::string::npos;
}

void SetPlain(Response &response, int code, const std::string &text) {
    response.status = code;
    response.SetContent(text + "\n", "text/plain; charset=utf-8");
}

// The title is escaped here, but the body goes in as it is: callers must pass every outside text
// in it through HtmlText first. A refreshSeconds of 0 or less leaves the page without automatic
// reload.
std::string Page(const std::string &title, const std::string &body, int refreshSeconds) {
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

// Takes the message unescaped, since only the HTML branch needs escaping; a caller that escaped it
// first would show entities to the reader.
void SetError(const Request &request, Response &response, int code, const std::string &text) {
    response.status = code;
    if (WantsHtml(request)) {
        response.SetContent(
            Page("Error", "<p>" + HtmlText(text) + "</p><p><a href=\"/\">Home</a></p>"),
            "text/html; charset=utf-8");
    } else {
        response.SetContent(text + "\n", "text/plain; charset=utf-8");
    }
}

// Each form carries its own copy of the token because a browser posts only the fields of the form
// submitted. Log out needs it too: ServeLogout ends the session only when the token matches. The
// page builders call this only with a token that is not empty.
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

// Looks at the directory itself, not below it; the extension includes its dot and must match in
// case. Errors do not throw: a directory that cannot be opened counts as 0, and one that fails
// midway gives the count reached so far.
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
// One pass over the input, so the "&" of an entity just written is not escaped again: "<b>"
// becomes "&lt;b&gt;". Both kinds of quotes are replaced, which lets the result stand inside a
// quoted attribute as well as between tags. Other bytes, UTF-8 sequences included, pass unchanged.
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

std::string WebServer::StatusJson() {
    WebStatus now;
    {
        // The status is copied under the lock and the text built from the copy, so the lock is not
        // held while the queue directory is read, and all camera fields come from one moment.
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
        // Written without quotes as a JSON number with one decimal: 24.96 gives 25.0.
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
    // The queue is counted on disk at each request, so these numbers can be newer than the copied
    // status around them. The directory is walked twice, and files that come or go between the two
    // walks may show in one count only.
    json += "],\"queue\":{\"messages\":" +
            std::to_string(CountFiles(installRoot + "/PostBox", ".msg")) +
            ",\"indexFiles\":" + std::to_string(CountFiles(installRoot + "/PostBox", ".ipr")) +
            "},\"services\":[";
    for (size_t i = 0; i < now.services.size(); ++i) {
        // Appended, not summed: GCC 12 at -O3 warns falsely (-Wrestrict) on "," + a temporary.
        json += i == 0 ? "" : ",";
        json += platform::JsonString(now.services[i]);
    }
    // Counts the open endless streams; a snapshot holds a viewer of its view but does not raise
    // this number.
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
    const bool copied = ::faccessat(rootFd.Get(), "Alarm/index.html", R_OK, 0) == 0;
    body += std::string("</ul><p><a href=\"") +
            (copied ? "/Alarm/index.html" : "/Data/index.html") +
            "\">Alarm pages</a> | <a href=\"/Alarm/History.html\">History</a> | "
            "<a href=\"/status\">Status</a></p>";
    // Three kinds of caller meet here: a session has a name and a token and gets the forms, Basic
    // credentials have a name but no token and get only the name, and a server without users has
    // neither.
    if (!caller.user.empty()) {
        body += "<p>Logged in as " + HtmlText(caller.user) + "</p>";
        if (!caller.csrf.empty()) {
            body += ControlForms(caller.csrf);
        }
    }
    return Page("Cameras", body);
}

// The picture's address is the endless stream, so an open page holds one of the limited live
// streams until its connection ends; the ".jpg" link fetches a single frame instead. The camera's
// name is escaped in the body but passed raw as the title, which Page escapes itself.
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
    // "NOT STORED" appears beside the mode only when modeStored is false; the rest of the line is
    // the same in both cases.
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
    // The hint about adding a user is only for a server that has none. A caller with Basic
    // credentials sees neither forms nor hint, since users exist and only a login through the form
    // brings a token.
    if (!caller.csrf.empty()) {
        body += ControlForms(caller.csrf);
    } else if (config.users.empty()) {
        body += "<p>Arming from the browser needs a user: tovrek-host web user add NAME</p>";
    }
    body += "<p><a href=\"/\">Home</a> | <a href=\"/status.json\">JSON</a></p>";
    // The page reloads itself every 5 seconds, and each reload takes a fresh copy of the status.
    return Page("Status", body, 5);
}

}  // namespace tovrek::host::web
