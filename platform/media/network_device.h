// The device a network camera is when a filter opens it.
#pragma once

#include <memory>

#include "platform/media/media_internal.h"
#include "platform/media/network_cameras.h"

namespace tovrek::media::network_detail {

// A camera that reads `config`'s stream on a thread of its own while started, delivering the
// due pictures in the blueprint's (current) format.
std::shared_ptr<DeviceState> MakeNetworkDevice(DeviceBlueprint blueprint,
                                               NetworkCameraConfig config);

class NetworkStream;

// The format of an opened stream's pictures in the graph's terms (24-bit BGR); 10 frames/s when
// the stream does not tell its rate.
VideoFormat StreamFormatOf(const NetworkStream &stream);

// What the device learnt of a camera's stream, remembered for the next Open in this process.
void RememberStreamFormat(const std::string &url, const VideoFormat &format);
bool RememberedStreamFormat(const std::string &url, VideoFormat *format);

}  // namespace tovrek::media::network_detail
