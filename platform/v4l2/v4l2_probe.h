// What probing a V4L2 node tells, shared by the probing and the streaming side of the device.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/media_internal.h"
#include "platform/v4l2/device_io.h"

namespace tovrek::v4l2 {

inline constexpr REFERENCE_TIME kSecond = 10000000;

// An ioctl that is retried while interrupted.
int Xioctl(DeviceIo &io, int fd, unsigned long request, void *argument);
std::string FourCc(uint32_t code);
// "YUYV 640x480", for reports.
std::string ModeText(const v4l2_pix_format &format);
// A V4L2 frame period in 100 ns units (0 when it has no denominator).
REFERENCE_TIME IntervalOf(const v4l2_fract &fraction);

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

// Reads formats, sizes, frame intervals, inputs and controls of an open node; every refusal
// that matters is reported with the device's name.
Probe ProbeNode(const DeviceFd &node, const std::u16string &name);

// Sizes of the device in the order its formats list them; each at the fastest rate any format
// reaches at that size.
std::vector<media::VideoFormat> FormatsOf(const Probe &probe);

}  // namespace tovrek::v4l2
