// The V4L2 device state: probing a node, applying formats and inputs, and streaming through
// memory-mapped buffers with libv4lconvert turning camera formats into 24-bit BGR rows.
#include "platform/v4l2/v4l2_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <libv4l-plugin.h>
#include <libv4lconvert.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>

namespace tovrek::v4l2 {

using media::DeviceState;
using media::FakeCrossbar;
using media::FakeCrossbarInput;
using media::FakeDeviceSpec;
using media::ReportDeviceError;
using media::ToU16;
using media::VideoFormat;

namespace {

constexpr uint32_t kMaxEnumerated = 256;  // a driver that never ends a list cannot hang us
constexpr uint32_t kBufferCount = 4;
constexpr int kMaxStreamErrors = 16;  // DQBUF failures in a row before the stream is given up
constexpr REFERENCE_TIME kDefaultInterval = 333333;
constexpr REFERENCE_TIME kSecond = 10000000;

// Sizes tried on devices that do not list theirs, or that take a range of sizes.
constexpr std::pair<uint32_t, uint32_t> kCommonSizes[] = {
    {160, 120},  {176, 144},  {320, 240},  {352, 288},   {384, 288},   {640, 360},
    {640, 480},  {704, 576},  {720, 480},  {720, 576},   {768, 576},   {800, 600},
    {1024, 768}, {1280, 720}, {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080}};

int Xioctl(DeviceIo &io, int fd, unsigned long request, void *argument) {
    int result;
    do {
        result = io.Ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

std::string Text(const uint8_t *field, size_t size) {
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, size));
}

std::string FourCc(uint32_t code) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

std::string ModeText(const v4l2_pix_format &format) {
    return FourCc(format.pixelformat) + " " + std::to_string(format.width) + "x" +
           std::to_string(format.height);
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool Contains(const std::string &text, const char *word) {
    return text.find(word) != std::string::npos;
}

REFERENCE_TIME IntervalOf(const v4l2_fract &fraction) {
    if (fraction.numerator == 0 || fraction.denominator == 0) {
        return 0;
    }
    return static_cast<REFERENCE_TIME>(static_cast<uint64_t>(fraction.numerator) * kSecond /
                                       fraction.denominator);
}

// libv4lconvert reaches the device through our interface, so a test's fake sits beneath it.
int ConvertIoctl(void *io, int fd, unsigned long request, void *argument) {
    return Xioctl(*static_cast<DeviceIo *>(io), fd, request, argument);
}
ssize_t ConvertRead(void *, int, void *, size_t) {
    errno = EINVAL;  // frames come through mmap, never read()
    return -1;
}
ssize_t ConvertWrite(void *, int, const void *, size_t) {
    errno = EINVAL;
    return -1;
}
void ConvertClose(void *) {}  // the descriptor is ours to close

const libv4l_dev_ops kConvertOps = {nullptr,       &ConvertClose, &ConvertIoctl, &ConvertRead,
                                    &ConvertWrite, nullptr,       nullptr,       nullptr,
                                    nullptr,       nullptr,       nullptr,       nullptr};

// One capture mode of the device: a native format at one size.
struct Mode {
    uint32_t pixelFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    REFERENCE_TIME fastest = 0;
};

struct InputInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;
};

// What OpenV4l2Device learns before the device state exists.
struct Probe {
    std::vector<Mode> modes;
    bool anySize = false;  // some format takes a range of sizes
    std::vector<InputInfo> inputs;
    bool hasTuner = false;
    bool hasControls = false;
    bool timePerFrame = false;
    REFERENCE_TIME currentInterval = 0;
    v4l2_pix_format current{};
    int currentInput = -1;
};

// Probes a node; every refusal that matters is reported with the device's name.
class Prober {
public:
    Prober(DeviceIo &io, int fd, std::u16string name) : io(io), fd(fd), name(std::move(name)) {}

    void Run(Probe *probe) {
        ReadFormats(probe);
        ReadInputs(probe);
        ReadControls(probe);
        ReadCurrent(probe);
    }

private:
    void Refused(const char *what, int error) {
        ReportDeviceError(name, std::string(what) + " failed: " + ErrorText(error));
    }

    void ReadFormats(Probe *probe) {
        for (uint32_t index = 0; index < kMaxEnumerated; ++index) {
            v4l2_fmtdesc description{};
            description.index = index;
            description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (Xioctl(io, fd, VIDIOC_ENUM_FMT, &description) < 0) {
                if (errno != EINVAL) {
                    Refused("VIDIOC_ENUM_FMT", errno);
                }
                break;
            }
            ReadSizes(description.pixelformat, probe);
        }
    }

    void ReadSizes(uint32_t pixelFormat, Probe *probe) {
        for (uint32_t index = 0; index < kMaxEnumerated; ++index) {
            v4l2_frmsizeenum size{};
            size.index = index;
            size.pixel_format = pixelFormat;
            if (Xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
                if (index == 0) {
                    // Not every driver lists its sizes (analogue cards take a range): ask it.
                    TrySizes(pixelFormat, probe);
                }
                return;
            }
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                AddMode(pixelFormat, size.discrete.width, size.discrete.height, probe);
                continue;
            }
            const v4l2_frmsize_stepwise &range = size.stepwise;
            const uint32_t stepX = std::max<uint32_t>(range.step_width, 1);
            const uint32_t stepY = std::max<uint32_t>(range.step_height, 1);
            for (auto [width, height] : kCommonSizes) {
                if (width >= range.min_width && width <= range.max_width &&
                    height >= range.min_height && height <= range.max_height &&
                    (width - range.min_width) % stepX == 0 &&
                    (height - range.min_height) % stepY == 0) {
                    AddMode(pixelFormat, width, height, probe);
                }
            }
            AddMode(pixelFormat, range.max_width, range.max_height, probe);
            probe->anySize = true;
            return;  // a range is the only entry of its list
        }
    }

    void TrySizes(uint32_t pixelFormat, Probe *probe) {
        for (auto [width, height] : kCommonSizes) {
            v4l2_format format{};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            format.fmt.pix.width = width;
            format.fmt.pix.height = height;
            format.fmt.pix.pixelformat = pixelFormat;
            format.fmt.pix.field = V4L2_FIELD_ANY;
            if (Xioctl(io, fd, VIDIOC_TRY_FMT, &format) == 0 &&
                format.fmt.pix.pixelformat == pixelFormat && format.fmt.pix.width == width &&
                format.fmt.pix.height == height) {
                AddMode(pixelFormat, width, height, probe);
                probe->anySize = true;
            }
        }
    }

    void AddMode(uint32_t pixelFormat, uint32_t width, uint32_t height, Probe *probe) {
        if (width == 0 || height == 0) {
            ReportDeviceError(name, "the device offers a frame size of 0 (" +
                                        std::to_string(width) + "x" + std::to_string(height) +
                                        ", " + FourCc(pixelFormat) + "); it is not used");
            return;
        }
        if (media::FrameBytesOf(MEDIASUBTYPE_RGB24, static_cast<LONG>(width),
                                static_cast<LONG>(height)) == 0) {
            return;  // beyond any frame the layer carries
        }
        for (const Mode &mode : probe->modes) {
            if (mode.pixelFormat == pixelFormat && mode.width == width && mode.height == height) {
                return;
            }
        }
        probe->modes.push_back(
            {pixelFormat, width, height, FastestInterval(pixelFormat, width, height)});
    }

    // The shortest frame interval of a mode; 0 when the device does not say.
    REFERENCE_TIME FastestInterval(uint32_t pixelFormat, uint32_t width, uint32_t height) {
        REFERENCE_TIME fastest = 0;
        for (uint32_t index = 0; index < kMaxEnumerated; ++index) {
            v4l2_frmivalenum interval{};
            interval.index = index;
            interval.pixel_format = pixelFormat;
            interval.width = width;
            interval.height = height;
            if (Xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) {
                break;
            }
            REFERENCE_TIME value = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE
                                       ? IntervalOf(interval.discrete)
                                       : IntervalOf(interval.stepwise.min);
            if (value > 0 && (fastest == 0 || value < fastest)) {
                fastest = value;
            }
            if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
                break;
            }
        }
        return fastest;
    }

    void ReadInputs(Probe *probe) {
        for (uint32_t index = 0; index < kMaxEnumerated; ++index) {
            v4l2_input input{};
            input.index = index;
            if (Xioctl(io, fd, VIDIOC_ENUMINPUT, &input) < 0) {
                if (errno != EINVAL && errno != ENOTTY) {
                    Refused("VIDIOC_ENUMINPUT", errno);
                }
                break;
            }
            probe->inputs.push_back(
                {input.index, Text(input.name, sizeof(input.name)), input.type});
            probe->hasTuner = probe->hasTuner || input.type == V4L2_INPUT_TYPE_TUNER;
        }
        int current = 0;
        if (!probe->inputs.empty() && Xioctl(io, fd, VIDIOC_G_INPUT, &current) == 0) {
            for (size_t i = 0; i < probe->inputs.size(); ++i) {
                if (probe->inputs[i].index == static_cast<uint32_t>(current)) {
                    probe->currentInput = static_cast<int>(i);
                }
            }
        }
    }

    static bool Usable(const v4l2_queryctrl &control) {
        return (control.flags & V4L2_CTRL_FLAG_DISABLED) == 0 &&
               control.type != V4L2_CTRL_TYPE_CTRL_CLASS;
    }

    void ReadControls(Probe *probe) {
        v4l2_queryctrl control{};
        control.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        uint32_t listed = 0;
        while (listed < kMaxEnumerated && Xioctl(io, fd, VIDIOC_QUERYCTRL, &control) == 0) {
            ++listed;
            if (Usable(control)) {
                probe->hasControls = true;
                return;
            }
            control.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        if (listed > 0) {
            return;
        }
        // Drivers from before NEXT_CTRL answer only for the ids they have.
        for (uint32_t id = V4L2_CID_BASE; id < V4L2_CID_LASTP1; ++id) {
            v4l2_queryctrl single{};
            single.id = id;
            if (Xioctl(io, fd, VIDIOC_QUERYCTRL, &single) == 0 && Usable(single)) {
                probe->hasControls = true;
                return;
            }
        }
    }

    void ReadCurrent(Probe *probe) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(io, fd, VIDIOC_G_FMT, &format) == 0) {
            probe->current = format.fmt.pix;
        } else {
            Refused("VIDIOC_G_FMT", errno);
        }
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(io, fd, VIDIOC_G_PARM, &parameters) == 0) {
            probe->timePerFrame = (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0;
            probe->currentInterval = IntervalOf(parameters.parm.capture.timeperframe);
        }
    }

    DeviceIo &io;
    int fd;
    std::u16string name;
};

// One memory-mapped buffer of the stream.
struct MappedBuffer {
    void *address = MAP_FAILED;
    size_t length = 0;
};

// The device bound filters share. Formats and inputs are applied on the graph-building thread
// while the graph is stopped; frames are taken on the graph's streaming thread. streamLock
// guards the converter and the streaming fields; the lock order is the state lock, then
// streamLock.
class V4l2Device final : public DeviceState {
public:
    V4l2Device(FakeDeviceSpec blueprint, DeviceIo &io, int fd, v4lconvert_data *converter,
               Probe probe)
        : DeviceState(std::move(blueprint)),
          io(io),
          fd(fd),
          converter(converter),
          probe(std::move(probe)) {}

    ~V4l2Device() override {
        Stop();
        v4lconvert_destroy(converter);
        io.Close(fd);
    }

    std::u16string Name() const { return Blueprint().friendlyName; }
    // Records the input the card is found on, so the crossbar tells it before any route.
    void NoteRouteOf(LONG input) { NoteRoute(0, 0, input); }

    HRESULT Start() override {
        VideoFormat format = Format();
        HRESULT hr = S_OK;
        {
            std::lock_guard<std::mutex> guard(streamLock);
            if (!negotiated) {
                hr = Negotiate(&format);
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
        ForceFormat(format);
        std::lock_guard<std::mutex> guard(streamLock);
        if (streaming.load()) {
            return S_OK;
        }
        hr = MapBuffers();
        if (FAILED(hr)) {
            ReleaseBuffers();
            return hr;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(io, fd, VIDIOC_STREAMON, &type) < 0) {
            const int error = errno;
            Report("VIDIOC_STREAMON failed: " + ErrorText(error));
            ReleaseBuffers();
            return error == ENODEV ? VFW_E_DEVICE_LOST : E_FAIL;
        }
        streamErrors = 0;
        conversionReported = false;
        lastFrame = media::StreamSource::Clock::now();
        stalled = false;
        stallLimit = std::max<std::chrono::nanoseconds>(
            std::chrono::seconds(3), std::chrono::nanoseconds(format.frameInterval * 100) * 10);
        streaming = true;
        return S_OK;
    }

    void Stop() override {
        std::lock_guard<std::mutex> guard(streamLock);
        if (!streaming.exchange(false)) {
            return;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(io, fd, VIDIOC_STREAMOFF, &type) < 0 && errno != ENODEV) {
            Report("VIDIOC_STREAMOFF failed: " + ErrorText(errno));
        }
        ReleaseBuffers();
    }

    int WaitDescriptor() override { return streaming.load() && Present() ? fd : -1; }

    // The descriptor tells when a frame is ready; the due time is only the watchdog's, so that a
    // device that stops answering is noticed instead of waited for in silence.
    std::optional<media::StreamSource::Clock::time_point> NextDue() override {
        std::lock_guard<std::mutex> guard(streamLock);
        if (!streaming.load() || stalled) {
            return std::nullopt;
        }
        return lastFrame + StallLimit();
    }

    bool NextFrame(double, std::vector<BYTE> *frame) override {
        std::lock_guard<std::mutex> guard(streamLock);
        const bool delivered = TakeFrame(frame);
        const auto now = media::StreamSource::Clock::now();
        if (delivered) {
            lastFrame = now;
            stalled = false;
        } else if (streaming.load() && Present() && !stalled && now - lastFrame >= StallLimit()) {
            // Said once; the next frame ends the episode (the capture filter says that).
            stalled = true;
            SourceFailing(
                "source " + media::ToNarrow(Name()) + ": no frame for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(StallLimit()).count()) +
                " s");
        }
        return delivered;
    }

protected:
    HRESULT CommitFormat(VideoFormat *format) override {
        std::lock_guard<std::mutex> guard(streamLock);
        if (streaming.load()) {
            return VFW_E_NOT_STOPPED;
        }
        return Negotiate(format);
    }

private:
    // How long a streaming device may stay silent (see stallLimit).
    std::chrono::nanoseconds StallLimit() const { return stallLimit; }

    // Under streamLock: the next converted frame if the device has one ready.
    bool TakeFrame(std::vector<BYTE> *frame) {
        while (streaming.load() && Present()) {
            pollfd ready{fd, POLLIN | POLLPRI, 0};
            if (io.Poll(&ready, 1, 0) < 0) {
                if (errno != EINTR) {
                    StreamFailed("poll failed: " + ErrorText(errno));
                }
                return false;
            }
            if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                MarkGone();  // unplugged: the stream-end report says so, once
                return false;
            }
            if ((ready.revents & POLLIN) == 0) {
                return false;
            }
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (Xioctl(io, fd, VIDIOC_DQBUF, &buffer) < 0) {
                const int error = errno;
                if (error == ENODEV) {
                    MarkGone();
                } else if (error != EAGAIN && ++streamErrors >= kMaxStreamErrors) {
                    StreamFailed("VIDIOC_DQBUF failed: " + ErrorText(error));
                } else if (error != EAGAIN && streamErrors == 1) {
                    Report("VIDIOC_DQBUF failed: " + ErrorText(error));
                }
                return false;
            }
            streamErrors = 0;
            if (buffer.index >= buffers.size()) {
                StreamFailed("VIDIOC_DQBUF gave buffer " + std::to_string(buffer.index) + " of " +
                             std::to_string(buffers.size()));
                return false;
            }
            const bool converted = (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 &&
                                   buffer.bytesused > 0 && Convert(buffer, frame);
            if (Xioctl(io, fd, VIDIOC_QBUF, &buffer) < 0) {
                if (errno == ENODEV) {
                    MarkGone();
                } else {
                    StreamFailed("VIDIOC_QBUF failed: " + ErrorText(errno));
                }
                return converted;
            }
            if (converted) {
                return true;
            }
        }
        return false;
    }

protected:
    HRESULT CommitRoute(int crossbar, LONG output, LONG input) override {
        if (crossbar != 0 || output != 0 || input == -1) {
            return S_OK;  // one crossbar with one video output; -1 routes nothing
        }
        if (input < 0 || input >= static_cast<LONG>(probe.inputs.size())) {
            return E_INVALIDARG;
        }
        int index = static_cast<int>(probe.inputs[input].index);
        if (Xioctl(io, fd, VIDIOC_S_INPUT, &index) < 0) {
            const int error = errno;
            Report("VIDIOC_S_INPUT " + std::to_string(index) + " failed: " + ErrorText(error));
            return error == ENODEV ? VFW_E_DEVICE_LOST : E_FAIL;
        }
        return S_OK;
    }

private:
    void Report(const std::string &text) { ReportDeviceError(Name(), text); }

    // A streaming failure that is not an unplugged device: reported, and the stream ends.
    void StreamFailed(const std::string &text) {
        Report(text + "; capture stops");
        MarkGone();
    }

    // The camera mode for a size: among the formats the converter surely reads, the first in the
    // device's order that reaches the wanted rate (uncompressed formats come first on webcams),
    // else the fastest. Null when no such format has that size.
    const Mode *ChooseMode(uint32_t width, uint32_t height, REFERENCE_TIME interval) const {
        const Mode *fastest = nullptr;
        auto rank = [](const Mode &mode) { return mode.fastest > 0 ? mode.fastest : kSecond; };
        for (const Mode &mode : probe.modes) {
            if (mode.width == width && mode.height == height && IsKnownSource(mode.pixelFormat) &&
                (fastest == nullptr || rank(mode) < rank(*fastest))) {
                fastest = &mode;
            }
        }
        if (fastest == nullptr) {
            return nullptr;
        }
        const REFERENCE_TIME goal = std::max(interval, rank(*fastest));
        for (const Mode &mode : probe.modes) {
            if (mode.width == width && mode.height == height && IsKnownSource(mode.pixelFormat) &&
                rank(mode) <= goal) {
                return &mode;
            }
        }
        return fastest;
    }

    static bool IsKnownSource(uint32_t pixelFormat) {
        switch (pixelFormat) {
            case V4L2_PIX_FMT_YUYV:
            case V4L2_PIX_FMT_YVYU:
            case V4L2_PIX_FMT_UYVY:
            case V4L2_PIX_FMT_YUV420:
            case V4L2_PIX_FMT_YVU420:
            case V4L2_PIX_FMT_RGB24:
            case V4L2_PIX_FMT_BGR24:
            case V4L2_PIX_FMT_MJPEG:
            case V4L2_PIX_FMT_JPEG:
                return true;
            default:
                return false;
        }
    }

    // Sets the device to a camera format libv4lconvert turns into 24-bit BGR of the wanted size,
    // and the frame interval. Under streamLock, with the device stopped.
    HRESULT Negotiate(VideoFormat *wanted) {
        negotiated = false;
        const uint32_t width = static_cast<uint32_t>(wanted->width);
        const uint32_t height =
            static_cast<uint32_t>(wanted->height < 0 ? -wanted->height : wanted->height);
        if (width == 0 || height == 0) {
            Report("a frame size of 0 was asked for");
            return VFW_E_INVALIDMEDIATYPE;
        }
        v4l2_format target{};
        target.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        target.fmt.pix.width = width;
        target.fmt.pix.height = height;
        target.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        target.fmt.pix.field = V4L2_FIELD_ANY;
        v4l2_format source{};
        if (const Mode *mode = ChooseMode(width, height, wanted->frameInterval)) {
            source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            source.fmt.pix.width = width;
            source.fmt.pix.height = height;
            source.fmt.pix.pixelformat = mode->pixelFormat;
            source.fmt.pix.field = V4L2_FIELD_ANY;
        } else {
            // Other formats (Bayer, vendor formats, sizes off the list of a card that takes a
            // range): the converter picks the camera format it can read.
            if (wanted->frameInterval > 0) {
                const int rate =
                    static_cast<int>((kSecond + wanted->frameInterval / 2) / wanted->frameInterval);
                v4lconvert_set_fps(converter, std::clamp(rate, 1, 1000));
            }
            const bool tried = v4lconvert_try_format(converter, &target, &source) == 0;
            const bool native = std::any_of(
                probe.modes.begin(), probe.modes.end(),
                [&](const Mode &mode) { return mode.pixelFormat == source.fmt.pix.pixelformat; });
            if (!tried || target.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24 ||
                (!native && !probe.anySize)) {
                Report("no camera format converts to 24-bit BGR at " + std::to_string(width) + "x" +
                       std::to_string(height) + ": " + v4lconvert_get_error_message(converter));
                return VFW_E_INVALIDMEDIATYPE;
            }
            if (target.fmt.pix.width != width || target.fmt.pix.height != height) {
                return VFW_E_INVALIDMEDIATYPE;  // a size the device does not take
            }
        }
        v4l2_format applied = source;
        if (Xioctl(io, fd, VIDIOC_S_FMT, &applied) < 0) {
            const int error = errno;
            Report("VIDIOC_S_FMT " + ModeText(source.fmt.pix) + " failed: " + ErrorText(error));
            return error == ENODEV ? VFW_E_DEVICE_LOST : VFW_E_INVALIDMEDIATYPE;
        }
        if (applied.fmt.pix.width == 0 || applied.fmt.pix.height == 0) {
            Report("VIDIOC_S_FMT answered a frame size of 0");
            return VFW_E_INVALIDMEDIATYPE;
        }
        if (applied.fmt.pix.pixelformat != source.fmt.pix.pixelformat ||
            applied.fmt.pix.width != source.fmt.pix.width ||
            applied.fmt.pix.height != source.fmt.pix.height) {
            if (probe.anySize && applied.fmt.pix.pixelformat == source.fmt.pix.pixelformat) {
                return VFW_E_INVALIDMEDIATYPE;  // a size outside the card's range
            }
            Report("VIDIOC_S_FMT " + ModeText(source.fmt.pix) + " was answered with " +
                   ModeText(applied.fmt.pix));
            return VFW_E_INVALIDMEDIATYPE;
        }
        HRESULT hr = ApplyInterval(wanted);
        if (FAILED(hr)) {
            return hr;
        }
        sourceFormat = applied;
        targetFormat = target;
        targetFormat.fmt.pix.width = width;
        targetFormat.fmt.pix.height = height;
        targetFormat.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        targetFormat.fmt.pix.field = applied.fmt.pix.field;
        targetFormat.fmt.pix.bytesperline = width * 3;
        targetFormat.fmt.pix.sizeimage = width * height * 3;
        negotiated = true;
        return S_OK;
    }

    HRESULT ApplyInterval(VideoFormat *wanted) {
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (probe.timePerFrame && wanted->frameInterval > 0) {
            const uint64_t divisor =
                std::gcd(static_cast<uint64_t>(wanted->frameInterval), uint64_t{kSecond});
            const uint64_t numerator = static_cast<uint64_t>(wanted->frameInterval) / divisor;
            const uint64_t denominator = uint64_t{kSecond} / divisor;
            parameters.parm.capture.timeperframe.numerator =
                static_cast<uint32_t>(std::min<uint64_t>(numerator, UINT32_MAX));
            parameters.parm.capture.timeperframe.denominator = static_cast<uint32_t>(denominator);
            if (Xioctl(io, fd, VIDIOC_S_PARM, &parameters) < 0) {
                const int error = errno;
                Report("VIDIOC_S_PARM failed: " + ErrorText(error));
                return error == ENODEV ? VFW_E_DEVICE_LOST : VFW_E_INVALIDMEDIATYPE;
            }
        } else if (Xioctl(io, fd, VIDIOC_G_PARM, &parameters) < 0) {
            return S_OK;  // no rate to learn: the format keeps the one asked for
        }
        REFERENCE_TIME granted = IntervalOf(parameters.parm.capture.timeperframe);
        if (granted > 0) {
            wanted->frameInterval = granted;
        }
        return S_OK;
    }

    HRESULT MapBuffers() {
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(io, fd, VIDIOC_REQBUFS, &request) < 0) {
            const int error = errno;
            Report("VIDIOC_REQBUFS failed: " + ErrorText(error));
            return error == ENODEV ? VFW_E_DEVICE_LOST : E_FAIL;
        }
        requested = true;
        if (request.count == 0) {
            Report("VIDIOC_REQBUFS gave no buffers");
            return E_OUTOFMEMORY;
        }
        for (uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.index = index;
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (Xioctl(io, fd, VIDIOC_QUERYBUF, &buffer) < 0) {
                Report("VIDIOC_QUERYBUF failed: " + ErrorText(errno));
                return E_FAIL;
            }
            if (buffer.length == 0) {
                Report("VIDIOC_QUERYBUF gave a buffer of size 0");
                return E_FAIL;
            }
            MappedBuffer mapped;
            mapped.length = buffer.length;
            mapped.address = io.Mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                     static_cast<off_t>(buffer.m.offset));
            if (mapped.address == MAP_FAILED) {
                Report("mmap of a capture buffer failed: " + ErrorText(errno));
                return E_OUTOFMEMORY;
            }
            buffers.push_back(mapped);
            if (Xioctl(io, fd, VIDIOC_QBUF, &buffer) < 0) {
                Report("VIDIOC_QBUF failed: " + ErrorText(errno));
                return E_FAIL;
            }
        }
        return S_OK;
    }

    // Unmaps first: a driver refuses to free buffers that are still mapped.
    void ReleaseBuffers() {
        for (MappedBuffer &buffer : buffers) {
            io.Munmap(buffer.address, buffer.length);
        }
        buffers.clear();
        if (!requested) {
            return;
        }
        requested = false;
        v4l2_requestbuffers request{};
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(io, fd, VIDIOC_REQBUFS, &request) < 0 && errno != ENODEV) {
            Report("VIDIOC_REQBUFS 0 failed: " + ErrorText(errno));
        }
    }

    // Converts one dequeued buffer into bottom-up BGR rows; a frame that cannot be converted is
    // dropped and reported once per stream.
    bool Convert(const v4l2_buffer &buffer, std::vector<BYTE> *frame) {
        const MappedBuffer &mapped = buffers[buffer.index];
        const size_t used = std::min<size_t>(buffer.bytesused, mapped.length);
        const size_t width = targetFormat.fmt.pix.width;
        const size_t height = targetFormat.fmt.pix.height;
        const size_t rowBytes = width * 3;
        converted.resize(rowBytes * height);
        int produced = v4lconvert_convert(
            converter, &sourceFormat, &targetFormat, static_cast<unsigned char *>(mapped.address),
            static_cast<int>(used), converted.data(), static_cast<int>(converted.size()));
        if (produced < static_cast<int>(converted.size())) {
            if (!conversionReported) {
                conversionReported = true;
                Report("a " + FourCc(sourceFormat.fmt.pix.pixelformat) +
                       " frame could not be converted to 24-bit BGR: " +
                       v4lconvert_get_error_message(converter));
            }
            return false;
        }
        frame->resize(converted.size());
        for (size_t row = 0; row < height; ++row) {
            std::memcpy(frame->data() + (height - 1 - row) * rowBytes,
                        converted.data() + row * rowBytes, rowBytes);
        }
        return true;
    }

    DeviceIo &io;
    const int fd;
    v4lconvert_data *const converter;  // used under streamLock
    const Probe probe;

    std::mutex streamLock;  // guards what follows
    std::atomic<bool> streaming{false};
    bool negotiated = false;
    v4l2_format sourceFormat{};
    v4l2_format targetFormat{};
    std::vector<MappedBuffer> buffers;
    bool requested = false;
    int streamErrors = 0;
    bool conversionReported = false;
    media::StreamSource::Clock::time_point lastFrame{};  // or the stream's start
    bool stalled = false;                                // reported as not delivering
    // How long a streaming device may stay silent: ten frame intervals, at least 3 s (a camera
    // adjusting its exposure in the dark slows down a lot). Set at Start from the format, as
    // the format's lock may not be taken under streamLock.
    std::chrono::nanoseconds stallLimit{std::chrono::seconds(3)};
    std::vector<unsigned char> converted;
};

// Sizes of the device in the order its formats list them; each at the fastest rate any format
// reaches at that size.
std::vector<VideoFormat> FormatsOf(const Probe &probe) {
    std::vector<VideoFormat> formats;
    for (const Mode &mode : probe.modes) {
        auto same = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat &format) {
            return format.width == static_cast<LONG>(mode.width) &&
                   format.height == static_cast<LONG>(mode.height);
        });
        REFERENCE_TIME interval = mode.fastest > 0            ? mode.fastest
                                  : probe.currentInterval > 0 ? probe.currentInterval
                                                              : kDefaultInterval;
        if (same == formats.end()) {
            VideoFormat format;
            format.subtype = MEDIASUBTYPE_RGB24;
            format.width = static_cast<LONG>(mode.width);
            format.height = static_cast<LONG>(mode.height);
            format.frameInterval = interval;
            formats.push_back(format);
        } else if (interval < same->frameInterval) {
            same->frameInterval = interval;
        }
    }
    return formats;
}

}  // namespace

std::string ErrorText(int error) {
    const char *text = strerrordesc_np(error);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

bool IsCaptureNode(const NodeIdentity &identity) {
    return (identity.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0 &&
           (identity.deviceCaps & V4L2_CAP_STREAMING) != 0;
}

bool QueryNode(DeviceIo &io, const std::string &path, NodeIdentity *identity, int *error) {
    int fd = io.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    v4l2_capability capability{};
    bool ok = Xioctl(io, fd, VIDIOC_QUERYCAP, &capability) == 0;
    *error = ok ? 0 : errno;
    io.Close(fd);
    if (!ok) {
        return false;
    }
    identity->path = path;
    identity->driver = Text(capability.driver, sizeof(capability.driver));
    identity->card = Text(capability.card, sizeof(capability.card));
    identity->busInfo = Text(capability.bus_info, sizeof(capability.bus_info));
    identity->deviceCaps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                               ? capability.device_caps
                               : capability.capabilities;
    return true;
}

LONG ConnectorTypeOf(uint32_t inputType, const std::string &name, bool usbBus) {
    if (inputType == V4L2_INPUT_TYPE_TUNER) {
        return PhysConn_Video_Tuner;
    }
    const std::string word = Lower(name);
    if (Contains(word, "s-video") || Contains(word, "svideo") || Contains(word, "s video") ||
        Contains(word, "y/c")) {
        return PhysConn_Video_SVideo;
    }
    if (Contains(word, "composite") || Contains(word, "cvbs")) {
        return PhysConn_Video_Composite;
    }
    if (Contains(word, "component") || Contains(word, "ypbpr")) {
        return PhysConn_Video_YRYBY;
    }
    if (Contains(word, "rgb") || Contains(word, "vga")) {
        return PhysConn_Video_RGB;
    }
    if (Contains(word, "hdmi") || Contains(word, "dvi") || Contains(word, "sdi")) {
        return PhysConn_Video_SerialDigital;
    }
    if (Contains(word, "1394") || Contains(word, "firewire")) {
        return PhysConn_Video_1394;
    }
    if (Contains(word, "usb") || (Contains(word, "camera") && usbBus)) {
        return PhysConn_Video_USB;
    }
    if (Contains(word, "tuner") || Contains(word, "television")) {
        return PhysConn_Video_Tuner;
    }
    return PhysConn_Video_AUX;
}

std::shared_ptr<DeviceState> OpenV4l2Device(DeviceIo &io, const NodeIdentity &identity,
                                            const std::u16string &displayName, HRESULT *result) {
    const std::u16string name = ToU16(identity.card.c_str());
    int fd = io.Open(identity.path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            *result = VFW_E_NOT_FOUND;
        } else {
            ReportDeviceError(name, "cannot open " + identity.path + ": " + ErrorText(error));
            *result = error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
        }
        return nullptr;
    }
    Probe probe;
    Prober(io, fd, name).Run(&probe);
    std::vector<VideoFormat> formats = FormatsOf(probe);
    if (formats.empty()) {
        ReportDeviceError(name, "the device offers no frame size to capture");
        io.Close(fd);
        *result = VFW_E_NO_ACCEPTABLE_TYPES;
        return nullptr;
    }
    v4lconvert_data *converter = v4lconvert_create_with_dev_ops(fd, &io, &kConvertOps);
    if (converter == nullptr) {
        ReportDeviceError(name, "the format converter cannot be set up for the device");
        io.Close(fd);
        *result = E_OUTOFMEMORY;
        return nullptr;
    }

    FakeDeviceSpec blueprint;
    blueprint.friendlyName = name;
    blueprint.displayName = displayName;
    blueprint.formats = formats;
    blueprint.anySize = probe.anySize;
    blueprint.capturePinName = u"Capture";
    const bool usbBus = identity.busInfo.rfind("usb-", 0) == 0;
    if (probe.inputs.size() > 1 || probe.hasTuner) {
        FakeCrossbar crossbar;
        for (const InputInfo &input : probe.inputs) {
            FakeCrossbarInput entry;
            entry.physicalType = ConnectorTypeOf(input.type, input.name, usbBus);
            entry.tunerUpstream = input.type == V4L2_INPUT_TYPE_TUNER;
            crossbar.inputs.push_back(entry);
        }
        blueprint.crossbars.push_back(crossbar);
    }
    if (probe.hasControls) {
        blueprint.filterPages = {CLSID_VideoProcAmpPropertyPage};
    }

    // The device starts in the size it is in, when that is one it offers.
    VideoFormat current = formats.front();
    for (const VideoFormat &format : formats) {
        if (format.width == static_cast<LONG>(probe.current.width) &&
            format.height == static_cast<LONG>(probe.current.height)) {
            current = format;
            if (probe.currentInterval > 0) {
                current.frameInterval = probe.currentInterval;
            }
        }
    }
    const bool routed = !blueprint.crossbars.empty() && probe.currentInput >= 0;
    const LONG currentInput = probe.currentInput;
    auto device =
        std::make_shared<V4l2Device>(std::move(blueprint), io, fd, converter, std::move(probe));
    device->ForceFormat(current);
    if (routed) {
        device->NoteRouteOf(currentInput);
    }
    *result = S_OK;
    return device;
}

}  // namespace tovrek::v4l2
