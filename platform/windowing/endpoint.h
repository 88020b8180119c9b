// Window endpoints on disk: one Unix-domain socket per window, found by title through a title
// file that its owner keeps locked for as long as the window exists.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace tovrek::platform::windowing {

// What travels over an endpoint's connection: one request packet, then for a sent message one
// reply packet. Both ends run on the same machine, so fields are in native byte order.
constexpr uint32_t kRequestMagic = 0x574D5347;
enum class RequestKind : uint32_t { Send = 1, Post = 2 };
struct RequestHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t message;
    uint32_t cbData;  // WM_COPYDATA payload bytes following the header
    uint64_t wParam;
    int64_t lParam;   // the value itself; meaningless for WM_COPYDATA
    uint64_t dwData;  // WM_COPYDATA only
};
struct ReplyFrame {
    int64_t result;
};
// The payload of one WM_COPYDATA between processes fits into one socket packet.
constexpr size_t kMaxCopyDataBytes = 64 * 1024;

// The endpoint of one window of this process. Created and destroyed on the window's thread.
class PublishedEndpoint {
public:
    // Binds and publishes; null with *error set when that fails.
    static std::unique_ptr<PublishedEndpoint> Publish(const std::string &title, uint64_t serial,
                                                      DWORD *error);
    ~PublishedEndpoint();
    PublishedEndpoint(const PublishedEndpoint &) = delete;
    PublishedEndpoint &operator=(const PublishedEndpoint &) = delete;

    int ListenFd() const { return listenFd.Get(); }

private:
    PublishedEndpoint() = default;
    UniqueFd listenFd;
    UniqueFd titleFd;  // holds the shared lock that tells finders the window is alive
    std::string socketPath;
    std::string titlePath;
};

struct FoundEndpoint {
    std::string socketPath;
    std::string titlePath;
    pid_t pid = 0;
};

// Live endpoints of other processes whose title is exactly `title`. Leftovers of processes that
// died are removed on the way.
std::vector<FoundEndpoint> FindEndpoints(const std::string &title);

// Whether the window behind a title file still exists.
bool EndpointAlive(const std::string &titlePath);

// A connected socket to the endpoint; invalid (errno set) when nobody listens there. Without
// wait, an endpoint whose owner takes no connections and whose backlog is full fails at once
// with EAGAIN instead of waiting for room.
UniqueFd ConnectEndpoint(const std::string &socketPath, bool wait = true);

}  // namespace tovrek::platform::windowing
