// The provider of network cameras: lists the definitions the layer above installed, opens them
// with the stream's format, and probes a camera for `network check`.
#include <charconv>
#include <map>

#include "platform/base/mutex.h"
#include "platform/media/media_internal.h"
#include "platform/media/network_cameras.h"
#include "platform/media/network_device.h"
#include "platform/media/network_stream.h"

namespace tovrek::media {

namespace {

struct NetworkSettings {
    platform::Mutex lock;
    NetworkCameraSource source GUARDED_BY(lock);
    NetworkTimeLimits limits GUARDED_BY(lock);
};

NetworkSettings &Settings() {
    static NetworkSettings settings;
    return settings;
}

std::vector<NetworkCameraConfig> Definitions() {
    NetworkCameraSource source;
    {
        NetworkSettings &settings = Settings();
        platform::MutexLocker guard(settings.lock);
        source = settings.source;
    }
    // Called outside the lock: the source reads a store and may take its time.
    return source ? source() : std::vector<NetworkCameraConfig>{};
}

// The format a camera is opened with: what this process last learnt of its stream, else VGA at
// 10 frames/s (pictures are scaled to the format whatever the stream's size). Never a connection:
// devices are opened to be listed and looked at, and a host starts every camera at once, so a
// camera that does not answer must cost nobody its time limit.
VideoFormat OpeningFormat(const NetworkCameraConfig &config) {
    VideoFormat format;
    if (network_detail::RememberedStreamFormat(config.url, &format)) {
        return format;
    }
    format = VideoFormat{};
    format.subtype = MEDIASUBTYPE_RGB24;
    format.width = 640;
    format.height = 480;
    format.frameInterval = 1000000;
    return format;
}

// Failed attempts to learn a format, by URL: asked again within a while, the answer is the same
// at once rather than another wait for the time limit.
constexpr std::chrono::seconds kFailureRemembered{30};

struct FailureMemory {
    platform::Mutex lock;
    std::map<std::string, std::pair<network_detail::Clock::time_point, std::string>> failures
        GUARDED_BY(lock);
};

// How long an MJPEG stream is read for its rate beyond its first picture.
constexpr std::chrono::milliseconds kRateWindow{2000};

// Reads on, dropping what comes, until the stream's rate is known or `until`.
void MeasureRate(network_detail::NetworkStream &stream, network_detail::Clock::time_point until) {
    std::string ignored;
    while (stream.MeasuringRate() && network_detail::Clock::now() < until) {
        const auto step = stream.Next(false, &ignored);
        if (step == network_detail::NetworkStream::Step::kEnd ||
            step == network_detail::NetworkStream::Step::kFailed) {
            return;
        }
    }
}

FailureMemory &Failures() {
    static FailureMemory memory;
    return memory;
}

class NetworkCameraProvider : public DeviceProvider {
public:
    std::u16string Prefix() const override { return kNetworkPrefix; }

    std::vector<DeviceEntry> List() override {
        std::vector<DeviceEntry> entries;
        for (const NetworkCameraConfig &config : Definitions()) {
            DeviceEntry entry;
            entry.displayName = Prefix() + ToU16(std::to_string(config.number).c_str());
            entry.friendlyName = ToU16(config.name.c_str());
            entry.devicePath = ToU16(ShownUrl(config.url).c_str());
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::shared_ptr<DeviceState> Open(const std::u16string &displayName, HRESULT *result) override {
        const std::string number = ToNarrow(displayName.substr(Prefix().size()));
        int wanted = -1;
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), wanted);
        if (number.empty() || parsed.ec != std::errc() ||
            parsed.ptr != number.data() + number.size()) {
            *result = VFW_E_NOT_FOUND;
            return nullptr;
        }
        for (const NetworkCameraConfig &config : Definitions()) {
            if (config.number != wanted) {
                continue;
            }
            DeviceBlueprint blueprint;
            blueprint.displayName = displayName;
            blueprint.friendlyName = ToU16(config.name.c_str());
            blueprint.formats = {OpeningFormat(config)};
            blueprint.anySize = true;
            // The format page shows the stream's format; a network camera has no driver
            // dialogs and no picture controls of its own.
            blueprint.pinPages = {CLSID_StreamFormatPropertyPage};
            *result = S_OK;
            return network_detail::MakeNetworkDevice(std::move(blueprint), config);
        }
        *result = VFW_E_NOT_FOUND;
        return nullptr;
    }
};

NetworkCameraProvider provider;

// Registers the provider when the library is linked in; the link options of platform_media keep
// this file in every program that links the media layer.
struct Registration {
    Registration() { RegisterDeviceProvider(&provider, ProviderRank::kNetwork); }
} registration;

}  // namespace

void SetNetworkCameraSource(NetworkCameraSource source) {
    NetworkSettings &settings = Settings();
    platform::MutexLocker guard(settings.lock);
    settings.source = std::move(source);
}

NetworkTimeLimits CurrentNetworkTimeLimits() {
    NetworkSettings &settings = Settings();
    platform::MutexLocker guard(settings.lock);
    return settings.limits;
}

void SetNetworkTimeLimits(const NetworkTimeLimits &limits) {
    NetworkSettings &settings = Settings();
    platform::MutexLocker guard(settings.lock);
    settings.limits = limits;
}

bool LearnNetworkCameraFormat(const NetworkCameraConfig &config, std::string *error) {
    VideoFormat format;
    if (network_detail::RememberedStreamFormat(config.url, &format)) {
        return true;
    }
    FailureMemory &memory = Failures();
    {
        platform::MutexLocker guard(memory.lock);
        auto found = memory.failures.find(config.url);
        if (found != memory.failures.end()) {
            if (network_detail::Clock::now() - found->second.first < kFailureRemembered) {
                *error = found->second.second;
                return false;
            }
            memory.failures.erase(found);
        }
    }
    const std::atomic<bool> never{false};
    network_detail::NetworkStream stream(&never, CurrentNetworkTimeLimits());
    std::string reason;
    if (stream.Open(config, &reason)) {
        MeasureRate(stream, network_detail::Clock::now() + kRateWindow);
        format = network_detail::StreamFormatOf(stream);
        if (format.width > 0 && format.height > 0) {
            network_detail::RememberStreamFormat(config.url, format);
            return true;
        }
        reason = "the stream did not tell its picture size";
    }
    platform::MutexLocker guard(memory.lock);
    memory.failures[config.url] = {network_detail::Clock::now(), reason};
    *error = reason;
    return false;
}

NetworkProbe ProbeNetworkCamera(const NetworkCameraConfig &config,
                                std::chrono::milliseconds limit) {
    NetworkProbe probe;
    NetworkTimeLimits limits = CurrentNetworkTimeLimits();
    limits.open = limit;
    limits.read = limit;
    limits.noPicture = limit;
    const auto started = network_detail::Clock::now();
    const auto deadline = started + limit;
    const std::atomic<bool> never{false};
    network_detail::NetworkStream stream(&never, limits);
    if (!stream.Open(config, &probe.error)) {
        return probe;
    }
    probe.codec = stream.Codec();
    for (;;) {
        const auto step = stream.Next(true, &probe.error);
        if (step == network_detail::NetworkStream::Step::kPicture) {
            break;
        }
        if (step == network_detail::NetworkStream::Step::kEnd) {
            probe.error = "the server ended the stream before a picture";
            return probe;
        }
        if (step == network_detail::NetworkStream::Step::kFailed) {
            return probe;
        }
        if (network_detail::Clock::now() > deadline) {
            probe.error = "no picture within " + std::to_string(limit.count()) + " ms";
            return probe;
        }
    }
    probe.firstFrameSeconds =
        std::chrono::duration<double>(network_detail::Clock::now() - started).count();
    probe.width = stream.Width();
    probe.height = stream.Height();
    MeasureRate(stream, std::min(deadline, network_detail::Clock::now() + kRateWindow));
    probe.frameRate = stream.FrameRate();
    probe.ok = true;
    return probe;
}

}  // namespace tovrek::media

// Referenced from the link line (-u) so that the registration above is never left out.
extern "C" void tovrek_network_provider_anchor() {}
