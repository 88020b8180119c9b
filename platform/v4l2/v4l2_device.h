// A V4L2 video capture device as the media layer sees it: what a node is (QUERYCAP), how it
// is named, and the device state bound filters share (formats, inputs, controls, streaming).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/media_internal.h"
#include "platform/v4l2/device_io.h"

namespace tovrek::v4l2 {

// What VIDIOC_QUERYCAP tells of a node.
struct NodeIdentity {
    std::string path;  // "/dev/video0"
    std::string driver;
    std::string card;
    std::string busInfo;
    uint32_t deviceCaps = 0;  // device_caps when the driver gives them, else capabilities
};

// Whether a node can be listed: a video capture node that streams (a metadata or output node
// of the same camera is not a device of its own).
bool IsCaptureNode(const NodeIdentity &identity);

// Opens (read-write, non-blocking) and queries a node. False with the errno when it cannot be
// opened or queried.
bool QueryNode(DeviceIo &io, const std::string &path, NodeIdentity *identity, int *error);

// The connector a V4L2 input stands for (PhysicalConnectorType), from its type and name.
LONG ConnectorTypeOf(uint32_t inputType, const std::string &name, bool usbBus);

// Opens a listed node and reads everything the filter offers: formats, sizes and frame
// intervals, inputs, controls. Null with the reason in `result` when the node is gone or has
// nothing to capture (reported through the media layer's device-error hook).
std::shared_ptr<media::DeviceState> OpenV4l2Device(DeviceIo &io, const NodeIdentity &identity,
                                                   const std::u16string &displayName,
                                                   HRESULT *result);

// A text for an errno that is safe on any thread ("Device or resource busy").
std::string ErrorText(int error);

}  // namespace tovrek::v4l2
