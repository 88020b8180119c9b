// SceneRenderer: the frames of a still, noise, intruder or file scene.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/synthetic_camera_config.h"
#include "platform/media/synthetic_cameras.h"

namespace tovrek::media {

namespace {

using synthetic_detail::kMaxSide;
using synthetic_detail::Lower;
using synthetic_detail::Sanitize;

// Writes the pixel (blue, green, red) at picture row `row` (from the top) of a bottom-up frame.
inline BYTE *PixelAt(std::vector<BYTE> *frame, DWORD width, DWORD height, DWORD x, DWORD row) {
    // Picture row 0 is the last row in memory: in a 16x16 frame, x 0 of row 0 lies at (15 * 16 +
    // 0) * 3 = 720. Callers keep x below width and row below height, as nothing is checked here.
    return frame->data() + (static_cast<size_t>(height - 1 - row) * width + x) * 3;
}

}  // namespace

// The clip is read at the size Sanitize will give the config below, because Render copies clip
// frames unscaled and they must match the size of its buffer.
SceneRenderer::SceneRenderer(const SyntheticCameraConfig &source)
    : SceneRenderer(source,
                    source.scene == "file"
                        ? ReadClip(source.path, std::clamp<DWORD>(source.width & ~1u, 16, kMaxSide),
                                   std::clamp<DWORD>(source.height & ~1u, 16, kMaxSide))
                        : ClipFrames{}) {}

// Takes a clip that was already read; its frames must have the sanitized size. A scene that cannot
// be drawn does not throw but leaves ok false and a reason in error.
SceneRenderer::SceneRenderer(const SyntheticCameraConfig &source, ClipFrames clip)
    : config(source) {
    Sanitize(&config);
    if (config.scene == "file") {
        fileFrames = std::move(clip.frames);
        if (fileFrames.empty()) {
            ok = false;
            error = clip.error.empty() ? "no frame" : clip.error;
        }
    } else if (config.scene != "still" && config.scene != "noise" && config.scene != "intruder") {
        ok = false;
        error = "unknown scene \"" + config.scene + "\"";
    }
}

// Only the intruder depends on seconds and only a file scene on frameNumber; noise depends on how
// many frames were rendered before, since noiseState carries on from call to call.
void SceneRenderer::Render(double seconds, uint64_t frameNumber, std::vector<BYTE> *frame) {
    const DWORD width = config.width;
    const DWORD height = config.height;
    frame->resize(static_cast<size_t>(width) * height * 3);
    if (!ok) {
        std::fill(frame->begin(), frame->end(), 0);
        return;
    }
    // The frame number wraps, so the clip loops: with 3 frames, number 7 shows frame 1. The
    // constructor cleared ok for an empty clip, so the divisor is not zero here.
    if (config.scene == "file") {
        *frame = fileFrames[frameNumber % fileFrames.size()];
        return;
    }
    if (config.scene == "noise") {
        // One xorshift step per pixel, its upper bits used as grey for all three bytes. The state
        // must not be zero, since shifting and xoring zero gives zero for good.
        for (size_t i = 0; i < frame->size(); i += 3) {
            noiseState ^= noiseState << 13;
            noiseState ^= noiseState >> 17;
            noiseState ^= noiseState << 5;
            BYTE grey = static_cast<BYTE>(noiseState >> 24);
            (*frame)[i] = (*frame)[i + 1] = (*frame)[i + 2] = grey;
        }
        return;
    }
    // The still picture (also the intruder's background): eight colour bars over the top
    // three quarters, a grey ramp below.
    static constexpr BYTE kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                         {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    const DWORD barsEnd = height * 3 / 4;
    for (DWORD row = 0; row < height; ++row) {
        for (DWORD x = 0; x < width; ++x) {
            BYTE *pixel = PixelAt(frame, width, height, x, row);
            if (row < barsEnd) {
                // At width 640 a bar is 80 pixels wide: x 80 gives bar 1 and x 639 gives 5112 /
                // 640 = 7, the last index.
                std::memcpy(pixel, kBars[static_cast<size_t>(x) * 8 / width], 3);
            } else {
                // Runs from 0 at the left edge to exactly 255 at x = width - 1; the minimum width
                // of 16 keeps the divisor above zero.
                pixel[0] = pixel[1] = pixel[2] = static_cast<BYTE>(x * 255 / (width - 1));
            }
        }
    }
    if (config.scene != "intruder") {
        return;
    }
    // The intruder walks in from the left at EnterSecond and is gone at LeaveSecond; the
    // script repeats so that a long run sees many episodes.
    const double enter = config.enterSecond;
    // At least one second of walking, whatever is configured, so the division for progress below
    // has a divisor of 1 or more.
    const double leave = std::max<double>(config.leaveSecond, enter + 1);
    // With enter 5 and leave 10 the period is 15, so second 17 counts as second 2 (empty) and the
    // next walk starts at 20.
    const double period = leave + std::max(enter, 1.0);
    const double t = std::fmod(seconds, period);
    if (t < enter || t >= leave) {
        return;
    }
    const DWORD bodyWidth = std::max<DWORD>(width / 6, 2);
    const DWORD bodyHeight = std::max<DWORD>(height / 2, 2);
    const double progress = (t - enter) / (leave - enter);
    // Moves from just outside the left edge to just outside the right one: at width 640 the body
    // is 106 wide, so left is -106 at the start and 373 - 106 = 267 halfway.
    const long left = static_cast<long>(progress * (width + bodyWidth)) - bodyWidth;
    const DWORD top = height - bodyHeight - height / 8;
    for (DWORD row = top; row < top + bodyHeight && row < height; ++row) {
        // The body is clipped to the picture on both sides, because PixelAt would otherwise
        // address a neighbouring row or memory outside the frame.
        for (long x = std::max(left, 0L);
             x < left + static_cast<long>(bodyWidth) && x < static_cast<long>(width); ++x) {
            BYTE *pixel = PixelAt(frame, width, height, static_cast<DWORD>(x), row);
            pixel[0] = 40;
            pixel[1] = 30;
            pixel[2] = 120;
        }
    }
}

}  // namespace tovrek::media
