// The file scene of a synthetic camera on any file: a Y4M (or raw) file of any header and
// length loads without reading outside it, and every frame rendered is the camera's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media/synthetic_cameras.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string &ScenePath() {
    static std::string path;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ScenePath() = tovrek::fuzzing::UsePrivatePlatformDir() + "/scene.y4m";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first two bytes choose the camera's size, so that scaling up, down and 1:1 are all
    // reached; the rest is the file.
    const uint8_t widthStep = tovrek::fuzzing::Take<uint8_t>(data, size);
    const uint8_t heightStep = tovrek::fuzzing::Take<uint8_t>(data, size);
    const int fd = ::open(ScenePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0);
    Require(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);

    tovrek::media::SyntheticCameraConfig config;
    config.scene = "file";
    config.path = ScenePath();
    config.width = 2u * (widthStep % 24u);  // 0..46: below 16 is brought up to 16
    config.height = 2u * (heightStep % 24u);
    tovrek::media::SceneRenderer renderer(config);
    Require(renderer.Ok() || !renderer.Error().empty());
    std::vector<tovrek::BYTE> frame;
    for (uint64_t number = 0; number < 3; ++number) {
        renderer.Render(number / 10.0, number, &frame);
        const size_t width = config.width < 16 ? 16 : config.width;
        const size_t height = config.height < 16 ? 16 : config.height;
        Require(frame.size() == width * height * 3);
    }
    return 0;
}
