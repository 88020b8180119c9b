// What the parts of the synthetic cameras share about a camera's description.
#pragma once

#include <string>

#include "platform/media/synthetic_cameras.h"

namespace tovrek::media::synthetic_detail {

constexpr DWORD kMaxRate = 120;
constexpr DWORD kMaxSide = 4096;

// Sizes and rates that would divide by zero or exhaust memory never reach a format.
void Sanitize(SyntheticCameraConfig *config);
// ASCII lower case, for scene names, connector names and file endings.
std::string Lower(std::string text);

}  // namespace tovrek::media::synthetic_detail
