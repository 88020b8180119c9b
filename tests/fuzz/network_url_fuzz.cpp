// The network camera's URLs on any text: the URL shown never carries the configured password or
// a control character, and the URL built for the connection keeps the camera's host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/media/network_cameras.h"
#include "platform/media/network_url.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// The input is the URL, the user and the password, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    tovrek::media::NetworkCameraConfig config;
    const size_t first = input.find('\0');
    config.url = input.substr(0, first);
    if (first != std::string::npos) {
        const size_t second = input.find('\0', first + 1);
        config.user = input.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos) {
            config.password = input.substr(second + 1);
        }
    }
    const std::string shown = tovrek::media::ShownUrl(config.url);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        Require(byte >= 0x20 && byte != 0x7F);
    }
    Require(tovrek::media::ShownUrl(shown) == shown);

    const std::string connect = tovrek::media::network_detail::ConnectUrl(config);
    const std::string shownConnect = tovrek::media::ShownUrl(connect);
    // A password long enough not to occur by chance, and not already part of the URL, is never
    // shown; and the URL shown is the stored URL's. (A password with "/", "?" or "&" could be
    // made of what is shown around a removed part, which shows nothing secret.)
    if (config.password.size() >= 6 && !Contains(config.url, config.password) &&
        config.password.find_first_of("/?&") == std::string::npos &&
        config.url.find("://") != std::string::npos) {
        Require(!Contains(shownConnect, config.password));
    }
    if (config.url.find("://") != std::string::npos && config.url.find('@') == std::string::npos) {
        Require(shownConnect == shown);
    }
    return 0;
}
