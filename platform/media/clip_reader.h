// What the camera that reads a clip shares with the clip reader.
#pragma once

#include <cstdint>

namespace tovrek::media::synthetic_detail {

// Steady-clock nanoseconds, the clock of ClipReadWatch::lastProgress.
int64_t SteadyNanoseconds();

}  // namespace tovrek::media::synthetic_detail
