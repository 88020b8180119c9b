// Network cameras (RTSP, HTTP MJPEG, HTTP JPEG pictures) as capture devices: what a definition
// holds and where the provider finds the definitions.
// https:// certificates are checked; an rtsps:// camera's is not (FFmpeg's RTSP client cannot),
// so its login is protected against listeners but not against an impostor.
#pragma once

#include <chrono>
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

// Opening a network camera never connects: it takes the format this process last learnt of the
// stream, else 640x480 at 10 frames/s (every picture is scaled to the camera's format). This
// connects once, within the open limit, and remembers the stream's format for the opens that
// follow; a failure is remembered for 30 s and answered at once meanwhile. False with the
// reason (no credentials). Any thread.
bool LearnNetworkCameraFormat(const NetworkCameraConfig &config, std::string *error);

// What one short connection to a camera found (`network check`).
struct NetworkProbe {
    bool ok = false;
    std::string error;  // why not, without credentials ("401 Unauthorized")
    std::string codec;  // "H.264", "H.265", "MJPEG"
    int width = 0;
    int height = 0;
    double frameRate = 0;          // 0 when the stream does not tell
    double firstFrameSeconds = 0;  // from the start of the connection to the first picture
};
// Connects, reads the stream's format and decodes its first picture, all within `limit`.
// Any thread; blocks the caller for at most about `limit`.
NetworkProbe ProbeNetworkCamera(const NetworkCameraConfig &config, std::chrono::milliseconds limit);

// How long a network camera may take for each step, and the back-off between connections.
struct NetworkTimeLimits {
    std::chrono::milliseconds open{5000};        // connect, log in, learn the format
    std::chrono::milliseconds read{5000};        // a read that brings nothing
    std::chrono::milliseconds noPicture{10000};  // data, but no picture decoded
    std::chrono::milliseconds close{1000};
    std::chrono::milliseconds stop{2000};  // Stop waits this long for the reading thread
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{30000};
};
NetworkTimeLimits CurrentNetworkTimeLimits();
// Tests shorten the limits; devices started afterwards use them.
void SetNetworkTimeLimits(const NetworkTimeLimits &limits);

}  // namespace tovrek::media
