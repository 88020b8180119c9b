// Requests, responses and routes of the web server.

// Routes are std::regex. GCC 12 with the sanitizers' inlining sees a std::function inside
// libstdc++'s regex automaton as maybe uninitialised (a false positive); the state applies where
// <regex> is read, so it is set before the header that reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "host/tovrek-host/web/http_message.h"

#include <strings.h>

namespace tovrek::host::web {

// Holds what passes between the transport and the handlers, and decides which handler runs. The
// transport decodes the path with PercentDecode, fills the parameters through ParseQuery, and
// hands the request to a handler; Router::Route tries its entries in the order they were added. A
// handler only records a body or a stream provider in the Response, and the transport writes it
// out after the handler has returned. Header names compare without regard to case, so
// "content-type" finds "Content-Type".
bool CaseLess::operator()(const std::string &a, const std::string &b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::Header(const std::string &name) const {
    // A repeated header yields just one of its values, and an absent one looks the same as an
    // empty one.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string Request::Param(const std::string &name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

Response::~Response() {
    if (releaser) {
        releaser();
    }
}

void Response::SetHeader(const std::string &name, const std::string &value) {
    // Outside input never reaches a header unchecked, but a line break would split the
    // response: it is dropped rather than sent.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
        // A colon is refused in the name alone, where it would end the name early; values such as
        // URLs may hold one.
        return;
    }
    headers.emplace_back(name, value);
}

void Response::SetContent(std::string content, const std::string &type) {
    body = std::move(content);
    contentType = type;
}

void Response::SetRedirect(const std::string &location, int code) {
    status = code;
    SetHeader("Location", location);
}

// The writer first runs after the handler has returned, so whatever it uses must live until
// release runs in the destructor. The size goes out as Content-Length, which is why the writer has
// to deliver exactly that many bytes.
void Response::SetSizedStream(uint64_t size, const std::string &type, ContentProvider writer,
                              std::function<void()> release) {
    contentType = type;
    streamSize = size;
    endless = false;
    provider = std::move(writer);
    releaser = std::move(release);
}

void Response::SetEndlessStream(const std::string &type, ContentProvider writer,
                                std::function<void()> release) {
    contentType = type;
    // No length is announced for such a body, so closing the connection is what marks its end.
    endless = true;
    provider = std::move(writer);
    releaser = std::move(release);
}

void Router::Get(const std::string &pattern, Handler handler) {
    // The pattern is compiled once, here, so a malformed one throws at registration and not during
    // a request.
    entries.push_back(Entry{"GET", std::regex(pattern), std::move(handler)});
}

void Router::Post(const std::string &pattern, Handler handler) {
    entries.push_back(Entry{"POST", std::regex(pattern), std::move(handler)});
}

void Router::Route(Request &request, Response &response) const {
    bool otherMethod = false;
    for (const Entry &entry : entries) {
        std::smatch match;
        if (!std::regex_match(request.path, match, entry.pattern)) {
            continue;
        }
        if (entry.method != request.method) {
            // Only remembered, since a later entry may have the same path with the right method. A
            // GET for a path that only a POST route matches ends as 405.
            otherMethod = true;
            continue;
        }
        // The match only points into request.path, so the groups are copied out as strings; an
        // optional group that took no part becomes "".
        request.matches.assign(match.begin(), match.end());
        entry.handler(request, response);
        return;
    }
    response.status = otherMethod ? 405 : 404;
}

bool PercentDecode(const std::string &text, bool plusIsSpace, std::string *out) {
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            *out += ' ';
        } else if (c == '%') {
            // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" has size
            // 3 and passes.
            if (i + 2 >= text.size()) {
                return false;
            }
            const auto hex = [](char h) {
                return h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
            };
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            *out += static_cast<char>(high * 16 + low);
            // Steps over the two digits, and the loop's own increment moves past the escape.
            // Decoded text is not scanned again, so "%2541" gives "%41".
            i += 2;
        } else {
            *out += c;
        }
    }
    return true;
}

void ParseQuery(const std::string &query, std::multimap<std::string, std::string> *params) {
    size_t at = 0;
    // The end position itself is allowed, so an empty query makes one round with an empty pair,
    // which is skipped; at then becomes size + 1 and ends the loop.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(at, end - at);
        const size_t equals = pair.find('=');
        std::string key;
        std::string value;
        // Splitting comes before decoding, so an escaped "&" or "=" stays data. "a" gives an empty
        // value, and "a=1=2" gives "1=2".
        if (!pair.empty() && PercentDecode(pair.substr(0, equals), true, &key) &&
            (equals == std::string::npos || PercentDecode(pair.substr(equals + 1), true, &value))) {
            params->emplace(std::move(key), std::move(value));
        }
        at = end + 1;
    }
}

const char *StatusText(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 421:
            return "Misdirected Request";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            // A status without a case above goes out with this phrase, so a new code needs its own
            // entry.
            return "Unknown";
    }
}

}  // namespace tovrek::host::web
