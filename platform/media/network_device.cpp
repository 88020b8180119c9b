// A network camera opened by a filter: a reading thread per started camera that connects,
// decodes what is due and hands the pictures to the graph's streaming thread, reconnecting with
// back-off when the camera fails.
#include "platform/media/network_device.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/media/network_stream.h"

namespace tovrek::media::network_detail {

namespace {

class NetworkDevice;

// What a device and its reading thread share. The thread holds it too, so that a thread Stop
// gave up on (blocked in a name lookup, say) ends later without touching a device that is gone.
struct Session {
    NetworkCameraConfig config;
    std::string source;  // "source <shown URL>"
    NetworkTimeLimits limits;
    std::atomic<bool> stop{false};
    // The format pictures are delivered in and how often one is due; set before the thread runs.
    int width = 0;
    int height = 0;
    std::chrono::nanoseconds interval{};

    platform::Mutex lock;
    platform::ConditionVariable changed;  // stop, or the thread finished
    bool finished GUARDED_BY(lock) = false;
    std::vector<uint8_t> ready GUARDED_BY(lock);  // the newest converted picture
    bool fresh GUARDED_BY(lock) = false;
    // A failure the streaming thread has yet to declare. It is declared there, between two
    // pictures, so that a picture taken before the failure never ends the episode it began.
    std::string failure GUARDED_BY(lock);
    NetworkDevice *owner GUARDED_BY(lock) = nullptr;  // null once the device let go

    // Tells the device, if it still listens, that a picture is ready or the source fails.
    void Publish(std::vector<uint8_t> *picture);
    void Failing(const std::string &reason);
    // Waits until `until` or Stop; false on Stop.
    bool Pause(Clock::time_point until);
};

void ReadingThread(const std::shared_ptr<Session> &session);

// Streaming state belongs to the graph's streaming thread (NextFrame, SkipFrame), which also
// declares the failures the reading thread found; Start and Stop run on the graph-building
// thread; the reading thread reaches the device only through its Session, under its lock.
class NetworkDevice final : public DeviceState {
public:
    NetworkDevice(DeviceBlueprint newBlueprint, NetworkCameraConfig newConfig)
        : DeviceState(std::move(newBlueprint)), config(std::move(newConfig)) {}
    ~NetworkDevice() override { Stop(); }

    HRESULT Start() override {
        Stop();
        const VideoFormat current = Format();
        auto fresh = std::make_shared<Session>();
        fresh->config = config;
        fresh->source = "source " + ShownUrl(config.url);
        fresh->limits = CurrentNetworkTimeLimits();
        fresh->width = current.width;
        fresh->height = current.height < 0 ? -current.height : current.height;
        fresh->interval =
            std::chrono::nanoseconds(std::max<REFERENCE_TIME>(current.frameInterval, 1) * 100);
        {
            platform::MutexLocker guard(fresh->lock);
            fresh->owner = this;
        }
        {
            platform::MutexLocker guard(sessionLock);
            session = fresh;
        }
        reader = std::thread([fresh] { ReadingThread(fresh); });
        return S_OK;
    }

    // Never waits on the camera: the reading thread is told to stop, which ends every network
    // wait it is in at once, and is given the stop limit before it is left behind.
    HRESULT Stop() override {
        std::shared_ptr<Session> ending;
        {
            platform::MutexLocker guard(sessionLock);
            ending = std::move(session);
        }
        if (!ending) {
            return S_OK;
        }
        bool finished = false;
        {
            platform::MutexLocker guard(ending->lock);
            ending->stop = true;
            ending->owner = nullptr;
            ending->changed.notify_all();
            finished =
                ending->changed.wait_for(guard, ending->limits.stop,
                                         [&]() REQUIRES(ending->lock) { return ending->finished; });
        }
        if (finished) {
            reader.join();
        } else {
            reader.detach();
            ReportDeviceError(Blueprint().friendlyName,
                              ending->source + ": the reading thread did not stop within " +
                                  std::to_string(ending->limits.stop.count()) + " ms; left behind");
        }
        return S_OK;
    }

    // The reading thread wakes the streaming thread; nothing is due on a clock.
    std::optional<StreamSource::Clock::time_point> NextDue() override { return std::nullopt; }

    bool NextFrame(double, std::vector<BYTE> *frame) override { return Take(frame); }
    bool SkipFrame(double) override { return Take(nullptr); }

    void WakeStreaming() { Wake(); }

private:
    // The newest picture, if one came since the last call and has the current format's size.
    bool Take(std::vector<BYTE> *frame) {
        std::shared_ptr<Session> current;
        {
            platform::MutexLocker guard(sessionLock);
            current = session;
        }
        if (!current) {
            return false;
        }
        const size_t expected = FrameBytes(Format());
        platform::MutexLocker guard(current->lock);
        if (!current->failure.empty()) {
            SourceFailing(current->failure);
            current->failure.clear();
        }
        if (!current->fresh) {
            return false;
        }
        current->fresh = false;
        if (current->ready.size() != expected) {
            return false;  // made for a format that changed since
        }
        if (frame != nullptr) {
            frame->swap(current->ready);
        }
        return true;
    }

    NetworkCameraConfig config;
    // A streaming thread the graph left behind may still take pictures while Stop lets go.
    platform::Mutex sessionLock;
    std::shared_ptr<Session> session GUARDED_BY(sessionLock);  // while started
    std::thread reader;                                        // graph-building thread only
};

void Session::Publish(std::vector<uint8_t> *picture) {
    platform::MutexLocker guard(lock);
    ready.swap(*picture);
    fresh = true;
    if (owner != nullptr) {
        owner->WakeStreaming();
    }
}

void Session::Failing(const std::string &reason) {
    platform::MutexLocker guard(lock);
    // A picture not yet taken is from before the failure: handed on after it, it would read as
    // the camera delivering again.
    fresh = false;
    if (failure.empty()) {
        failure = source + ": " + reason;
    }
    if (owner != nullptr) {
        owner->WakeStreaming();  // so the streaming thread says it now
    }
}

bool Session::Pause(Clock::time_point until) {
    platform::MutexLocker guard(lock);
    changed.wait_until(guard, until, [this] { return stop.load(); });
    return !stop.load();
}

// Remembered stream formats, by URL.
struct FormatMemory {
    platform::Mutex lock;
    std::map<std::string, VideoFormat> formats GUARDED_BY(lock);
};

FormatMemory &Memory() {
    static FormatMemory memory;
    return memory;
}

// Reads one connection until it fails, ends or is stopped. Answers the reason it ended ("" when
// stopped, or a picture server answered its one picture); `delivered` tells whether any picture
// reached the device.
std::string ReadConnection(Session &session, NetworkStream &stream, bool *delivered,
                           Clock::time_point *nextDue) {
    std::vector<uint8_t> picture;
    int lastWidth = stream.Width();
    int lastHeight = stream.Height();
    bool rateRemembered = stream.FrameRate() > 0;
    std::string error;
    for (;;) {
        if (session.stop.load()) {
            return "";
        }
        const bool due = Clock::now() >= *nextDue;
        switch (stream.Next(due, &error)) {
            case NetworkStream::Step::kDropped:
                continue;
            case NetworkStream::Step::kEnd:
                return stream.StillPicture() ? "" : "the server ended the stream";
            case NetworkStream::Step::kFailed:
                return session.stop.load() ? "" : error;
            case NetworkStream::Step::kPicture:
                break;
        }
        if (lastWidth <= 0 || lastHeight <= 0) {
            lastWidth = stream.Width();  // a stream that told its size only with a picture
            lastHeight = stream.Height();
        } else if (stream.Width() != lastWidth || stream.Height() != lastHeight) {
            // Scaled to the camera's format like every picture; said once per change.
            ReportDeviceError(
                ToU16(session.config.name.c_str()),
                session.source + ": the picture changed from " + std::to_string(lastWidth) + "x" +
                    std::to_string(lastHeight) + " to " + std::to_string(stream.Width()) + "x" +
                    std::to_string(stream.Height()) + "; scaled to " +
                    std::to_string(session.width) + "x" + std::to_string(session.height));
            lastWidth = stream.Width();
            lastHeight = stream.Height();
            RememberStreamFormat(session.config.url, StreamFormatOf(stream));
        }
        if (!rateRemembered && stream.FrameRate() > 0) {
            // An MJPEG stream's rate is known only once its first pictures arrived.
            RememberStreamFormat(session.config.url, StreamFormatOf(stream));
            rateRemembered = true;
        }
        if (!stream.Convert(session.width, session.height, &picture, &error)) {
            return error;
        }
        const auto now = Clock::now();
        *nextDue += session.interval;
        if (*nextDue < now) {
            *nextDue = now + session.interval;  // fell behind: the next picture, not a burst
        }
        session.Publish(&picture);
        *delivered = true;
    }
}

void ReadingThread(const std::shared_ptr<Session> &session) {
    auto retry = session->limits.firstRetry;
    Clock::time_point nextDue = Clock::now();
    while (!session->stop.load()) {
        std::string failure;
        bool delivered = false;
        bool still = false;
        {
            NetworkStream stream(&session->stop, session->limits);
            if (stream.Open(session->config, &failure)) {
                RememberStreamFormat(session->config.url, StreamFormatOf(stream));
                failure = ReadConnection(*session, stream, &delivered, &nextDue);
                still = stream.StillPicture();
            }
        }  // closed here, within the close limit
        if (session->stop.load()) {
            break;
        }
        if (delivered) {
            retry = session->limits.firstRetry;
        }
        if (failure.empty() && still && !delivered) {
            failure = "the picture could not be decoded";
        }
        if (failure.empty() && still) {
            // A picture server: asked again when the next picture is due.
            if (!session->Pause(std::max(nextDue, Clock::now()))) {
                break;
            }
            continue;
        }
        session->Failing(failure.empty() ? "the connection ended" : failure);
        if (!session->Pause(Clock::now() + retry)) {
            break;
        }
        retry = std::min(retry * 2, session->limits.longestRetry);
    }
    platform::MutexLocker guard(session->lock);
    session->finished = true;
    session->changed.notify_all();
}

}  // namespace

VideoFormat StreamFormatOf(const NetworkStream &stream) {
    VideoFormat format;
    format.subtype = MEDIASUBTYPE_RGB24;
    format.width = stream.Width();
    format.height = stream.Height();
    const double rate = stream.FrameRate();
    format.frameInterval =
        rate >= 1 && rate <= 120 ? std::llround(1e7 / rate) : 1000000;  // 10 frames/s when unknown
    return format;
}

void RememberStreamFormat(const std::string &url, const VideoFormat &format) {
    if (format.width <= 0 || format.height <= 0) {
        return;
    }
    FormatMemory &memory = Memory();
    platform::MutexLocker guard(memory.lock);
    memory.formats[url] = format;
}

bool RememberedStreamFormat(const std::string &url, VideoFormat *format) {
    FormatMemory &memory = Memory();
    platform::MutexLocker guard(memory.lock);
    auto found = memory.formats.find(url);
    if (found == memory.formats.end()) {
        return false;
    }
    *format = found->second;
    return true;
}

std::shared_ptr<DeviceState> MakeNetworkDevice(DeviceBlueprint blueprint,
                                               NetworkCameraConfig config) {
    return std::make_shared<NetworkDevice>(std::move(blueprint), std::move(config));
}

}  // namespace tovrek::media::network_detail
