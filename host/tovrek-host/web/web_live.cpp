// Each camera's live view on the web: an endless MJPEG stream and a single snapshot, both read
// from the camera's live buffer through one shared encoder per camera.
#include <chrono>

#include "host/tovrek-host/web/live_view.h"
#include "host/tovrek-host/web/web_pages.h"
#include "host/tovrek-host/web/web_server.h"

namespace tovrek::host::web {

namespace {

constexpr auto kSnapshotWait = std::chrono::seconds(5);
constexpr char kBoundary[] = "tovrekframe";

}  // namespace

LiveView *WebServer::View(int32_t number) {
    platform::MutexLocker guard(viewsLock);
    if (stopping) {
        return nullptr;
    }
    std::unique_ptr<LiveView> &view = views[number];
    if (!view) {
        view = std::make_unique<LiveView>(static_cast<uint32_t>(number));
    }
    return view.get();
}

void WebServer::ServeLive(const Request &request, Response &response, bool snapshot) {
    Caller caller;
    if (!Authorised(request, response, &caller)) {
        return;
    }
    WebCameraStatus camera;
    if (!FindCamera(std::stoi(request.matches[1]), &camera)) {
        SetError(request, response, 404, "no such camera");
        return;
    }
    LiveView *view = View(camera.number);
    if (view == nullptr) {
        SetError(request, response, 503, "the web server is stopping");
        return;
    }
    response.SetHeader("Cache-Control", "no-store");
    if (snapshot) {
        LiveView::Viewer viewer = view->Watch();
        const LiveView::Frame frame = view->NextFrame(0, kSnapshotWait);
        if (!frame.jpeg) {
            SetError(request, response, 503,
                     "no picture from camera " + std::to_string(camera.number) + " right now");
            return;
        }
        response.SetContent(*frame.jpeg, "image/jpeg");
        return;
    }
    if (liveStreams.fetch_add(1) >= limits.liveStreams) {
        liveStreams.fetch_sub(1);
        SetError(request, response, 503, "too many live viewers; try again later");
        return;
    }
    // The stream's state lives with the provider; the releaser ends the viewing whatever way
    // the connection ends.
    struct Stream {
        LiveView::Viewer viewer;
        uint64_t sequence = 0;
        int64_t lastFrame = NowSeconds();
    };
    auto stream = std::make_shared<Stream>(Stream{view->Watch()});
    const int idleLimit = limits.streamIdleSeconds;
    response.SetEndlessStream(
        std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
        [this, view, stream, idleLimit](DataSink &sink) {
            if (stopping) {
                return false;
            }
            const LiveView::Frame frame =
                view->NextFrame(stream->sequence, std::chrono::milliseconds(500));
            if (!frame.jpeg) {
                // A camera restarting sends nothing for a while; one that never comes back ends
                // the stream rather than hold a request thread for ever.
                return NowSeconds() - stream->lastFrame < idleLimit;
            }
            stream->sequence = frame.sequence;
            stream->lastFrame = NowSeconds();
            std::string part = std::string("--") + kBoundary +
                               "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(frame.jpeg->size()) + "\r\n\r\n";
            part.append(frame.jpeg->data(), frame.jpeg->size());
            part += "\r\n";
            // One write per frame, bounded by the write time as a whole: a viewer that does not
            // take a frame within it is dropped, and holds at most that frame and the small
            // send buffer of its connection.
            return sink.Write(part.data(), part.size());
        },
        [this, stream]() mutable {
            stream.reset();
            liveStreams.fetch_sub(1);
        });
}

}  // namespace tovrek::host::web
