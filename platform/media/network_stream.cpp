// A connection to a network camera through libavformat, libavcodec and libswscale.
#include "platform/media/network_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/media/network_url.h"

namespace tovrek::media::network_detail {

namespace {

// A picture larger than 8K, or a packet larger than this, is not a camera's: refused before the
// decoder allocates for it.
constexpr int64_t kMaxPixels = 7680LL * 4320LL;
constexpr int kMaxPacketBytes = 16 * 1024 * 1024;
// What the format probe may read and how long a stream may be analysed for its rate.
// A second of a stream tells its rate; the analysis must end well within the open limit, or the
// limit cuts a read (or an RTSP request) in half and the connection is out of step after.
constexpr const char *kProbeBytes = "1048576";
constexpr int64_t kAnalyzeMicroseconds = 1000000;

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// FFmpeg logs to standard error by default, and some of its lines name the URL it was given,
// credentials included. Every failure is told by the device in its own words instead.
void QuietFfmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        avformat_network_init();
    });
}

struct FormatCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
    void operator()(SwsContext *scaler) const { sws_freeContext(scaler); }
};
struct DictionaryFreer {
    void operator()(AVDictionary *dictionary) const { av_dict_free(&dictionary); }
};

// The codecs a network camera sends that this build takes; anything else is refused by name
// rather than left to one of FFmpeg's many rarely used decoders.
const char *SupportedCodecName(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264:
            return "H.264";
        case AV_CODEC_ID_HEVC:
            return "H.265";
        case AV_CODEC_ID_MJPEG:
            return "MJPEG";
        default:
            return nullptr;
    }
}

// "2 s", "1.5 s".
std::string Seconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

bool StartsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

struct NetworkStream::Impl {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> decoder;
    std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
    std::unique_ptr<SwsContext, ScalerFreer> scaler;
    int videoIndex = -1;
    int scaledFromWidth = 0;
    int scaledFromHeight = 0;
};

NetworkStream::NetworkStream(const std::atomic<bool> *newStop, const NetworkTimeLimits &newLimits)
    : stop(newStop), limits(newLimits), impl(std::make_unique<Impl>()) {
    QuietFfmpeg();
}

NetworkStream::~NetworkStream() {
    // Closing an RTSP session sends TEARDOWN; a dead camera gets the close limit, no more.
    deadline =
        SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(limits.close).count();
    impl->decoder.reset();
    impl->format.reset();
}

int NetworkStream::Interrupted(void *opaque) {
    auto *self = static_cast<NetworkStream *>(opaque);
    if (self->stop != nullptr && self->stop->load()) {
        return 1;
    }
    const AVFormatContext *format = self->impl->format.get();
    if (format != nullptr && format->pb != nullptr && self->readStartBytes >= 0 &&
        format->pb->bytes_read - self->readStartBytes > kMaxPacketBytes) {
        // A part whose announced length has no end (an MJPEG part of 2 GB) is cut off here,
        // before it is kept in memory.
        self->oversized = true;
        return 1;
    }
    if (SteadyNow() > self->deadline.load()) {
        // FFmpeg does not always pass the interruption on (an RTSP reply cut short reads as
        // invalid data), so the reason is kept here.
        self->expired = true;
        return 1;
    }
    return 0;
}

std::string NetworkStream::ErrorText(int code) const {
    if (stop != nullptr && stop->load()) {
        return "stopped";
    }
    switch (code) {
        case AVERROR_HTTP_UNAUTHORIZED:
            return "401 Unauthorized";
        case AVERROR_HTTP_FORBIDDEN:
            return "403 Forbidden";
        case AVERROR_HTTP_NOT_FOUND:
            return "404 Not Found";
        case AVERROR_HTTP_BAD_REQUEST:
            return "400 Bad Request";
        case AVERROR_HTTP_OTHER_4XX:
            return "the server refused the request (4xx)";
        case AVERROR_HTTP_SERVER_ERROR:
            return "the server failed (5xx)";
        case AVERROR_EXIT:
            return "no answer within the time limit";
        case AVERROR_EOF:
            return "the server ended the stream";
        case AVERROR_INVALIDDATA:
            return "not a video stream it can read (invalid data)";
        case AVERROR(ECONNREFUSED):
            return "connection refused";
        case AVERROR(EIO):
            return "the connection broke off (input/output error)";
        case AVERROR(ETIMEDOUT):
            return "no answer within the time limit";
        default:
            break;
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

int NetworkStream::Width() const {
    if (impl->frame->width > 0) {
        return impl->frame->width;
    }
    return impl->decoder ? impl->decoder->width : 0;
}

int NetworkStream::Height() const {
    if (impl->frame->height > 0) {
        return impl->frame->height;
    }
    return impl->decoder ? impl->decoder->height : 0;
}

bool NetworkStream::Open(const NetworkCameraConfig &config, std::string *error) {
    const auto openLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.open);
    deadline = SteadyNow() + openLimit.count();
    expired = false;
    AVFormatContext *raw = avformat_alloc_context();
    if (raw == nullptr) {
        *error = "out of memory";
        return false;
    }
    raw->interrupt_callback.callback = &NetworkStream::Interrupted;
    raw->interrupt_callback.opaque = this;

    // No socket time-outs of FFmpeg's own: the interrupt callback bounds every wait, and says
    // which limit it was.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "probesize", kProbeBytes, 0);
    const int64_t openMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(limits.open).count();
    av_dict_set_int(&options, "analyzeduration",
                    std::min(kAnalyzeMicroseconds, openMicroseconds / 3), 0);
    av_dict_set(&options, "user_agent", "tovrek", 0);
    // rtsps:// is taken although FFmpeg's RTSP client opens its TLS connection without the
    // caller's options, so the camera's certificate goes unchecked: the login is still hidden
    // from listeners, which plain rtsp:// (accepted) does not do. `network add` says so.
    const bool rtsps = StartsWith(config.url, "rtsps://");
    if (rtsps || StartsWith(config.url, "rtsp://")) {
        av_dict_set(&options, "rtsp_transport", config.transport == "udp" ? "udp" : "tcp", 0);
    }
    const bool tls = StartsWith(config.url, "https://");
    if (tls) {
        // FFmpeg checks no certificate unless asked; the system's trusted authorities decide.
        av_dict_set(&options, "tls_verify", "1", 0);
    }
    // The URL with the credentials lives in this string only, for this call.
    std::string url = ConnectUrl(config);
    int result = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    std::fill(url.begin(), url.end(), '\0');
    std::unique_ptr<AVDictionary, DictionaryFreer> leftOver(options);
    if (result < 0) {
        // avformat_open_input frees the context when it fails.
        if (expired) {
            *error = "no answer within " + Seconds(limits.open);
        } else if (tls && result == AVERROR(EIO)) {
            *error =
                "the TLS connection failed (a certificate the system does not trust, or no "
                "TLS server)";
        } else {
            *error = ErrorText(result);
        }
        return false;
    }
    impl->format.reset(raw);
    oversized = false;
    readStartBytes = raw->pb != nullptr ? raw->pb->bytes_read : -1;
    result = avformat_find_stream_info(raw, nullptr);
    readStartBytes = -1;
    if (oversized) {
        *error = "a picture larger than " + std::to_string(kMaxPacketBytes >> 20) + " MB";
        return false;
    }
    if (result < 0 || expired) {
        *error = expired ? "no format learnt within " + Seconds(limits.open) : ErrorText(result);
        return false;
    }
    const AVCodec *decoderCodec = nullptr;
    impl->videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &decoderCodec, 0);
    if (impl->videoIndex < 0) {
        *error = impl->videoIndex == AVERROR_DECODER_NOT_FOUND
                     ? "this build has no decoder for the stream's codec"
                     : "the stream has no video";
        return false;
    }
    AVStream *video = raw->streams[impl->videoIndex];
    const char *name = SupportedCodecName(video->codecpar->codec_id);
    if (name == nullptr) {
        const char *found = avcodec_get_name(video->codecpar->codec_id);
        *error = std::string("the stream is ") +
                 (found != nullptr ? found : "of an unknown codec") +
                 ", which is not supported (H.264, H.265 and MJPEG are)";
        return false;
    }
    if (decoderCodec == nullptr) {
        *error = std::string("this build has no ") + name + " decoder";
        return false;
    }
    codec = name;
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(video->codecpar->codec_id);
    intraOnly = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const std::string demuxer = raw->iformat != nullptr ? raw->iformat->name : "";
    stillPicture = demuxer == "image2" || demuxer.find("_pipe") != std::string::npos;
    const AVRational rate =
        video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
    // A multipart MJPEG stream carries no time at all: the 25 frames/s its reader gives is a
    // default, not the camera's. Its rate is measured from the arrival of its pictures instead.
    rateMeasured = demuxer == "mpjpeg";
    frameRate = !rateMeasured && !stillPicture && rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    openedAt = Clock::now();
    videoPackets = 0;

    impl->decoder.reset(avcodec_alloc_context3(decoderCodec));
    if (!impl->decoder || avcodec_parameters_to_context(impl->decoder.get(), video->codecpar) < 0) {
        *error = "cannot set up the " + codec + " decoder";
        return false;
    }
    // One thread per camera: many cameras share the cores, and a threaded decoder adds a frame
    // of delay per thread.
    impl->decoder->thread_count = 1;
    impl->decoder->max_pixels = kMaxPixels;
    if (int64_t(impl->decoder->width) * impl->decoder->height > kMaxPixels) {
        *error = "the picture is larger than 8K";
        return false;
    }
    result = avcodec_open2(impl->decoder.get(), decoderCodec, nullptr);
    if (result < 0) {
        *error = "cannot open the " + codec + " decoder: " + ErrorText(result);
        return false;
    }
    lastPicture = Clock::now();
    return true;
}

NetworkStream::Step NetworkStream::Next(bool due, std::string *error) {
    AVFormatContext *format = impl->format.get();
    AVCodecContext *decoder = impl->decoder.get();
    AVPacket *packet = impl->packet.get();
    for (;;) {
        if (packetPending) {
            // The decoder had a picture to hand out before it could take this packet.
            packetPending = false;
            const int resent = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (resent < 0 && resent != AVERROR_INVALIDDATA) {
                *error = "the " + codec + " decoder failed: " + ErrorText(resent);
                return Step::kFailed;
            }
            continue;
        }
        deadline =
            SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(limits.read).count();
        expired = false;
        oversized = false;
        readStartBytes = format->pb != nullptr ? format->pb->bytes_read : -1;
        const int read = av_read_frame(format, packet);
        readStartBytes = -1;
        if (oversized) {
            *error = "a picture larger than " + std::to_string(kMaxPacketBytes >> 20) + " MB";
            return Step::kFailed;
        }
        if (read == AVERROR_EOF && !expired && !(stop != nullptr && stop->load())) {
            return Step::kEnd;
        }
        if (read < 0) {
            *error = expired ? "no data for " + Seconds(limits.read) : ErrorText(read);
            return Step::kFailed;
        }
        if (packet->stream_index != impl->videoIndex || packet->size > kMaxPacketBytes) {
            av_packet_unref(packet);
            // Sound alone, or oversized parts alone, is no picture either.
            if (Clock::now() - lastPicture > limits.noPicture + limits.read) {
                *error = "no picture for " + Seconds(limits.noPicture);
                return Step::kFailed;
            }
            continue;
        }
        if (rateMeasured && frameRate == 0) {
            MeasureRate();
        }
        if (!due && intraOnly) {
            // Not decoded at all: the cheapest frame is the one never looked at.
            av_packet_unref(packet);
            return Step::kDropped;
        }
        // Reference pictures are always decoded, or the next due picture could not be; the
        // others only when due.
        decoder->skip_frame = due ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        const int sent = avcodec_send_packet(decoder, packet);
        if (sent == AVERROR(EAGAIN)) {
            packetPending = true;  // sent again once the picture below is taken
        } else {
            av_packet_unref(packet);
        }
        const int received = sent < 0 && sent != AVERROR(EAGAIN)
                                 ? sent
                                 : avcodec_receive_frame(decoder, impl->frame.get());
        if (received == 0) {
            lastPicture = Clock::now();
            return due ? Step::kPicture : Step::kDropped;
        }
        if (packetPending) {
            // Neither takes the other's turn: the packet is given up rather than looped on.
            packetPending = false;
            av_packet_unref(packet);
        }
        if (Clock::now() - lastPicture > limits.noPicture) {
            *error = "no " + codec + " picture could be decoded for " + Seconds(limits.noPicture) +
                     (received != AVERROR(EAGAIN) ? " (" + ErrorText(received) + ")" : "");
            return Step::kFailed;
        }
        if (!due) {
            return Step::kDropped;
        }
    }
}

void NetworkStream::MeasureRate() {
    // Pictures the format probe read ahead are handed out at once, then each as it arrives, so
    // the count over the time since the connection opened is the camera's pace once enough
    // arrived live. A server that sends faster than any camera is no rate to go by.
    constexpr int kPicturesMeasured = 8;
    constexpr double kShortestWindow = 0.5;
    ++videoPackets;
    const double elapsed = std::chrono::duration<double>(Clock::now() - openedAt).count();
    if (videoPackets < kPicturesMeasured || elapsed < kShortestWindow) {
        return;
    }
    const double measured = (videoPackets - 1) / elapsed;
    if (measured >= 0.5 && measured <= 120) {
        frameRate = std::round(measured * 10) / 10;
    }
    rateMeasured = false;  // measured once, or never
}

bool NetworkStream::Convert(int width, int height, std::vector<uint8_t> *target,
                            std::string *error) {
    const AVFrame *frame = impl->frame.get();
    if (frame->width <= 0 || frame->height <= 0 || width <= 0 || height <= 0) {
        *error = "a picture without a size";
        return false;
    }
    SwsContext *scaler = sws_getCachedContext(
        impl->scaler.release(), frame->width, frame->height,
        static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_BGR24,
        frame->width == width && frame->height == height ? SWS_POINT : SWS_BILINEAR, nullptr,
        nullptr, nullptr);
    impl->scaler.reset(scaler);
    if (scaler == nullptr) {
        *error = "cannot convert " + std::to_string(frame->width) + "x" +
                 std::to_string(frame->height) + " pictures";
        return false;
    }
    const int stride = width * 3;
    target->resize(static_cast<size_t>(stride) * static_cast<size_t>(height));
    // Rows bottom-up: the first output row lands at the end, and the stride walks backwards.
    uint8_t *planes[4] = {target->data() + static_cast<size_t>(stride) * (height - 1), nullptr,
                          nullptr, nullptr};
    int strides[4] = {-stride, 0, 0, 0};
    const int rows =
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (rows != height) {
        *error = "the conversion of a picture failed";
        return false;
    }
    return true;
}

}  // namespace tovrek::media::network_detail
