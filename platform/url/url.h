// A small URL parser: splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]" and
// accepts only URLs whose parts are well formed.
#pragma once

#include <string>
#include <string_view>

namespace tovrek::platform {

struct UrlParts {
    std::string scheme;  // lower-cased
    std::string userInfo;
    std::string host;  // a name, an IPv4 address or a bracketed IPv6 literal
    int port = -1;  // -1 when the URL names none
    std::string path;  // starts with "/" or is empty
    std::string query;  // without the "?"
    std::string fragment;  // without the "#"
};

// True when url has a scheme, "://", a non-empty host made of name characters (letters,
// digits, "-", ".", "_", "~" and %-escapes) or an IP literal, an optional port 0..65535 and no
// control characters or blanks anywhere. parts may be null.
bool ParseUrl(std::string_view url, UrlParts *parts);

}  // namespace tovrek::platform
