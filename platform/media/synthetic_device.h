// The device a synthetic camera is when a filter opens it.
#pragma once

#include <memory>
#include <string>

#include "platform/media/media_internal.h"
#include "platform/media/synthetic_cameras.h"

namespace tovrek::media::synthetic_detail {

// A camera that renders config's scene in real time at the format's rate and size; number is
// its key under kSyntheticCamerasKey.
std::shared_ptr<DeviceState> MakeSyntheticDevice(DeviceBlueprint blueprint,
                                                 SyntheticCameraConfig config, std::string number);

}  // namespace tovrek::media::synthetic_detail
