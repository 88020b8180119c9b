// Probing a V4L2 node: what it is (QUERYCAP), which formats, sizes, frame intervals, inputs and
// controls it offers, and how its display name and connectors are read.
#include "platform/v4l2/v4l2_probe.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "platform/v4l2/v4l2_device.h"

namespace tovrek::v4l2 {

using media::ReportDeviceError;
using media::VideoFormat;

namespace {

constexpr uint32_t kMaxEnumerated = 256;  // a driver that never ends a list cannot hang us
// Last resort of FormatsOf when neither the mode nor the driver's current setting gives an
// interval. In the 100 ns units of REFERENCE_TIME it is about a thirtieth of a second.
constexpr REFERENCE_TIME kDefaultInterval = 333333;

// Sizes tried on devices that do not list theirs, or that take a range of sizes.
constexpr std::pair<uint32_t, uint32_t> kCommonSizes[] = {
    {160, 120},  {176, 144},  {320, 240},  {352, 288},   {384, 288},   {640, 360},
    {640, 480},  {704, 576},  {720, 480},  {720, 576},   {768, 576},   {800, 600},
    {1024, 768}, {1280, 720}, {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080}};

}  // namespace

// Repeats a call that a signal interrupted. Any other failure returns at once with errno still set
// by it, and callers read errno right afterwards to tell the end of a list from a refusal.
int Xioctl(DeviceIo &io, int fd, unsigned long request, void *argument) {
    int result;
    do {
        result = io.Ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The fixed-size name fields need not end in a zero when the text fills them, so the length is
// bounded by the field's size.
static std::string Text(const uint8_t *field, size_t size) {
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, size));
}

// Reads the lowest byte first, the order in which V4L2 packs its codes: 0x56595559 gives "YUYV". A
// byte outside printable ASCII becomes '?', so the result always has four characters and can go
// into a message.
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

static std::string Lower(std::string text) {
    for (char &c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // may be, hence the step through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

static bool Contains(const std::string &text, const char *word) {
    return text.find(word) != std::string::npos;
}

// Turns seconds per frame into REFERENCE_TIME, rounding down: 1/30 gives 333333. A zero in either
// half yields 0, which callers take as "not known"; this also keeps the division defined. The
// product is formed in 64 bits because a 32-bit one would overflow for ordinary fractions.
REFERENCE_TIME IntervalOf(const v4l2_fract &fraction) {
    if (fraction.numerator == 0 || fraction.denominator == 0) {
        return 0;
    }
    return static_cast<REFERENCE_TIME>(static_cast<uint64_t>(fraction.numerator) * kSecond /
                                       fraction.denominator);
}

namespace {

// Probes a node; every refusal that matters is reported with the device's name.
class Prober {
public:
    Prober(const DeviceFd &newDevice, std::u16string newName)
        : device(newDevice), name(std::move(newName)) {}

    // Each step fills fields of its own and passes no failure on, so a query the driver refuses
    // does not keep the later steps from running.
    void Run(Probe *probe) {
        ReadFormats(probe);
        ReadInputs(probe);
        ReadControls(probe);
        ReadCurrent(probe);
    }

private:
    // The errno comes in as an argument so that it is read before the message is built; the calls
    // made here could overwrite it.
    void Refused(const char *what, int error) {
        media::ReportDeviceError(name, std::string(what) + " failed: " + ErrorText(error));
    }

    void ReadFormats(Probe *probe) {
        for (uint32_t index = 0; index < kMaxEnumerated; ++index) {
            // Zeroed anew for each index, since the driver writes its answer into the same struct
            // and V4L2 wants the reserved fields to be zero.
            v4l2_fmtdesc description{};
            description.index = index;
            description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (Ioctl(VIDIOC_ENUM_FMT, &description) < 0) {
                // EINVAL is how a driver marks the end of the list, so it ends the loop silently.
                // Other errors are reported, but the formats found so far are kept.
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
            if (Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
                // A failure at index 0 means there is no list at all; at a later index it is just
                // the end of one.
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
            // A step of 0 would make the remainders below divide by zero, so it counts as 1.
            const uint32_t stepX = std::max<uint32_t>(range.step_width, 1);
            const uint32_t stepY = std::max<uint32_t>(range.step_height, 1);
            for (auto [width, height] : kCommonSizes) {
                // The bounds are tested first, so the unsigned subtractions cannot wrap. Steps
                // count from the minimum, not from zero: with a minimum of 48x32 and steps of 16,
                // 640x480 fits (592 and 448 are multiples of 16), while 640x360 does not (328
                // leaves 8).
                if (width >= range.min_width && width <= range.max_width &&
                    height >= range.min_height && height <= range.max_height &&
                    (width - range.min_width) % stepX == 0 &&
                    (height - range.min_height) % stepY == 0) {
                    AddMode(pixelFormat, width, height, probe);
                }
            }
            // The largest size is offered even when it is not a common one; if the loop has
            // already added it, AddMode drops the repeat.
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
            // VIDIOC_TRY_FMT may succeed after changing the request to something the device can
            // do, so success alone proves nothing. Asked for 1920x1080, a device may answer
            // 720x576; only a format and size that come back unchanged are taken. The call leaves
            // the device's current format alone.
            if (Ioctl(VIDIOC_TRY_FMT, &format) == 0 && format.fmt.pix.pixelformat == pixelFormat &&
                format.fmt.pix.width == width && format.fmt.pix.height == height) {
                AddMode(pixelFormat, width, height, probe);
                probe->anySize = true;
            }
        }
    }

    void AddMode(uint32_t pixelFormat, uint32_t width, uint32_t height, Probe *probe) {
        if (width == 0 || height == 0) {
            media::ReportDeviceError(name, "the device offers a frame size of 0 (" +
                                               std::to_string(width) + "x" +
                                               std::to_string(height) + ", " + FourCc(pixelFormat) +
                                               "); it is not used");
            return;
        }
        // Measured as RGB24 whatever the device's own pixel format is, because FormatsOf offers
        // each size in that subtype.
        if (media::FrameBytesOf(MEDIASUBTYPE_RGB24, static_cast<LONG>(width),
                                static_cast<LONG>(height)) == 0) {
            return;  // beyond any frame the layer carries
        }
        // Looks for a repeat before FastestInterval runs, so a mode met twice costs no second
        // round of driver calls.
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
            // Failing at index 0 leaves the result at 0, and FormatsOf then falls back on the
            // current interval or the default.
            if (Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) {
                break;
            }
            // For a range, the minimum interval is already the fastest rate, and the range is the
            // single entry of its list, so the loop stops after it.
            REFERENCE_TIME value = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE
                                       ? IntervalOf(interval.discrete)
                                       : IntervalOf(interval.stepwise.min);
            // Skips the 0 that IntervalOf gives for a malformed fraction, which would otherwise
            // win as the smallest. With 1/15 and then 1/30, 666666 is replaced by 333333.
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
            if (Ioctl(VIDIOC_ENUMINPUT, &input) < 0) {
                // ENOTTY means the driver does not know the call, which leaves the list empty and
                // is no more an error than EINVAL at the end of it.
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
        if (!probe->inputs.empty() && Ioctl(VIDIOC_G_INPUT, &current) == 0) {
            for (size_t i = 0; i < probe->inputs.size(); ++i) {
                // The driver answers with its own input index, while currentInput is a position in
                // probe->inputs, so the two are matched here. Without a match currentInput stays
                // as it was.
                if (probe->inputs[i].index == static_cast<uint32_t>(current)) {
                    probe->currentInput = static_cast<int>(i);
                }
            }
        }
    }

    // Class entries are only headings in the control list and hold no value to set.
    static bool Usable(const v4l2_queryctrl &control) {
        return (control.flags & V4L2_CTRL_FLAG_DISABLED) == 0 &&
               control.type != V4L2_CTRL_TYPE_CTRL_CLASS;
    }

    // Finds out only whether there is some usable control, and stops at the first one.
    void ReadControls(Probe *probe) {
        v4l2_queryctrl control{};
        // With the flag and an id of 0 the driver returns its first control and writes that
        // control's id into the struct. Setting the flag again on that id, at the end of the loop,
        // moves on to the next one.
        control.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        uint32_t listed = 0;
        while (listed < kMaxEnumerated && Ioctl(VIDIOC_QUERYCTRL, &control) == 0) {
            ++listed;
            if (Usable(control)) {
                probe->hasControls = true;
                return;
            }
            control.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        // The driver understood the walk but had nothing usable, so asking for ids one by one
        // would find nothing new.
        if (listed > 0) {
            return;
        }
        // Drivers from before NEXT_CTRL answer only for the ids they have.
        for (uint32_t id = V4L2_CID_BASE; id < V4L2_CID_LASTP1; ++id) {
            v4l2_queryctrl single{};
            single.id = id;
            if (Ioctl(VIDIOC_QUERYCTRL, &single) == 0 && Usable(single)) {
                probe->hasControls = true;
                return;
            }
        }
    }

    void ReadCurrent(Probe *probe) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(VIDIOC_G_FMT, &format) == 0) {
            probe->current = format.fmt.pix;
        } else {
            Refused("VIDIOC_G_FMT", errno);
        }
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A refusal here goes unreported, as the frame interval is optional: timePerFrame and
        // currentInterval keep their initial values.
        if (Ioctl(VIDIOC_G_PARM, &parameters) == 0) {
            probe->timePerFrame = (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0;
            probe->currentInterval = IntervalOf(parameters.parm.capture.timeperframe);
        }
    }

    int Ioctl(unsigned long request, void *argument) const {
        return Xioctl(device.Io(), device.Get(), request, argument);
    }

    // Borrowed, not owned: the descriptor must outlive the Prober, which ProbeNode ensures by
    // using it only within one statement.
    const DeviceFd &device;
    std::u16string name;
};

}  // namespace

// Has no failure result: if the driver refuses every query, the probe comes back with no modes and
// no inputs.
Probe ProbeNode(const DeviceFd &node, const std::u16string &name) {
    Probe probe;
    Prober(node, name).Run(&probe);
    return probe;
}

// Sizes of the device in the order its formats list them; each at the fastest rate any format
// reaches at that size.
std::vector<media::VideoFormat> FormatsOf(const Probe &probe) {
    std::vector<media::VideoFormat> formats;
    for (const Mode &mode : probe.modes) {
        // Modes that differ only in pixel format merge into one entry. If YUYV reaches 1280x720 at
        // 1000000 and MJPG at 333333, the list holds 1280x720 once, at 333333, in the place where
        // the size first appeared.
        auto same =
            std::find_if(formats.begin(), formats.end(), [&](const media::VideoFormat &format) {
                return format.width == static_cast<LONG>(mode.width) &&
                       format.height == static_cast<LONG>(mode.height);
            });
        REFERENCE_TIME interval = mode.fastest > 0            ? mode.fastest
                                  : probe.currentInterval > 0 ? probe.currentInterval
                                                              : kDefaultInterval;
        if (same == formats.end()) {
            media::VideoFormat format;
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

std::string ErrorText(int error) {
    // strerrordesc_np returns constant text rather than a shared buffer, and null for a number it
    // does not know, which then reads like "error 9999".
    const char *text = strerrordesc_np(error);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

// Looks at the single-planar capture bit only, matching the V4L2_BUF_TYPE_VIDEO_CAPTURE with which
// the Prober queries formats.
bool IsCaptureNode(const NodeIdentity &identity) {
    return (identity.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0 &&
           (identity.deviceCaps & V4L2_CAP_STREAMING) != 0;
}

bool QueryNode(DeviceIo &io, const std::string &path, NodeIdentity *identity, int *error) {
    const DeviceFd device = DeviceFd::Open(io, path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (!device.IsValid()) {
        *error = errno;
        return false;
    }
    v4l2_capability capability{};
    const bool ok = Xioctl(io, device.Get(), VIDIOC_QUERYCAP, &capability) == 0;
    *error = ok ? 0 : errno;
    // On failure the caller's identity has not been touched.
    if (!ok) {
        return false;
    }
    identity->path = path;
    identity->driver = Text(capability.driver, sizeof(capability.driver));
    identity->card = Text(capability.card, sizeof(capability.card));
    identity->busInfo = Text(capability.bus_info, sizeof(capability.bus_info));
    // capabilities covers the whole physical device, device_caps just this node. Taking the former
    // when both exist would let a camera's metadata node pass IsCaptureNode.
    identity->deviceCaps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                               ? capability.device_caps
                               : capability.capabilities;
    return true;
}

// The driver's tuner type outranks the name; after that the first matching word decides, so the
// order of the tests matters. "S-Video/Composite" gives SVideo because that test comes first.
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
    // "Camera" alone says nothing about the wiring, so it counts as USB only on a USB bus;
    // elsewhere "Camera 1" falls through to AUX.
    if (Contains(word, "usb") || (Contains(word, "camera") && usbBus)) {
        return PhysConn_Video_USB;
    }
    if (Contains(word, "tuner") || Contains(word, "television")) {
        return PhysConn_Video_Tuner;
    }
    return PhysConn_Video_AUX;
}

}  // namespace tovrek::v4l2
