// Synthetic cameras: devices described in the registry that render a scene in real time, for
// the demo, end-to-end tests and users without a camera; and the scene renderer they use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace tovrek::media {

// HKLM key holding one subkey per camera ("0", "1", ...); enumerated in registry order.
inline constexpr const char kSyntheticCamerasKey[] = "Software\\TovrekPlatform\\SyntheticCameras";

struct SyntheticCameraConfig {
    std::string friendlyName = "Synthetic Camera";
    DWORD width = 320;
    DWORD height = 240;
    DWORD frameRate = 10;
    std::string scene = "still";  // "still", "noise", "intruder" or "file"
    DWORD enterSecond = 2;        // intruder: second of the loop at which it enters
    DWORD leaveSecond = 6;        // intruder: second at which it has left
    std::string path;             // file: raw BGR24 frames of width x height, or Y4M
    std::string inputs;           // "Composite;S-Video;Tuner": a crossbar with those inputs
};

// Writes (or replaces) camera <number> under kSyntheticCamerasKey; a registry error code.
LONG WriteSyntheticCamera(int number, const SyntheticCameraConfig &config);
// Reads it back; false when the key is missing.
bool ReadSyntheticCamera(const std::string &number, SyntheticCameraConfig *config);

// Renders the frames of a scene as 24-bit blue-green-red rows, bottom-up, no gaps.
// Owned by one thread.
class SceneRenderer {
public:
    explicit SceneRenderer(const SyntheticCameraConfig &config);
    // False when the scene is unknown or its file cannot be read; frames are then black.
    bool Ok() const { return ok; }
    const std::string &Error() const { return error; }
    // Renders the frame shown at `seconds` since the stream started into `frame`
    // (resized to width x height x 3).
    void Render(double seconds, uint64_t frameNumber, std::vector<BYTE> *frame);

private:
    void LoadFile(const std::string &path);

    SyntheticCameraConfig config;
    bool ok = true;
    std::string error;
    std::vector<std::vector<BYTE>> fileFrames;  // bottom-up BGR, converted at load
    uint32_t noiseState = 0x12345678u;
};

}  // namespace tovrek::media
