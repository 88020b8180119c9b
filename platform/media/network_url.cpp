// Building and showing network camera URLs without ever letting a credential into a shown text.
#include "platform/media/network_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tovrek::media {

namespace network_detail {

namespace {

// Where the authority of "scheme://authority/..." begins and ends; npos when there is no "://".
struct Authority {
    size_t begin = std::string::npos;
    size_t end = std::string::npos;
};

Authority FindAuthority(const std::string &url) {
    Authority found;
    const size_t marker = url.find("://");
    if (marker == std::string::npos) {
        return found;
    }
    found.begin = marker + 3;
    found.end = url.find_first_of("/?#", found.begin);
    if (found.end == std::string::npos) {
        found.end = url.size();
    }
    return found;
}

std::string PercentEncode(const std::string &text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool IsSecretParameter(const std::string &name) {
    static constexpr std::array<std::string_view, 14> kSecretWords = {
        "user",  "username", "login",  "password", "passwd", "pass", "pwd",
        "token", "auth",     "secret", "key",      "apikey", "sig",  "signature"};
    const std::string word = Lower(name);
    return std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end();
}

std::string ConnectUrl(const NetworkCameraConfig &config) {
    const Authority authority = FindAuthority(config.url);
    if (authority.begin == std::string::npos) {
        return config.url;
    }
    // Only the host part of the authority stays: a stored URL never holds credentials, and if one
    // did, the configured ones are the ones meant.
    const std::string hostPart =
        config.url.substr(authority.begin, authority.end - authority.begin);
    const size_t at = hostPart.rfind('@');
    const std::string host = at == std::string::npos ? hostPart : hostPart.substr(at + 1);
    std::string userInfo;
    if (!config.user.empty() || !config.password.empty()) {
        userInfo = PercentEncode(config.user);
        if (!config.password.empty()) {
            userInfo += ':' + PercentEncode(config.password);
        }
        userInfo += '@';
    }
    return config.url.substr(0, authority.begin) + userInfo + host +
           config.url.substr(authority.end);
}

}  // namespace network_detail

std::string ShownUrl(const std::string &url) {
    std::string shown = url;
    const network_detail::Authority authority = network_detail::FindAuthority(shown);
    if (authority.begin != std::string::npos) {
        // A password with an unencoded "/" would end the authority early, so the credentials
        // reach up to the last "@" before the query: a path with an "@" loses a little of what
        // is shown rather than a password leaking.
        const size_t queryBegin = shown.find_first_of("?#", authority.begin);
        const size_t limit = queryBegin == std::string::npos ? shown.size() : queryBegin;
        const size_t at = limit == 0 ? std::string::npos : shown.rfind('@', limit - 1);
        if (at != std::string::npos && at >= authority.begin) {
            shown.erase(authority.begin, at + 1 - authority.begin);
        }
    }
    // Query parameters that look like credentials go, with their values.
    // The query is what follows the first "?" before any "#"; a "?" in the fragment is text.
    const size_t hash = shown.find('#');
    const size_t question = shown.find('?');
    if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
        const size_t queryEnd = hash == std::string::npos ? shown.size() : hash;
        std::string kept;
        size_t start = question + 1;
        while (start <= queryEnd) {
            size_t stop = shown.find('&', start);
            if (stop == std::string::npos || stop > queryEnd) {
                stop = queryEnd;
            }
            const std::string parameter = shown.substr(start, stop - start);
            const std::string name = parameter.substr(0, parameter.find('='));
            if (!parameter.empty() && !network_detail::IsSecretParameter(name)) {
                kept += (kept.empty() ? "" : "&") + parameter;
            }
            start = stop + 1;
        }
        shown =
            shown.substr(0, question) + (kept.empty() ? "" : "?" + kept) + shown.substr(queryEnd);
    }
    // A shown text is one line of printable characters; the stand-in is no character a URL
    // gives a meaning to.
    for (char &c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '_';
        }
    }
    return shown;
}

}  // namespace tovrek::media
