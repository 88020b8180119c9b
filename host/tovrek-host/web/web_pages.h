// What the web server's parts share inside this folder: the session cookie, the error page, the
// control forms and the small request helpers.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "host/tovrek-host/web/http_message.h"
#include "host/tovrek-host/web/web_server.h"

namespace tovrek::host::web {

constexpr char kSessionCookie[] = "tovrek_session";
constexpr char kLogPrefix[] = "Host: web server: ";

int64_t NowSeconds();
std::string CookieValue(const Request &request, const std::string &name);
bool SameSecret(const std::string &a, const std::string &b);
bool WantsHtml(const Request &request);
void SetPlain(Response &response, int code, const std::string &text);
std::string Page(const std::string &title, const std::string &body, int refreshSeconds = 0);
// One page for every route that ends a request with an error a person reads.
void SetError(const Request &request, Response &response, int code, const std::string &text);
// The control forms; the token ties each to the session that was shown it.
std::string ControlForms(const std::string &csrf);
size_t CountFiles(const std::string &dir, const std::string &extension);

// A control waiting for the host's thread.
struct WebServer::ControlRequest {
    std::string request;
    std::string how;
    std::promise<std::string> reply;
};

}  // namespace tovrek::host::web
