// A camera's live picture for the web: the frames of its live buffer, each encoded once as a
// baseline JPEG and shared by every viewer, read only while somebody watches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/mutex.h"

namespace tovrek::host::web {

// Encodes a live-buffer frame (24-bit blue-green-red; rows bottom-up for a positive height,
// top-down for a negative one; only the rows the pixels hold) as a baseline JPEG. False with
// *error when the frame is not usable or libjpeg gives up.
bool EncodeLiveJpeg(int32_t width, int32_t height, const uint8_t *pixels, size_t pixelBytes,
                    int quality, std::string *jpeg, std::string *error);

// Created and stopped by the web server; the reading and encoding run on the view's own thread,
// NextFrame and the Viewer tokens on the server's request threads. The camera's streaming thread
// only writes the shared section and sets events, so nothing here can hold it up.
class LiveView {
public:
    struct Frame {
        uint64_t sequence = 0;  // 0: none
        std::shared_ptr<const std::string> jpeg;
    };

    explicit LiveView(uint32_t cameraNumber);
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // While one is held the view reads and encodes frames; dropped, the view goes idle.
    class Viewer {
    public:
        explicit Viewer(LiveView *liveView) : view(liveView) {}
        Viewer(Viewer &&other) noexcept : view(std::exchange(other.view, nullptr)) {}
        Viewer &operator=(Viewer &&) = delete;
        ~Viewer();

    private:
        LiveView *view;
    };
    Viewer Watch();

    // The newest frame when its sequence is above `after`, waiting at most `timeout` for one;
    // a Frame without jpeg when none came (or the view stops).
    Frame NextFrame(uint64_t after, std::chrono::milliseconds timeout);
    void Stop();

    int Viewers() const { return viewers.load(); }
    uint64_t FramesEncoded() const { return encoded.load(); }
    // Microseconds spent encoding, for the bench's account of the cost per frame.
    uint64_t EncodeMicroseconds() const { return encodeMicros.load(); }

private:
    void Run();

    const uint32_t cameraNumber;
    platform::Mutex frameLock;  // guards latest and stopping; its condition wakes the thread
    platform::ConditionVariable changed;
    Frame latest GUARDED_BY(frameLock);
    bool stopping GUARDED_BY(frameLock) = false;
    std::atomic<int> viewers{0};
    std::atomic<uint64_t> encoded{0};
    std::atomic<uint64_t> encodeMicros{0};
    std::thread thread;
};

}  // namespace tovrek::host::web
