// The URL check on any text: it never reads outside the text, and what it accepts keeps the
// promises callers build links and connections on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view url(reinterpret_cast<const char *>(data), size);
    tovrek::platform::UrlParts parts;
    const bool accepted = tovrek::platform::ParseUrl(url, &parts);
    // The answer does not depend on whether the parts are wanted.
    Require(tovrek::platform::ParseUrl(url, nullptr) == accepted);
    if (!accepted) {
        return 0;
    }
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        Require(u > 0x20 && u != 0x7F);
    }
    Require(!parts.scheme.empty() && !parts.host.empty());
    Require(parts.port >= -1 && parts.port <= 65535);
    Require(parts.path.empty() || parts.path.front() == '/');
    // Every part is text of the URL itself, never something made up.
    for (const std::string *part :
         {&parts.userInfo, &parts.host, &parts.path, &parts.query, &parts.fragment}) {
        Require(url.find(*part) != std::string_view::npos);
    }
    return 0;
}
