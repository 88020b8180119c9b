// The network side of the pipeline benchmark: the process CPU one network camera costs, read,
// decoded and analysed as a host's camera is.
#include "bench/pipeline/pipeline.h"
#include "platform/media/network_cameras.h"

namespace tovrek::bench {

ClipCpu MeasureNetworkCpu(const std::string &url, int width, int height, int seconds, int fps) {
    media::NetworkCameraConfig config;
    config.number = 0;
    config.name = "Network";
    config.url = url;
    media::SetNetworkCameraSource(
        [config] { return std::vector<media::NetworkCameraConfig>{config}; });
    std::string reason;
    if (!media::LearnNetworkCameraFormat(config, &reason)) {
        ClipCpu failed;
        failed.error = "the camera did not answer: " + reason;
        return failed;
    }
    // The stream's own size and rate, as a camera added with `cameras add` runs.
    return MeasureCameraCpu(u"@network:0", width, height, seconds, fps, 0);
}

}  // namespace tovrek::bench
