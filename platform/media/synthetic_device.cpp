// A synthetic camera opened by a filter: its streaming, and the background read of a file
// scene's clip.
#include "platform/media/synthetic_device.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/media/clip_reader.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::media {

namespace {

using synthetic_detail::SteadyNanoseconds;

// How long a clip read may show no sign of life before the camera says it cannot deliver.
constexpr auto kClipQuiet = std::chrono::seconds(3);
// A clip that could not be read is tried again after this, then after twice as long, up to
// kClipRetryMost.
constexpr auto kClipRetryFirst = std::chrono::seconds(5);
constexpr auto kClipRetryMost = std::chrono::seconds(300);
// How long a closing camera waits for its clip readers.
constexpr auto kClipReaderStopLimit = std::chrono::seconds(2);

// One background read of a clip at one frame size. The reading thread and the device share
// it.
struct ClipLoad {
    DWORD width = 0;
    DWORD height = 0;
    ClipReadWatch watch;
    platform::Mutex lock;
    platform::ConditionVariable ended;
    bool finished GUARDED_BY(lock) = false;
    ClipFrames result GUARDED_BY(lock);
};

// A synthetic camera opened by a filter: frames in real time at the format's rate, rendered at
// the format's size. Streaming state belongs to the streaming thread (guarded by streamLock, as
// the destructor and the controls page reach it too); the format to the device.
// A clip is read on a thread of its own, so that a FIFO or a hung file system never holds the
// streaming thread or Stop; until it is read the camera delivers nothing, and a clip that
// cannot be read is reported (see DeviceState::SourceFailing), never shown as black frames.
class SyntheticDevice : public DeviceState {
public:
    SyntheticDevice(DeviceBlueprint newBlueprint, SyntheticCameraConfig newConfig,
                    std::string newNumber)
        : DeviceState(std::move(newBlueprint)),
          config(std::move(newConfig)),
          number(std::move(newNumber)) {}

    ~SyntheticDevice() override {
        platform::MutexLocker guard(streamLock);
        for (Reader &reader : readers) {
            reader.load->watch.cancel = true;
        }
        const auto deadline = StreamSource::Clock::now() + kClipReaderStopLimit;
        for (Reader &reader : readers) {
            platform::MutexLocker loadGuard(reader.load->lock);
            if (reader.load->ended.wait_until(
                    loadGuard, deadline,
                    [&]() REQUIRES(reader.load->lock) { return reader.load->finished; })) {
                loadGuard.unlock();
                reader.thread.join();
            } else {
                // Blocked in the file system: it owns its ClipLoad and ends when that returns.
                loadGuard.unlock();
                reader.thread.detach();
                ReportDeviceError(
                    Blueprint().friendlyName,
                    "the reader of " + config.path + " did not stop within 2 s; " + "left behind");
            }
        }
    }

    HRESULT Start() override {
        platform::MutexLocker guard(streamLock);
        nextDue = StreamSource::Clock::now();
        lastCheck = nextDue;
        frameNumber = 0;
        return S_OK;
    }

    std::optional<StreamSource::Clock::time_point> NextDue() override {
        platform::MutexLocker guard(streamLock);
        return nextDue;
    }

    bool NextFrame(double seconds, std::vector<BYTE> *frame) override {
        return TakeFrame(seconds, frame);
    }

    // The clip and the scene move on as if the frame had been shown; nothing is rendered.
    bool SkipFrame(double seconds) override { return TakeFrame(seconds, nullptr); }

    // Brightness and contrast, under the ids V4L2 gives them, so that a controls page treats a
    // synthetic camera as it treats a webcam.
    std::vector<Control> Controls() override {
        std::vector<Control> controls(2);
        for (size_t i = 0; i < controls.size(); ++i) {
            DeviceControlInfo &info = controls[i].info;
            info.id = i == 0 ? kBrightnessId : kContrastId;
            std::snprintf(info.name, sizeof(info.name), "%s", i == 0 ? "Brightness" : "Contrast");
            info.kind = DeviceControl_Integer;
            info.minimum = 0;
            info.maximum = 255;
            info.step = 1;
            info.defaultValue = kNeutral;
        }
        return controls;
    }
    HRESULT GetControl(DWORD id, LONG *value, std::string *answer) override {
        std::atomic<LONG> *control = ControlById(id);
        if (control == nullptr) {
            *answer = "no such control";
            return E_INVALIDARG;
        }
        *value = control->load();
        return S_OK;
    }
    HRESULT SetControl(DWORD id, LONG value, std::string *answer) override {
        std::atomic<LONG> *control = ControlById(id);
        if (control == nullptr || value < 0 || value > 255) {
            *answer = control == nullptr ? "no such control" : "value out of range";
            return E_INVALIDARG;
        }
        control->store(value);
        return S_OK;
    }

    // The camera is gone once its registry description is; looked up about once a second.
    bool StillPresent() override {
        if (!Present()) {
            return false;
        }
        auto now = StreamSource::Clock::now();
        if (now - lastCheck < std::chrono::seconds(1)) {
            return true;
        }
        lastCheck = now;
        // Opening the key tells it; reading its values would cost the streaming thread a dozen
        // registry queries a second for nothing.
        platform::UniqueHkey key;
        const std::string path = std::string(kSyntheticCamerasKey) + "\\" + number;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Out()) !=
            ERROR_SUCCESS) {
            MarkGone();
            return false;
        }
        return true;
    }

private:
    static constexpr DWORD kBrightnessId = 0x00980900;
    static constexpr DWORD kContrastId = 0x00980901;
    static constexpr LONG kNeutral = 128;

    std::atomic<LONG> *ControlById(DWORD id) {
        return id == kBrightnessId ? &brightness : id == kContrastId ? &contrast : nullptr;
    }

    // The next due frame, rendered into `frame`, or only counted when `frame` is null.
    bool TakeFrame(double seconds, std::vector<BYTE> *frame) {
        platform::MutexLocker guard(streamLock);
        auto now = StreamSource::Clock::now();
        if (now < nextDue) {
            return false;
        }
        VideoFormat current = Format();
        // Due times advance with or without a frame, so a camera that cannot deliver is asked
        // again at its frame rate, not in a busy loop.
        auto interval = std::chrono::nanoseconds(current.frameInterval * 100);
        nextDue += interval;
        if (nextDue < now) {
            nextDue = now + interval;  // fell behind: drop frames rather than burst
        }
        if (!renderer || rendered.width != current.width || rendered.height != current.height) {
            renderer.reset();
            if (!PrepareRenderer(current, now)) {
                return false;
            }
            rendered = current;
        }
        if (frame == nullptr) {
            ++frameNumber;
            return true;
        }
        renderer->Render(seconds, frameNumber++, frame);
        ApplyPictureControls(frame);
        return true;
    }

    // Each byte moves away from (contrast) and then along (brightness) the middle grey; the
    // neutral values leave the picture as rendered.
    void ApplyPictureControls(std::vector<BYTE> *frame) const {
        const LONG offset = brightness.load() - kNeutral;
        const LONG gain = contrast.load();
        if (offset == 0 && gain == kNeutral) {
            return;
        }
        for (BYTE &byte : *frame) {
            const LONG shifted = (static_cast<LONG>(byte) - kNeutral) * gain / kNeutral + kNeutral;
            byte = static_cast<BYTE>(std::clamp<LONG>(shifted + offset, 0, 255));
        }
    }

    struct Reader {
        std::thread thread;
        std::shared_ptr<ClipLoad> load;
    };
    std::atomic<LONG> brightness{kNeutral};
    std::atomic<LONG> contrast{kNeutral};

    std::string Source() const {
        return "source " + (config.scene == "file" ? config.path : ToNarrow(DisplayName()));
    }

    // A renderer for the format's size, or false with nothing to deliver yet.
    bool PrepareRenderer(const VideoFormat &wanted, StreamSource::Clock::time_point now)
        REQUIRES(streamLock) {
        SyntheticCameraConfig sized = config;
        sized.width = static_cast<DWORD>(wanted.width);
        sized.height = static_cast<DWORD>(wanted.height);
        if (config.scene != "file") {
            auto candidate = std::make_unique<SceneRenderer>(sized);
            if (!candidate->Ok()) {
                SourceFailing(Source() + ": " + candidate->Error());
                return false;
            }
            renderer = std::move(candidate);
            return true;
        }
        if (load && (load->width != sized.width || load->height != sized.height)) {
            load->watch.cancel = true;  // read for another size
            load.reset();
        }
        JoinFinishedReaders();
        if (!load) {
            if (now >= retryAt) {
                StartReader(sized.width, sized.height);
            }
            return false;
        }
        platform::MutexLocker loadGuard(load->lock);
        if (!load->finished) {
            loadGuard.unlock();
            const auto quiet = std::chrono::nanoseconds(synthetic_detail::SteadyNanoseconds() -
                                                        load->watch.lastProgress.load());
            if (quiet > kClipQuiet) {
                SourceFailing(Source() + ": no data for " +
                              std::to_string(std::chrono::seconds(kClipQuiet).count()) +
                              " s (a FIFO without a writer, a stalled writer or a hung file "
                              "system)");
            }
            return false;
        }
        ClipFrames clip = std::move(load->result);
        loadGuard.unlock();
        load.reset();
        JoinFinishedReaders();
        if (clip.frames.empty()) {
            SourceFailing(Source() + ": " + clip.error);
            retryAt = now + retryDelay;
            retryDelay = std::min<std::chrono::seconds>(retryDelay * 2, kClipRetryMost);
            return false;
        }
        retryDelay = kClipRetryFirst;
        renderer = std::make_unique<SceneRenderer>(sized, std::move(clip));
        return true;
    }

    void StartReader(DWORD width, DWORD height) REQUIRES(streamLock) {
        load = std::make_shared<ClipLoad>();
        load->width = width;
        load->height = height;
        load->watch.lastProgress = synthetic_detail::SteadyNanoseconds();
        std::shared_ptr<ClipLoad> shared = load;
        const std::string path = config.path;
        readers.push_back(Reader{std::thread([shared, path] {
                                     ClipFrames clip = ReadClip(path, shared->width, shared->height,
                                                                &shared->watch);
                                     platform::MutexLocker guard(shared->lock);
                                     shared->result = std::move(clip);
                                     shared->finished = true;
                                     shared->ended.notify_all();
                                 }),
                                 shared});
    }

    // Joins readers that are done (at once) and forgets them.
    void JoinFinishedReaders() REQUIRES(streamLock) {
        for (auto it = readers.begin(); it != readers.end();) {
            bool finished = false;
            {
                platform::MutexLocker guard(it->load->lock);
                finished = it->load->finished;
            }
            if (finished && it->load != load) {
                it->thread.join();
                it = readers.erase(it);
            } else {
                ++it;
            }
        }
    }

    SyntheticCameraConfig config;
    std::string number;
    platform::Mutex streamLock;
    std::unique_ptr<SceneRenderer> renderer GUARDED_BY(streamLock);
    VideoFormat rendered GUARDED_BY(streamLock);
    StreamSource::Clock::time_point nextDue GUARDED_BY(streamLock){};
    // Streaming thread only (StillPresent); Start sets it before that thread runs.
    StreamSource::Clock::time_point lastCheck{};
    uint64_t frameNumber GUARDED_BY(streamLock) = 0;
    // The read the camera waits for, if any.
    std::shared_ptr<ClipLoad> load GUARDED_BY(streamLock);
    // Every reading thread not yet joined.
    std::vector<Reader> readers GUARDED_BY(streamLock);
    StreamSource::Clock::time_point retryAt GUARDED_BY(streamLock){};
    std::chrono::seconds retryDelay GUARDED_BY(streamLock) = kClipRetryFirst;
};

}  // namespace

namespace synthetic_detail {

std::shared_ptr<DeviceState> MakeSyntheticDevice(DeviceBlueprint blueprint,
                                                 SyntheticCameraConfig config, std::string number) {
    return std::make_shared<SyntheticDevice>(std::move(blueprint), std::move(config),
                                             std::move(number));
}

}  // namespace synthetic_detail

}  // namespace tovrek::media
