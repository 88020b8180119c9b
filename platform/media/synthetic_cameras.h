// Synthetic cameras: devices described in the registry that render a scene in real time, for
// the demo, end-to-end tests and users without a camera; and the scene renderer they use.
#pragma once

#include <atomic>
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

// The frames of a clip file at one size, bottom-up BGR; or why there are none.
struct ClipFrames {
    std::vector<std::vector<BYTE>> frames;
    std::string error;  // "not a Y4M stream", "cannot open: No such file or directory"...
};

// Lets another thread follow and cancel a clip read.
struct ClipReadWatch {
    std::atomic<bool> cancel{false};
    // Steady-clock nanoseconds of the last sign of life (opened, bytes read).
    std::atomic<int64_t> lastProgress{0};
};

// Reads a clip: raw BGR24 frames of width x height with rows top-down (the file's length a
// whole number of frames), or a 4:2:0 Y4M stream scaled to width x height. A regular file or a
// FIFO; a FIFO is opened without waiting for a writer and read until its writer closes it. At
// most 256 MB of frames are kept. Blocks while the file does (a hung mount): run it where
// that harms nobody.
ClipFrames ReadClip(const std::string &path, DWORD width, DWORD height,
                    ClipReadWatch *watch = nullptr);

// Renders the frames of a scene as 24-bit blue-green-red rows, bottom-up, no gaps.
// Owned by one thread.
class SceneRenderer {
public:
    // Reads a file scene's clip at once (see ReadClip).
    explicit SceneRenderer(const SyntheticCameraConfig &config);
    // A file scene whose clip was read already.
    SceneRenderer(const SyntheticCameraConfig &config, ClipFrames clip);
    // False when the scene is unknown or its file cannot be read; Render then gives black
    // frames, which a device never passes on as the picture.
    bool Ok() const { return ok; }
    const std::string &Error() const { return error; }
    // Renders the frame shown at `seconds` since the stream started into `frame`
    // (resized to width x height x 3).
    void Render(double seconds, uint64_t frameNumber, std::vector<BYTE> *frame);

private:
    SyntheticCameraConfig config;
    bool ok = true;
    std::string error;
    std::vector<std::vector<BYTE>> fileFrames;  // bottom-up BGR, converted at load
    uint32_t noiseState = 0x12345678u;
};

}  // namespace tovrek::media
