// The URL parser of the platform layer.
#include "platform/url/url.h"

#include <cctype>
#include <utility>

namespace tovrek::platform {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Control characters and blanks are never part of a URL; a browser would have to escape them,
// and a link handed on in a message must work as written.
bool HasForbiddenCharacter(std::string_view text) {
    for (char c : text) {
        // As unsigned values, bytes from 0x80 up are not mistaken for control characters. They
        // pass here, though the scheme and host checks still refuse them.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// Every "%" starts a two-digit hex escape.
bool EscapesWellFormed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // For "%4" the size is 2 and i + 2 is 2, so the escape is cut short and fails; "%41"
            // has size 3 and passes.
            if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
                return false;
            }
            // Skips the two digits; the loop's own step moves past the last one.
            i += 2;
        }
    }
    return true;
}

bool ValidScheme(std::string_view scheme) {
    if (scheme.empty() || !IsAlpha(scheme[0])) {
        return false;
    }
    for (char c : scheme) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool ValidRegisteredName(std::string_view host) {
    if (host.empty() || !EscapesWellFormed(host)) {
        return false;
    }
    // A "%" is accepted here because the escape check above has already shown that two hex digits
    // follow it.
    for (char c : host) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~' &&
            c != '%') {
            return false;
        }
    }
    // A name of nothing but dots names no host.
    return host.find_first_not_of('.') != std::string_view::npos;
}

bool ValidIpv6Literal(std::string_view host) {
    // "[" hex groups, ":" and an optional dotted IPv4 tail "]"; the exact group count is left
    // to the resolver, as long as the characters can form an address.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find(':') == std::string_view::npos) {
        return false;
    }
    for (char c : inner) {
        if (!IsHex(c) && c != ':' && c != '.') {
            return false;
        }
    }
    return true;
}

bool ParsePort(std::string_view text, int *port) {
    if (text.empty()) {
        *port = -1;  // "host:" names the default port
        return true;
    }
    // The length limit keeps value at 99999 or less, so it can't overflow; "65536" gets through
    // here and fails the range check. Leading zeros are accepted, so "00080" is port 80.
    if (text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

}  // namespace

// Returns false without touching parts when the URL is malformed. A null parts is allowed and
// makes the call a plain validity check.
bool ParseUrl(std::string_view url, UrlParts *parts) {
    if (url.empty() || HasForbiddenCharacter(url)) {
        return false;
    }
    size_t colon = url.find(':');
    // The first colon must be the one in "://", so "mailto:x" is refused.
    if (colon == std::string_view::npos || !ValidScheme(url.substr(0, colon)) ||
        url.substr(colon, 3) != "://") {
        return false;
    }
    UrlParts result;
    for (char c : url.substr(0, colon)) {
        result.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }

    std::string_view rest = url.substr(colon + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    // The last "@" separates the user info: "a@b@h" gives user info "a@b" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        result.userInfo = std::string(authority.substr(0, at));
        if (!EscapesWellFormed(result.userInfo)) {
            return false;
        }
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed address contains colons itself, so the port is looked for only after the closing
    // bracket, and nothing but ":" may follow it.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return false;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        if (!ValidIpv6Literal(host)) {
            return false;
        }
    } else {
        // Splitting at the first colon is enough: "h:1:2" leaves "1:2" as the port, which
        // ParsePort refuses.
        size_t portColon = authority.find(':');
        if (portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (!ValidRegisteredName(host)) {
            return false;
        }
    }
    result.host = std::string(host);
    // Without a colon ParsePort is not called, and port keeps the default value from UrlParts.
    if (hasPort && !ParsePort(portText, &result.port)) {
        return false;
    }

    // The fragment is removed before the query is looked for, because a "?" after "#" is part of
    // the fragment: "/a#b?c" has fragment "b?c" and no query.
    size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
        result.fragment = std::string(tail.substr(hash + 1));
        tail = tail.substr(0, hash);
    }
    size_t question = tail.find('?');
    if (question != std::string_view::npos) {
        result.query = std::string(tail.substr(question + 1));
        tail = tail.substr(0, question);
    }
    result.path = std::string(tail);
    // Escapes are only checked, not decoded, so the parts keep their "%41" form.
    if (!EscapesWellFormed(result.path) || !EscapesWellFormed(result.query) ||
        !EscapesWellFormed(result.fragment)) {
        return false;
    }
    if (parts != nullptr) {
        *parts = std::move(result);
    }
    return true;
}

}  // namespace tovrek::platform
