// The detector's frame callback with frames of any size and any announced format: whatever
// width and height the format claims and however long the buffer is, the callback reads and
// turns only the buffer it is given, and the grid, the pictures and the live buffer that follow
// stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alarm/motion_detector.h"
#include "tests/alarm/detector/detector_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Camera {
    tovrek::alarm::MotionDetector detector;
    tovrek::alarm::MotionDetectorTestPeer peer{detector};
};

Camera &TheCamera() {
    static Camera *camera = [] {
        const std::string root = tovrek::fuzzing::UsePrivateInstallRoot();
        auto *made = new Camera;
        made->detector.SetCameraNumber(0);
        made->detector.SetCameraName("Fuzz");
        made->detector.PrepareDirectories(root.c_str());
        made->detector.SetNoiseFactor(1);
        made->detector.SetDetectFps(10);
        made->detector.SetJpegQuality(50);
        made->peer.InstallIdleTicker();
        return made;
    }();
    return *camera;
}

// Frames up to this size (above the live buffer's 800 x 600) are made by repeating the input;
// larger ones cost time and find nothing more, since no check depends on the size beyond it.
constexpr int64_t kMaxTiledBytes = 2 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TheCamera();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using tovrek::fuzzing::Take;
    Camera &camera = TheCamera();
    const uint8_t flags = Take<uint8_t>(data, size);
    const int32_t width = Take<int16_t>(data, size);
    int32_t height = Take<int16_t>(data, size);
    const uint8_t matrix = Take<uint8_t>(data, size);

    std::vector<tovrek::BYTE> frame;
    if ((flags & 1) != 0 && width > 0 && height > 0 &&
        int64_t{width} * height * 3 <= kMaxTiledBytes) {
        // A frame of exactly the announced size, its pixels the input over and over.
        frame.resize(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = size > 0 ? data[i % size] : static_cast<tovrek::BYTE>(i);
        }
    } else {
        frame.assign(data, data + size);
        if ((flags & 2) != 0 && width > 0) {
            // The height that makes the input a whole frame (0 when it is shorter than a row).
            height = static_cast<int32_t>(frame.size() / (static_cast<size_t>(width) * 3));
            frame.resize(static_cast<size_t>(width) * height * 3);
        }
    }

    camera.detector.SetMatrixSize(matrix);
    camera.detector.SetRotate(flags & 4);
    camera.detector.SetFrameRect(0, 0, width, height);
    if ((flags & 8) != (camera.detector.Detecting() != 0 ? 8 : 0)) {
        camera.detector.SetDetecting(flags & 8);
    }
    camera.peer.MakeFrameDue();
    // An empty buffer still arrives with its own (non-null) address.
    tovrek::BYTE empty = 0;
    camera.detector.BufferCB(0.0, frame.empty() ? &empty : frame.data(),
                             static_cast<tovrek::LONG>(frame.size()));
    camera.peer.ClearFrameDue();
    return 0;
}
