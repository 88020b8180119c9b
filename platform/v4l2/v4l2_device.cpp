// The V4L2 device state: applying formats and inputs, and streaming through memory-mapped
// buffers with libv4lconvert turning camera formats into 24-bit BGR rows.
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
#include <numeric>

#include "platform/base/mutex.h"
#include "platform/v4l2/jpeg_decoder.h"
#include "platform/v4l2/v4l2_probe.h"

namespace tovrek::v4l2 {

using media::CrossbarBlueprint;
using media::CrossbarInputBlueprint;
using media::DeviceBlueprint;
using media::DeviceState;
using media::ReportDeviceError;
using media::ToU16;
using media::VideoFormat;

namespace {

constexpr uint32_t kBufferCount = 4;
constexpr int kMaxStreamErrors = 16;  // DQBUF failures in a row before the stream is given up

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

// One memory-mapped buffer of the stream, unmapped when its owner goes. Move-only.
class MappedBuffer {
public:
    MappedBuffer(const DeviceFd &device, size_t newLength, off_t offset)
        : io(&device.Io()),
          address(io->Mmap(newLength, PROT_READ | PROT_WRITE, MAP_SHARED, device.Get(), offset)),
          length(newLength) {}
    MappedBuffer(MappedBuffer &&other) noexcept
        : io(other.io), address(std::exchange(other.address, MAP_FAILED)), length(other.length) {}
    MappedBuffer &operator=(MappedBuffer &&) = delete;
    MappedBuffer(const MappedBuffer &) = delete;
    MappedBuffer &operator=(const MappedBuffer &) = delete;
    ~MappedBuffer() {
        if (address != MAP_FAILED) {
            io->Munmap(address, length);
        }
    }

    bool Mapped() const { return address != MAP_FAILED; }
    unsigned char *Data() const { return static_cast<unsigned char *>(address); }
    size_t Length() const { return length; }

private:
    DeviceIo *io;
    void *address;
    size_t length;
};

struct ConverterDeleter {
    void operator()(v4lconvert_data *converter) const { v4lconvert_destroy(converter); }
};
using Converter = std::unique_ptr<v4lconvert_data, ConverterDeleter>;

// The device bound filters share. Formats and inputs are applied on the graph-building thread
// while the graph is stopped; frames are taken on the graph's streaming thread. streamLock
// guards the converter and the streaming fields, controlLock the controls read once; the lock
// order is the state lock, then streamLock.
class V4l2Device final : public DeviceState {
public:
    V4l2Device(media::DeviceBlueprint newBlueprint, DeviceFd newDevice, Converter newConverter,
               Probe newProbe)
        : DeviceState(std::move(newBlueprint)),
          device(std::move(newDevice)),
          converter(std::move(newConverter)),
          probe(std::move(newProbe)) {}

    ~V4l2Device() override { Stop(); }

    std::u16string Name() const { return Blueprint().friendlyName; }
    // Records the input the card is found on, so the crossbar tells it before any route.
    void NoteRouteOf(LONG input) { NoteRoute(0, 0, input); }

    // The controls as the driver lists them (integer, boolean and menu controls that are not
    // disabled), read once: a driver's list does not change while it is open.
    std::vector<Control> Controls() override {
        platform::MutexLocker guard(controlLock);
        if (!controlsRead) {
            controlsRead = true;
            controls = ReadControls();
        }
        return controls;
    }
    HRESULT GetControl(DWORD id, LONG *value, std::string *answer) override {
        v4l2_control control{};
        control.id = id;
        if (Ioctl(VIDIOC_G_CTRL, &control) < 0) {
            *answer = ErrorText(errno);
            return E_FAIL;
        }
        *value = control.value;
        return S_OK;
    }
    HRESULT SetControl(DWORD id, LONG value, std::string *answer) override {
        v4l2_control control{};
        control.id = id;
        control.value = value;
        if (Ioctl(VIDIOC_S_CTRL, &control) < 0) {
            // The driver's own answer (busy, out of range) goes back to the page as it is.
            *answer = ErrorText(errno);
            return E_FAIL;
        }
        return S_OK;
    }

    HRESULT Start() override {
        media::VideoFormat wanted = Format();
        HRESULT hr = S_OK;
        {
            platform::MutexLocker guard(streamLock);
            if (!negotiated) {
                hr = Negotiate(&wanted);
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
        ForceFormat(wanted);
        platform::MutexLocker guard(streamLock);
        if (streaming.load()) {
            return S_OK;
        }
        hr = MapBuffers();
        if (FAILED(hr)) {
            ReleaseBuffers();
            return hr;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(VIDIOC_STREAMON, &type) < 0) {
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
            std::chrono::seconds(3), std::chrono::nanoseconds(wanted.frameInterval * 100) * 10);
        streaming = true;
        return S_OK;
    }

    // A failed VIDIOC_STREAMOFF is reported, but the buffers go all the same and the stream
    // counts as stopped: the graph stops.
    HRESULT Stop() override {
        platform::MutexLocker guard(streamLock);
        if (!streaming.exchange(false)) {
            return S_OK;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(VIDIOC_STREAMOFF, &type) < 0 && errno != ENODEV) {
            Report("VIDIOC_STREAMOFF failed: " + ErrorText(errno));
        }
        ReleaseBuffers();
        return S_OK;
    }

    int WaitDescriptor() override { return streaming.load() && Present() ? device.Get() : -1; }

    // The descriptor tells when a frame is ready; the due time is only the watchdog's, so that a
    // device that stops answering is noticed instead of waited for in silence.
    std::optional<media::StreamSource::Clock::time_point> NextDue() override {
        platform::MutexLocker guard(streamLock);
        if (!streaming.load() || stalled) {
            return std::nullopt;
        }
        return lastFrame + StallLimit();
    }

    bool NextFrame(double, std::vector<BYTE> *frame) override { return Take(frame); }

    // The buffer goes back to the driver at once, undecoded.
    bool SkipFrame(double) override { return Take(nullptr); }

protected:
    HRESULT CommitFormat(media::VideoFormat *wanted) override {
        platform::MutexLocker guard(streamLock);
        if (streaming.load()) {
            return VFW_E_NOT_STOPPED;
        }
        return Negotiate(wanted);
    }

private:
    // The next frame, converted into `frame` (or only taken when it is null), with the stall
    // watch of both.
    bool Take(std::vector<BYTE> *frame) {
        platform::MutexLocker guard(streamLock);
        const bool took = TakeFrame(frame);
        const auto now = media::StreamSource::Clock::now();
        if (took) {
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
        return took;
    }

    // How long a streaming device may stay silent (see stallLimit).
    std::chrono::nanoseconds StallLimit() const REQUIRES(streamLock) { return stallLimit; }

    // The next converted frame if the device has one ready; with a null `frame`, the next frame
    // taken and given back unconverted.
    bool TakeFrame(std::vector<BYTE> *frame) REQUIRES(streamLock) {
        while (streaming.load() && Present()) {
            pollfd ready{device.Get(), POLLIN | POLLPRI, 0};
            if (device.Io().Poll(&ready, 1, 0) < 0) {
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
            if (Ioctl(VIDIOC_DQBUF, &buffer) < 0) {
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
            const bool usable = (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused > 0 &&
                                (frame == nullptr || Convert(buffer, frame));
            if (Ioctl(VIDIOC_QBUF, &buffer) < 0) {
                if (errno == ENODEV) {
                    MarkGone();
                } else {
                    StreamFailed("VIDIOC_QBUF failed: " + ErrorText(errno));
                }
                return usable;
            }
            if (usable) {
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
        if (Ioctl(VIDIOC_S_INPUT, &index) < 0) {
            const int error = errno;
            Report("VIDIOC_S_INPUT " + std::to_string(index) + " failed: " + ErrorText(error));
            return error == ENODEV ? VFW_E_DEVICE_LOST : E_FAIL;
        }
        return S_OK;
    }

private:
    void Report(const std::string &text) { media::ReportDeviceError(Name(), text); }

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
    // and the frame interval. With the device stopped.
    HRESULT Negotiate(media::VideoFormat *wanted) REQUIRES(streamLock) {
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
                v4lconvert_set_fps(converter.get(), std::clamp(rate, 1, 1000));
            }
            const bool tried = v4lconvert_try_format(converter.get(), &target, &source) == 0;
            const bool native =
                std::any_of(probe.modes.begin(), probe.modes.end(), [&](const Mode &listed) {
                    return listed.pixelFormat == source.fmt.pix.pixelformat;
                });
            if (!tried || target.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24 ||
                (!native && !probe.anySize)) {
                Report("no camera format converts to 24-bit BGR at " + std::to_string(width) + "x" +
                       std::to_string(height) + ": " +
                       v4lconvert_get_error_message(converter.get()));
                return VFW_E_INVALIDMEDIATYPE;
            }
            if (target.fmt.pix.width != width || target.fmt.pix.height != height) {
                return VFW_E_INVALIDMEDIATYPE;  // a size the device does not take
            }
        }
        v4l2_format applied = source;
        if (Ioctl(VIDIOC_S_FMT, &applied) < 0) {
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

    HRESULT ApplyInterval(media::VideoFormat *wanted) REQUIRES(streamLock) {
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
            if (Ioctl(VIDIOC_S_PARM, &parameters) < 0) {
                const int error = errno;
                Report("VIDIOC_S_PARM failed: " + ErrorText(error));
                return error == ENODEV ? VFW_E_DEVICE_LOST : VFW_E_INVALIDMEDIATYPE;
            }
        } else if (Ioctl(VIDIOC_G_PARM, &parameters) < 0) {
            return S_OK;  // no rate to learn: the format keeps the one asked for
        }
        REFERENCE_TIME granted = IntervalOf(parameters.parm.capture.timeperframe);
        if (granted > 0) {
            wanted->frameInterval = granted;
        }
        return S_OK;
    }

    HRESULT MapBuffers() REQUIRES(streamLock) {
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(VIDIOC_REQBUFS, &request) < 0) {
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
            if (Ioctl(VIDIOC_QUERYBUF, &buffer) < 0) {
                Report("VIDIOC_QUERYBUF failed: " + ErrorText(errno));
                return E_FAIL;
            }
            if (buffer.length == 0) {
                Report("VIDIOC_QUERYBUF gave a buffer of size 0");
                return E_FAIL;
            }
            MappedBuffer mapped(device, buffer.length, static_cast<off_t>(buffer.m.offset));
            if (!mapped.Mapped()) {
                Report("mmap of a capture buffer failed: " + ErrorText(errno));
                return E_OUTOFMEMORY;
            }
            buffers.push_back(std::move(mapped));
            if (Ioctl(VIDIOC_QBUF, &buffer) < 0) {
                Report("VIDIOC_QBUF failed: " + ErrorText(errno));
                return E_FAIL;
            }
        }
        return S_OK;
    }

    // Unmaps first: a driver refuses to free buffers that are still mapped.
    void ReleaseBuffers() REQUIRES(streamLock) {
        buffers.clear();
        if (!requested) {
            return;
        }
        requested = false;
        v4l2_requestbuffers request{};
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(VIDIOC_REQBUFS, &request) < 0 && errno != ENODEV) {
            Report("VIDIOC_REQBUFS 0 failed: " + ErrorText(errno));
        }
    }

    // Converts one dequeued buffer into bottom-up BGR rows; a frame that cannot be converted is
    // dropped and reported once per stream.
    bool Convert(const v4l2_buffer &buffer, std::vector<BYTE> *frame) REQUIRES(streamLock) {
        const MappedBuffer &mapped = buffers[buffer.index];
        const size_t used = std::min<size_t>(buffer.bytesused, mapped.Length());
        const size_t width = targetFormat.fmt.pix.width;
        const size_t height = targetFormat.fmt.pix.height;
        const size_t rowBytes = width * 3;
        const uint32_t pixelFormat = sourceFormat.fmt.pix.pixelformat;
        // JPEG frames go through libjpeg-turbo straight into the callback's rows (one pass, no
        // flip copy); what it cannot read (a camera's own JPEG dialect) falls to the converter.
        if ((pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG) &&
            sourceFormat.fmt.pix.width == width && sourceFormat.fmt.pix.height == height) {
            frame->resize(rowBytes * height);
            std::string ignored;
            if (jpegDecoder.DecodeBottomUpBgr(mapped.Data(), used, static_cast<uint32_t>(width),
                                              static_cast<uint32_t>(height), frame->data(),
                                              &ignored)) {
                return true;
            }
        }
        converted.resize(rowBytes * height);
        int produced = v4lconvert_convert(converter.get(), &sourceFormat, &targetFormat,
                                          mapped.Data(), static_cast<int>(used), converted.data(),
                                          static_cast<int>(converted.size()));
        if (produced < static_cast<int>(converted.size())) {
            if (!conversionReported) {
                conversionReported = true;
                Report("a " + FourCc(sourceFormat.fmt.pix.pixelformat) +
                       " frame could not be converted to 24-bit BGR: " +
                       v4lconvert_get_error_message(converter.get()));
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

    int Ioctl(unsigned long request, void *argument) const {
        return Xioctl(device.Io(), device.Get(), request, argument);
    }

    std::vector<Control> ReadControls() const {
        std::vector<Control> result;
        constexpr size_t kMostControls = 256;
        v4l2_queryctrl query{};
        query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (result.size() < kMostControls && Ioctl(VIDIOC_QUERYCTRL, &query) == 0) {
            const bool usable = (query.flags & V4L2_CTRL_FLAG_DISABLED) == 0;
            LONG kind = 0;
            switch (query.type) {
                case V4L2_CTRL_TYPE_INTEGER:
                    kind = DeviceControl_Integer;
                    break;
                case V4L2_CTRL_TYPE_BOOLEAN:
                    kind = DeviceControl_Boolean;
                    break;
                case V4L2_CTRL_TYPE_MENU:
                case V4L2_CTRL_TYPE_INTEGER_MENU:
                    kind = DeviceControl_Menu;
                    break;
                default:
                    break;
            }
            if (usable && kind != 0) {
                Control control;
                control.info.id = query.id;
                const size_t length =
                    strnlen(reinterpret_cast<const char *>(query.name), sizeof(query.name));
                std::memcpy(control.info.name, query.name,
                            std::min(length, sizeof(control.info.name) - 1));
                control.info.kind = kind;
                control.info.minimum = query.minimum;
                control.info.maximum = query.maximum;
                control.info.step = query.step > 0 ? query.step : 1;
                control.info.defaultValue = query.default_value;
                if (kind == DeviceControl_Menu) {
                    for (LONG item = query.minimum; item <= query.maximum && item >= 0; ++item) {
                        v4l2_querymenu menu{};
                        menu.id = query.id;
                        menu.index = static_cast<uint32_t>(item);
                        if (Ioctl(VIDIOC_QUERYMENU, &menu) == 0) {
                            control.menu.emplace_back(
                                item,
                                query.type == V4L2_CTRL_TYPE_MENU
                                    ? std::string(reinterpret_cast<const char *>(menu.name),
                                                  strnlen(reinterpret_cast<const char *>(menu.name),
                                                          sizeof(menu.name)))
                                    : std::to_string(menu.value));
                        }
                        if (item == query.maximum) {
                            break;  // no wrap past the largest value
                        }
                    }
                }
                result.push_back(std::move(control));
            }
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return result;
    }

    // Members go in reverse order: the buffers are unmapped and the converter, which may still
    // talk to the device, is destroyed before the device is closed.
    const DeviceFd device;
    const Converter converter PT_GUARDED_BY(streamLock);
    const Probe probe;

    platform::Mutex controlLock;
    bool controlsRead GUARDED_BY(controlLock) = false;
    std::vector<Control> controls GUARDED_BY(controlLock);
    platform::Mutex streamLock;
    std::atomic<bool> streaming{false};  // read without the lock by WaitDescriptor
    bool negotiated GUARDED_BY(streamLock) = false;
    v4l2_format sourceFormat GUARDED_BY(streamLock){};
    v4l2_format targetFormat GUARDED_BY(streamLock){};
    std::vector<MappedBuffer> buffers GUARDED_BY(streamLock);
    bool requested GUARDED_BY(streamLock) = false;
    int streamErrors GUARDED_BY(streamLock) = 0;
    bool conversionReported GUARDED_BY(streamLock) = false;
    // The last frame's time, or the stream's start.
    media::StreamSource::Clock::time_point lastFrame GUARDED_BY(streamLock){};
    // Reported as not delivering.
    bool stalled GUARDED_BY(streamLock) = false;
    // How long a streaming device may stay silent: ten frame intervals, at least 3 s (a camera
    // adjusting its exposure in the dark slows down a lot). Set at Start from the format, as
    // the format's lock may not be taken under streamLock.
    std::chrono::nanoseconds stallLimit GUARDED_BY(streamLock){std::chrono::seconds(3)};
    std::vector<unsigned char> converted GUARDED_BY(streamLock);
    JpegDecoder jpegDecoder GUARDED_BY(streamLock);
};

}  // namespace

std::shared_ptr<DeviceState> OpenV4l2Device(DeviceIo &io, const NodeIdentity &identity,
                                            const std::u16string &displayName, HRESULT *result) {
    const std::u16string name = media::ToU16(identity.card.c_str());
    DeviceFd node = DeviceFd::Open(io, identity.path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (!node.IsValid()) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            *result = VFW_E_NOT_FOUND;
        } else {
            media::ReportDeviceError(name,
                                     "cannot open " + identity.path + ": " + ErrorText(error));
            *result = error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
        }
        return nullptr;
    }
    Probe probe = ProbeNode(node, name);
    std::vector<media::VideoFormat> formats = FormatsOf(probe);
    if (formats.empty()) {
        media::ReportDeviceError(name, "the device offers no frame size to capture");
        *result = VFW_E_NO_ACCEPTABLE_TYPES;
        return nullptr;
    }
    Converter converter(v4lconvert_create_with_dev_ops(node.Get(), &io, &kConvertOps));
    if (converter == nullptr) {
        media::ReportDeviceError(name, "the format converter cannot be set up for the device");
        *result = E_OUTOFMEMORY;
        return nullptr;
    }

    media::DeviceBlueprint blueprint;
    blueprint.friendlyName = name;
    blueprint.displayName = displayName;
    blueprint.formats = formats;
    blueprint.anySize = probe.anySize;
    blueprint.capturePinName = u"Capture";
    const bool usbBus = identity.busInfo.rfind("usb-", 0) == 0;
    if (probe.inputs.size() > 1 || probe.hasTuner) {
        media::CrossbarBlueprint crossbar;
        for (const InputInfo &input : probe.inputs) {
            media::CrossbarInputBlueprint entry;
            entry.physicalType = ConnectorTypeOf(input.type, input.name, usbBus);
            entry.tunerUpstream = input.type == V4L2_INPUT_TYPE_TUNER;
            crossbar.inputs.push_back(entry);
        }
        // The pages make the setup dialog offer the inputs (composite, S-Video, tuner).
        crossbar.pages = {CLSID_CrossbarPropertyPage};
        blueprint.crossbars.push_back(crossbar);
    }
    if (probe.hasControls) {
        blueprint.filterPages = {CLSID_VideoProcAmpPropertyPage};
    }
    blueprint.pinPages = {CLSID_StreamFormatPropertyPage};

    // The device starts in the size it is in, when that is one it offers.
    media::VideoFormat current = formats.front();
    for (const media::VideoFormat &format : formats) {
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
    auto device = std::make_shared<V4l2Device>(std::move(blueprint), std::move(node),
                                               std::move(converter), std::move(probe));
    device->ForceFormat(current);
    if (routed) {
        device->NoteRouteOf(currentInput);
    }
    *result = S_OK;
    return device;
}

}  // namespace tovrek::v4l2
