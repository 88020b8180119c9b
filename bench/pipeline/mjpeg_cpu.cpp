// The MJPEG side of the pipeline benchmark: the clip's frames as a webcam's JPEG stream, played
// through the V4L2 provider on the fake kernel of the tests, and the process CPU it costs.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/pipeline/pipeline.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/v4l2/device_io.h"
#include "tests/platform/v4l2/fake_v4l2.h"

namespace tovrek::bench {

using tovrek::test::FakeFormat;
using tovrek::test::FakeNodeSpec;
using tovrek::test::FakeV4l2;

namespace {

constexpr DWORD kWidth = 640;
constexpr DWORD kHeight = 480;
constexpr int kCameraRate = 30;

}  // namespace

std::vector<unsigned char> EncodeMjpegFrame(const std::vector<unsigned char> &frame) {
    return tovrek::test::EncodeJpeg(frame.data(), kWidth, kHeight, true, 80);
}

std::vector<std::vector<unsigned char>> EncodeClipAsMjpeg(const std::string &clipPath) {
    std::vector<std::vector<unsigned char>> result;
    const media::ClipFrames clip = media::ReadClip(clipPath, kWidth, kHeight);
    if (clip.frames.empty()) {
        std::fprintf(stderr, "pipeline_bench: %s: %s\n", clipPath.c_str(), clip.error.c_str());
        return result;
    }
    for (const std::vector<BYTE> &frame : clip.frames) {
        result.push_back(EncodeMjpegFrame(frame));
    }
    return result;
}

bool WriteMjpegFile(const std::string &path,
                    const std::vector<std::vector<unsigned char>> &frames) {
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool written = true;
    for (const auto &frame : frames) {
        written = written && std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    return std::fclose(out) == 0 && written;
}

ClipCpu MeasureMjpegCpu(const std::vector<std::vector<unsigned char>> &frames, int seconds,
                        int fps) {
    ClipCpu result;
    if (frames.empty()) {
        result.error = "no MJPEG frames";
        return result;
    }
    // The node directory lives in the benchmark's private platform directory.
    const char *platform = std::getenv("TOVREK_PLATFORM_DIR");
    const std::string directory = std::string(platform != nullptr ? platform : "/tmp") + "/dev";
    ::mkdir(directory.c_str(), 0700);
    if (tovrek::v4l2::WriteDeviceDirectory(directory) != 0) {
        result.error = "the device directory cannot be set";
        return result;
    }
    // A webcam that gives 640x480 at 30 frames a second in MJPEG only, as many do at that rate.
    FakeNodeSpec webcam = tovrek::test::UsbWebcam();
    webcam.formats = {FakeFormat{V4L2_PIX_FMT_MJPEG,
                                 "Motion-JPEG",
                                 V4L2_FMT_FLAG_COMPRESSED,
                                 {{kWidth, kHeight, {{1, kCameraRate}}}}}};
    FakeV4l2 kernel(directory);
    kernel.AddNode("video0", webcam);
    tovrek::v4l2::DeviceIo *previous = tovrek::v4l2::SetDeviceIo(&kernel);

    // The camera's side: a frame every 1/30 s into the oldest queued buffer, as a driver fills
    // it (a copy of some 15 KB, which the benchmark's process pays for the driver).
    std::atomic<bool> stop{false};
    std::thread camera([&] {
        auto next = std::chrono::steady_clock::now();
        for (size_t index = 0; !stop.load(); ++index) {
            next += std::chrono::nanoseconds(1000000000 / kCameraRate);
            std::this_thread::sleep_until(next);
            kernel.DeliverFrame("video0", frames[index % frames.size()]);
        }
    });
    result = MeasureFirstCameraCpu(seconds, fps, 10000000 / kCameraRate);
    stop = true;
    camera.join();
    tovrek::v4l2::SetDeviceIo(previous);
    return result;
}

}  // namespace tovrek::bench
