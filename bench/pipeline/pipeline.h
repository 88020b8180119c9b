// Shared pieces of the pipeline benchmark: the clip it plays and the clip CPU measurement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::bench {

// Writes a 640x480 4:2:0 Y4M clip of `frames` frames at 10 per second: a textured still scene
// that a dark figure crosses, so a detector sees quiet and moving frames.
bool WriteClip(const std::string &path, int frames);

struct ClipCpu {
    bool ok = false;
    std::string error;
    double cpuSecondsOn = 0;      // process CPU while frames are analysed
    double cpuSecondsPaused = 0;  // the same time with the analysis paused
    long analysedFrames = 0;
    long deliveredFrames = 0;  // frames the callback got while analysing (the rest skipped)
};

// Plays the clip through a synthetic "file" camera and its graph into one camera's detector
// for `seconds` with the analysis at `fps`, then as long again with it paused.
ClipCpu MeasureClipCpu(const std::string &clipPath, int seconds, int fps);
// The same for the first camera the system lists, set to 640x480 at `captureInterval` (100 ns
// units; 0 keeps its format) and analysed at `fps`.
ClipCpu MeasureFirstCameraCpu(int seconds, int fps, int64_t captureInterval);
// The camera of that display name (the first when empty) at width x height; captureInterval 0
// keeps the device's own format.
ClipCpu MeasureCameraCpu(const std::u16string &device, int width, int height, int seconds, int fps,
                         int64_t captureInterval);
// A network camera on `url` (H.264 RTSP or HTTP MJPEG), its stream learnt first, analysed at fps.
ClipCpu MeasureNetworkCpu(const std::string &url, int width, int height, int seconds, int fps);

// One 640x480 bottom-up BGR frame as a webcam's JPEG frame (baseline, 4:2:0, quality 80).
std::vector<unsigned char> EncodeMjpegFrame(const std::vector<unsigned char> &frame);
// Encodes the frames of the clip as the JPEG frames of a webcam's MJPEG stream (baseline, 4:2:0,
// quality 80); empty with a message on stderr when the clip cannot be read.
std::vector<std::vector<unsigned char>> EncodeClipAsMjpeg(const std::string &clipPath);
// Writes the frames one after the other: a raw MJPEG stream file, as other programs read them.
bool WriteMjpegFile(const std::string &path, const std::vector<std::vector<unsigned char>> &frames);
// Plays the MJPEG frames through the V4L2 provider on a fake kernel (a webcam giving 640x480
// MJPEG at 30 frames a second) into one camera's detector analysing `fps` frames a second.
ClipCpu MeasureMjpegCpu(const std::vector<std::vector<unsigned char>> &frames, int seconds,
                        int fps);

}  // namespace tovrek::bench
