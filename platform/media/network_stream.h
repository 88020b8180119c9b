// One connection to a network camera through FFmpeg: open, read, decode what is due, convert to
// the graph's bottom-up BGR; every step bounded by a deadline and by the owner's stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/network_cameras.h"

namespace tovrek::media::network_detail {

using Clock = std::chrono::steady_clock;

// Made and used on one thread (a device's reading thread or a probe's caller); `stop` may be set
// from any thread and ends every wait at once.
class NetworkStream {
public:
    NetworkStream(const std::atomic<bool> *stop, const NetworkTimeLimits &limits);
    ~NetworkStream();  // closes within the close limit
    NetworkStream(const NetworkStream &) = delete;
    NetworkStream &operator=(const NetworkStream &) = delete;

    // Connects and learns the video stream's format; false with the reason (no credentials).
    bool Open(const NetworkCameraConfig &config, std::string *error);

    enum class Step {
        kPicture,  // a due picture was decoded: Convert takes it
        kDropped,  // a packet or picture that was not due went by
        kEnd,      // the server ended the stream
        kFailed,   // `error` tells why (or the stop flag was set)
    };
    // Reads one packet and decodes it if needed: a packet of an intra-only codec that is not
    // due is dropped undecoded; otherwise non-reference pictures that are not due are skipped
    // by the decoder.
    Step Next(bool due, std::string *error);
    // The last decoded picture as 24-bit BGR rows bottom-up, scaled to width x height.
    bool Convert(int width, int height, std::vector<uint8_t> *target, std::string *error);

    std::string Codec() const { return codec; }
    int Width() const;  // of the stream as opened, or of the last picture
    int Height() const;
    // Pictures per second; 0 while unknown (an MJPEG stream's is measured over its first
    // pictures, a picture server has none).
    double FrameRate() const { return frameRate; }
    // Still measuring the rate from the pictures' arrival.
    bool MeasuringRate() const { return rateMeasured && frameRate == 0; }
    // A picture server (one JPEG per request) rather than a stream.
    bool StillPicture() const { return stillPicture; }

private:
    struct Impl;
    static int Interrupted(void *opaque);
    std::string ErrorText(int code) const;
    void MeasureRate();

    const std::atomic<bool> *stop;
    NetworkTimeLimits limits;
    std::unique_ptr<Impl> impl;
    std::atomic<int64_t> deadline{0};  // steady nanoseconds; read by the interrupt callback
    std::atomic<bool> expired{false};  // the callback ended a wait at the deadline
    // Bytes the format's reader had read when the current read began (-1: none running), and
    // whether the callback cut that read off for its size. Reading thread only.
    int64_t readStartBytes = -1;
    bool oversized = false;
    bool packetPending = false;  // the packet in Impl waits for the decoder to take it
    std::string codec;
    double frameRate = 0;
    bool stillPicture = false;
    bool intraOnly = false;
    Clock::time_point lastPicture{};
    bool rateMeasured = false;  // the rate comes from the pictures' arrival
    Clock::time_point openedAt{};
    int videoPackets = 0;
};

}  // namespace tovrek::media::network_detail
