// A parsed HTTP request, the response a handler fills in, and the table of routes. The
// transport (http_transport.h) reads and bounds requests and writes responses; handlers only
// see these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tovrek::host::web {

struct CaseLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

struct Request {
    std::string method;  // GET for HEAD too: the transport leaves the body out
    bool head = false;
    std::string target;  // as sent
    std::string path;    // percent-decoded, without the query
    std::multimap<std::string, std::string, CaseLess> headers;
    std::multimap<std::string, std::string> params;  // query, then a form body
    std::string body;
    std::string remoteAddress;
    std::vector<std::string> matches;  // the route's groups, [0] the whole path

    std::string Header(const std::string &name) const;
    std::string Param(const std::string &name) const;
};

// Where a streamed body goes; every write is bounded by the transport's write time.
class DataSink {
public:
    virtual ~DataSink() = default;
    virtual bool Write(const char *data, size_t size) = 0;
};

// Writes (part of) a body; false ends it (and the connection).
using ContentProvider = std::function<bool(DataSink &sink)>;

class Response {
public:
    Response() = default;
    ~Response();
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;

    void SetHeader(const std::string &name, const std::string &value);
    void SetContent(std::string content, const std::string &type);
    void SetRedirect(const std::string &location, int code);
    // A body of `size` bytes written by `provider`, called until it has written them all.
    void SetSizedStream(uint64_t size, const std::string &type, ContentProvider provider,
                        std::function<void()> releaser);
    // A body written by repeated calls of `provider` until it answers false; the connection
    // ends with it, and the kernel holds little of it (a viewer that stops reading is found
    // out within the write time).
    void SetEndlessStream(const std::string &type, ContentProvider provider,
                          std::function<void()> releaser);

    // For the transport.
    bool Streamed() const { return static_cast<bool>(provider); }
    bool Endless() const { return endless; }
    uint64_t StreamSize() const { return streamSize; }
    const ContentProvider &Provider() const { return provider; }

private:
    ContentProvider provider;
    std::function<void()> releaser;  // runs once, whatever way the response ends
    uint64_t streamSize = 0;
    bool endless = false;
};

using Handler = std::function<void(const Request &request, Response &response)>;

// Routes by method and a regular expression that must match the whole decoded path.
// Written before the server starts, read by the request threads.
class Router {
public:
    void Get(const std::string &pattern, Handler handler);
    void Post(const std::string &pattern, Handler handler);
    // Runs the matching handler; 404 (or 405 for another method) when there is none.
    void Route(Request &request, Response &response) const;

private:
    struct Entry {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Entry> entries;
};

// "%41b+c" -> "Ab c" (plus as space only where forms use it); false on a bad escape.
bool PercentDecode(const std::string &text, bool plusIsSpace, std::string *out);
// a=1&b=2 into params; pairs that do not decode are dropped.
void ParseQuery(const std::string &query, std::multimap<std::string, std::string> *params);

const char *StatusText(int code);

}  // namespace tovrek::host::web
