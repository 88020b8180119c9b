// Network cameras (RTSP, HTTP MJPEG, HTTP JPEG pictures) as capture devices: what a definition
// holds and where the provider finds the definitions.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tovrek::media {

// Monikers of network cameras: "@network:<number>".
inline constexpr char16_t kNetworkPrefix[] = u"@network:";

struct NetworkCameraConfig {
    int number = 0;          // stable: the moniker is "@network:<number>"
    std::string name;        // the friendly name devices lists
    std::string url;         // rtsp://, rtsps://, http://, https://; never holds credentials
    std::string user;
    std::string password;    // clear text in memory only; never logged or shown
    std::string transport = "tcp";  // RTSP: "tcp" or "udp"
};

// The definitions are kept by a layer above this one (the settings store, which enciphers the
// password). It installs a source once at start-up; until then there are no network cameras.
// The provider calls the source on each enumeration and open, from any thread.
using NetworkCameraSource = std::function<std::vector<NetworkCameraConfig>()>;
void SetNetworkCameraSource(NetworkCameraSource source);

// The URL as it may be shown: user, password and query values that look like credentials
// removed ("rtsp://gate.lan/stream1").
std::string ShownUrl(const std::string &url);

}  // namespace tovrek::media
