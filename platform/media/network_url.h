// The URLs of a network camera: the one FFmpeg connects to (credentials inside, in memory only)
// and the one that may be shown.
#pragma once

#include <string>

#include "platform/media/network_cameras.h"

namespace tovrek::media::network_detail {

// The camera's URL with its user and password %-encoded into the authority, for FFmpeg only;
// credentials a stored URL carries are replaced by the configured ones.
std::string ConnectUrl(const NetworkCameraConfig &config);

// Whether a query parameter of that name carries a secret ("password", "token", ...).
bool IsSecretParameter(const std::string &name);

}  // namespace tovrek::media::network_detail
