// Synthetic cameras: their registry description, the scenes they render in real time, and the
// device provider that lists them.
#include "platform/media/synthetic_cameras.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include "platform/media/media_internal.h"
#include "platform/registry/registry.h"

namespace tovrek::media {

namespace {

constexpr size_t kMaxFileBytes = 256u << 20;  // frames of a file scene kept in memory
constexpr DWORD kMaxRate = 120;
constexpr DWORD kMaxSide = 4096;

std::string ReadText(HKEY key, const char *name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0 || size > 65536) {
        return {};
    }
    std::string text(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    text.resize(std::min<size_t>(size, text.size()));
    return text.substr(0, text.find('\0'));
}

bool ReadNumber(HKEY key, const char *name, DWORD *value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(data)) {
        return false;
    }
    *value = data;
    return true;
}

LONG WriteText(HKEY key, const char *name, const std::string &text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LONG WriteNumber(HKEY key, const char *name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                          sizeof(value));
}

// Sizes and rates that would divide by zero or exhaust memory never reach a format.
void Sanitize(SyntheticCameraConfig *config) {
    config->width = std::clamp<DWORD>(config->width & ~1u, 16, kMaxSide);
    config->height = std::clamp<DWORD>(config->height & ~1u, 16, kMaxSide);
    config->frameRate = std::clamp<DWORD>(config->frameRate, 1, kMaxRate);
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

LONG ConnectorTypeOf(const std::string &name) {
    const std::string word = Lower(name);
    if (word == "composite") {
        return PhysConn_Video_Composite;
    }
    if (word == "s-video" || word == "svideo") {
        return PhysConn_Video_SVideo;
    }
    if (word == "tuner") {
        return PhysConn_Video_Tuner;
    }
    if (word == "rgb") {
        return PhysConn_Video_RGB;
    }
    if (word == "usb") {
        return PhysConn_Video_USB;
    }
    if (word == "1394") {
        return PhysConn_Video_1394;
    }
    return PhysConn_Video_AUX;
}

// Writes the pixel (blue, green, red) at picture row `row` (from the top) of a bottom-up frame.
inline BYTE *PixelAt(std::vector<BYTE> *frame, DWORD width, DWORD height, DWORD x, DWORD row) {
    return frame->data() + (static_cast<size_t>(height - 1 - row) * width + x) * 3;
}

}  // namespace

LONG WriteSyntheticCamera(int number, const SyntheticCameraConfig &config) {
    std::string path = std::string(kSyntheticCamerasKey) + "\\" + std::to_string(number);
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    for (LONG step :
         {WriteText(key, "FriendlyName", config.friendlyName),
          WriteNumber(key, "Width", config.width), WriteNumber(key, "Height", config.height),
          WriteNumber(key, "FrameRate", config.frameRate), WriteText(key, "Scene", config.scene),
          WriteNumber(key, "EnterSecond", config.enterSecond),
          WriteNumber(key, "LeaveSecond", config.leaveSecond), WriteText(key, "Path", config.path),
          WriteText(key, "Inputs", config.inputs)}) {
        if (step != ERROR_SUCCESS && result == ERROR_SUCCESS) {
            result = step;
        }
    }
    RegCloseKey(key);
    return result;
}

bool ReadSyntheticCamera(const std::string &number, SyntheticCameraConfig *config) {
    std::string path = std::string(kSyntheticCamerasKey) + "\\" + number;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    SyntheticCameraConfig result;
    result.friendlyName = "Synthetic Camera " + number;
    std::string text = ReadText(key, "FriendlyName");
    if (!text.empty()) {
        result.friendlyName = text;
    }
    ReadNumber(key, "Width", &result.width);
    ReadNumber(key, "Height", &result.height);
    ReadNumber(key, "FrameRate", &result.frameRate);
    text = ReadText(key, "Scene");
    if (!text.empty()) {
        result.scene = Lower(text);
    }
    ReadNumber(key, "EnterSecond", &result.enterSecond);
    ReadNumber(key, "LeaveSecond", &result.leaveSecond);
    result.path = ReadText(key, "Path");
    result.inputs = ReadText(key, "Inputs");
    RegCloseKey(key);
    Sanitize(&result);
    *config = result;
    return true;
}

// ---------------------------------------------------------------------------------------------
// SceneRenderer

namespace {

std::string ErrnoText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form: never fails
}

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EndsWithY4m(const std::string &path) {
    return path.size() >= 4 && Lower(path.substr(path.size() - 4)) == ".y4m";
}

// Buffered reads of a clip. A FIFO is polled in short slices so that a reader without a writer,
// or with a stalled one, can be cancelled; a regular file is read as it comes.
class ClipReader {
public:
    ClipReader(int newFd, bool newPipe, ClipReadWatch *newWatch)
        : fd(newFd), pipe(newPipe), watch(newWatch) {}

    // Reads up to `count` bytes; fewer only at the end of the file. False on an error.
    bool Read(BYTE *out, size_t count, size_t *got) {
        *got = 0;
        while (*got < count) {
            if (begin == end && !Fill()) {
                return false;
            }
            if (begin == end) {
                return true;  // end of file
            }
            const size_t take = std::min(count - *got, end - begin);
            std::memcpy(out + *got, buffer.data() + begin, take);
            begin += take;
            *got += take;
        }
        return true;
    }

    // Reads a line of at most `limit` bytes without its newline. False on an error or a longer
    // line; an empty line with `atEnd` at the end of the file.
    bool ReadLine(std::string *line, size_t limit, bool *atEnd) {
        line->clear();
        *atEnd = false;
        for (;;) {
            if (begin == end && !Fill()) {
                return false;
            }
            if (begin == end) {
                *atEnd = line->empty();
                return true;
            }
            const char c = static_cast<char>(buffer[begin++]);
            if (c == '\n') {
                return true;
            }
            if (line->size() == limit) {
                error = "line too long";
                return false;
            }
            line->push_back(c);
        }
    }

    // Whether the next bytes are `prefix`, without consuming them.
    bool StartsWith(const std::string &prefix) {
        while (end - begin < prefix.size() && !ended) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            if (!FillMore()) {
                return false;
            }
        }
        return end - begin >= prefix.size() &&
               std::memcmp(buffer.data() + begin, prefix.data(), prefix.size()) == 0;
    }

    uint64_t Total() const { return total; }
    const std::string &Error() const { return error; }

private:
    bool Fill() {
        begin = end = 0;
        return ended || FillMore();
    }

    // Appends what the file gives next after `end`; sets `ended` at its end.
    bool FillMore() {
        for (;;) {
            if (watch != nullptr && watch->cancel.load()) {
                error = "reading was cancelled";
                return false;
            }
            if (pipe) {
                pollfd ready{fd, POLLIN, 0};
                const int polled = poll(&ready, 1, 200);
                if (polled < 0 && errno != EINTR) {
                    error = "cannot read: " + ErrnoText(errno);
                    return false;
                }
                if (polled <= 0) {
                    continue;
                }
            }
            const ssize_t count = read(fd, buffer.data() + end, buffer.size() - end);
            if (count > 0) {
                end += static_cast<size_t>(count);
                total += static_cast<uint64_t>(count);
                if (watch != nullptr) {
                    watch->lastProgress = SteadyNanoseconds();
                }
                return true;
            }
            if (count == 0) {
                ended = true;
                return true;
            }
            if (errno != EINTR && errno != EAGAIN) {
                error = "cannot read: " + ErrnoText(errno);
                return false;
            }
        }
    }

    int fd;
    bool pipe;
    ClipReadWatch *watch;
    std::vector<BYTE> buffer = std::vector<BYTE>(64 * 1024);
    size_t begin = 0;
    size_t end = 0;
    bool ended = false;
    uint64_t total = 0;
    std::string error;
};

std::string SizeText(DWORD width, DWORD height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

void ReadRawClip(ClipReader &reader, DWORD width, DWORD height, ClipFrames *clip) {
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    const size_t stride = static_cast<size_t>(width) * 3;
    std::vector<BYTE> raw(frameBytes);
    while ((clip->frames.size() + 1) * frameBytes <= kMaxFileBytes) {
        size_t got = 0;
        if (!reader.Read(raw.data(), frameBytes, &got)) {
            clip->error = reader.Error();
            break;
        }
        if (got == 0) {
            break;
        }
        if (got < frameBytes) {
            // A cut file, or one made for another size: played, it would be garbage.
            clip->error = std::to_string(reader.Total()) + " bytes are not a whole number of " +
                          SizeText(width, height) + " frames (" + std::to_string(frameBytes) +
                          " bytes each)";
            break;
        }
        std::vector<BYTE> frame(frameBytes);
        for (DWORD row = 0; row < height; ++row) {
            std::memcpy(frame.data() + (height - 1 - row) * stride, raw.data() + row * stride,
                        stride);
        }
        clip->frames.push_back(std::move(frame));
    }
}

// Bytes of 4:2:0 planes of a size: Y, then U and V of half the width and height, rounded up
// (so that a camera asked for an odd size still gets whole chroma rows).
size_t I420Bytes(DWORD width, DWORD height) {
    return static_cast<size_t>(width) * height +
           2 * (static_cast<size_t>(width + 1) / 2) * ((height + 1) / 2);
}

// Scales 4:2:0 planes (nearest pixel), rows top-down.
void ScaleI420(const BYTE *from, DWORD fromWidth, DWORD fromHeight, BYTE *to, DWORD width,
               DWORD height) {
    const size_t fromLuma = static_cast<size_t>(fromWidth) * fromHeight;
    const size_t fromChroma = static_cast<size_t>((fromWidth + 1) / 2) * ((fromHeight + 1) / 2);
    const size_t toLuma = static_cast<size_t>(width) * height;
    const size_t toChroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const int fw = static_cast<int>(fromWidth);
    const int w = static_cast<int>(width);
    libyuv::I420Scale(from, fw, from + fromLuma, (fw + 1) / 2, from + fromLuma + fromChroma,
                      (fw + 1) / 2, fw, static_cast<int>(fromHeight), to, w, to + toLuma,
                      (w + 1) / 2, to + toLuma + toChroma, (w + 1) / 2, w, static_cast<int>(height),
                      libyuv::kFilterNone);
}

// Converts 4:2:0 planes straight into 24-bit blue-green-red rows, bottom-up: the SIMD converter
// writes the rows in reverse order itself, so the frame is touched once.
void I420ToBottomUpBgr(const BYTE *planes, DWORD width, DWORD height, BYTE *frame) {
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const int w = static_cast<int>(width);
    // libyuv's "RGB24" is blue, green, red in memory; a negative height turns the rows over.
    libyuv::I420ToRGB24(planes, w, planes + luma, (w + 1) / 2, planes + luma + chroma, (w + 1) / 2,
                        frame, w * 3, w, -static_cast<int>(height));
}

void ReadY4mClip(ClipReader &reader, DWORD width, DWORD height, ClipFrames *clip) {
    std::string header;
    bool atEnd = false;
    if (!reader.ReadLine(&header, 4096, &atEnd) || atEnd) {
        clip->error = "not a Y4M stream";
        return;
    }
    long fileWidth = 0;
    long fileHeight = 0;
    std::istringstream words(header);
    std::string word;
    bool supported = true;
    while (words >> word) {
        if (word[0] == 'W') {
            fileWidth = std::atol(word.c_str() + 1);
        } else if (word[0] == 'H') {
            fileHeight = std::atol(word.c_str() + 1);
        } else if (word[0] == 'C' && word.rfind("C420", 0) != 0) {
            supported = false;
        }
    }
    if (!supported || fileWidth <= 0 || fileHeight <= 0 || fileWidth > 8192 || fileHeight > 8192 ||
        fileWidth % 2 != 0 || fileHeight % 2 != 0) {
        clip->error = "unsupported Y4M stream (4:2:0 of even sizes up to 8192 only)";
        return;
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    const size_t planeBytes =
        I420Bytes(static_cast<DWORD>(fileWidth), static_cast<DWORD>(fileHeight));
    std::vector<BYTE> plane(planeBytes);
    // A clip of another size is scaled (nearest pixel) in 4:2:0 first: half the bytes of BGR.
    const bool scaled =
        static_cast<DWORD>(fileWidth) != width || static_cast<DWORD>(fileHeight) != height;
    std::vector<BYTE> scaledPlane(scaled ? I420Bytes(width, height) : 0);
    while ((clip->frames.size() + 1) * frameBytes <= kMaxFileBytes) {
        const std::string number = std::to_string(clip->frames.size() + 1);
        std::string marker;
        if (!reader.ReadLine(&marker, 4096, &atEnd)) {
            clip->error = reader.Error() == "line too long"
                              ? "damaged Y4M stream: no FRAME marker before frame " + number
                              : reader.Error();
            return;
        }
        if (atEnd) {
            break;
        }
        // Frames of another size than the header says put the markers elsewhere.
        if (marker.rfind("FRAME", 0) != 0) {
            clip->error = "damaged Y4M stream: no FRAME marker before frame " + number;
            return;
        }
        size_t got = 0;
        if (!reader.Read(plane.data(), planeBytes, &got)) {
            clip->error = reader.Error();
            return;
        }
        if (got < planeBytes) {
            clip->error = "truncated Y4M stream: frame " + number + " is incomplete";
            return;
        }
        const BYTE *source = plane.data();
        if (scaled) {
            ScaleI420(plane.data(), static_cast<DWORD>(fileWidth), static_cast<DWORD>(fileHeight),
                      scaledPlane.data(), width, height);
            source = scaledPlane.data();
        }
        std::vector<BYTE> frame(frameBytes);
        I420ToBottomUpBgr(source, width, height, frame.data());
        clip->frames.push_back(std::move(frame));
    }
    if (clip->frames.empty()) {
        clip->error = "Y4M stream without frames";
    }
}

}  // namespace

ClipFrames ReadClip(const std::string &path, DWORD width, DWORD height, ClipReadWatch *watch) {
    ClipFrames clip;
    if (watch != nullptr) {
        watch->lastProgress = SteadyNanoseconds();
    }
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        clip.error = "frame size " + SizeText(width, height) + " out of range";
        return clip;
    }
    // Non-blocking, so that a FIFO without a writer does not hold the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        clip.error = "cannot open: " + ErrnoText(errno);
        return clip;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        clip.error = "cannot read: " + ErrnoText(errno);
        return clip;
    }
    if (S_ISDIR(status.st_mode)) {
        clip.error = "is a directory";
        return clip;
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        clip.error = "not a regular file or FIFO";
        return clip;
    }
    if (watch != nullptr) {
        watch->lastProgress = SteadyNanoseconds();
    }
    ClipReader reader(fd, S_ISFIFO(status.st_mode), watch);
    const bool y4m = reader.StartsWith("YUV4MPEG2");
    if (!reader.Error().empty()) {
        clip.error = reader.Error();
    } else if (reader.Total() == 0) {
        clip.error = "empty file";
    } else if (y4m) {
        ReadY4mClip(reader, width, height, &clip);
    } else if (EndsWithY4m(path)) {
        clip.error = "not a Y4M stream";
    } else {
        ReadRawClip(reader, width, height, &clip);
    }
    if (!clip.error.empty()) {
        clip.frames.clear();
    }
    return clip;
}

SceneRenderer::SceneRenderer(const SyntheticCameraConfig &source)
    : SceneRenderer(source,
                    source.scene == "file"
                        ? ReadClip(source.path, std::clamp<DWORD>(source.width & ~1u, 16, kMaxSide),
                                   std::clamp<DWORD>(source.height & ~1u, 16, kMaxSide))
                        : ClipFrames{}) {}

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

void SceneRenderer::Render(double seconds, uint64_t frameNumber, std::vector<BYTE> *frame) {
    const DWORD width = config.width;
    const DWORD height = config.height;
    frame->resize(static_cast<size_t>(width) * height * 3);
    if (!ok) {
        std::fill(frame->begin(), frame->end(), 0);
        return;
    }
    if (config.scene == "file") {
        *frame = fileFrames[frameNumber % fileFrames.size()];
        return;
    }
    if (config.scene == "noise") {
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
                std::memcpy(pixel, kBars[static_cast<size_t>(x) * 8 / width], 3);
            } else {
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
    const double leave = std::max<double>(config.leaveSecond, enter + 1);
    const double period = leave + std::max(enter, 1.0);
    const double t = std::fmod(seconds, period);
    if (t < enter || t >= leave) {
        return;
    }
    const DWORD bodyWidth = std::max<DWORD>(width / 6, 2);
    const DWORD bodyHeight = std::max<DWORD>(height / 2, 2);
    const double progress = (t - enter) / (leave - enter);
    const long left = static_cast<long>(progress * (width + bodyWidth)) - bodyWidth;
    const DWORD top = height - bodyHeight - height / 8;
    for (DWORD row = top; row < top + bodyHeight && row < height; ++row) {
        for (long x = std::max(left, 0L);
             x < left + static_cast<long>(bodyWidth) && x < static_cast<long>(width); ++x) {
            BYTE *pixel = PixelAt(frame, width, height, static_cast<DWORD>(x), row);
            pixel[0] = 40;
            pixel[1] = 30;
            pixel[2] = 120;
        }
    }
}

namespace {

// How long a clip read may show no sign of life before the camera says it cannot deliver.
constexpr auto kClipQuiet = std::chrono::seconds(3);
// A clip that could not be read is tried again after this, then after twice as long, up to
// kClipRetryMost.
constexpr auto kClipRetryFirst = std::chrono::seconds(5);
constexpr auto kClipRetryMost = std::chrono::seconds(300);
// How long a closing camera waits for its clip readers.
constexpr auto kClipReaderStopLimit = std::chrono::seconds(2);

// One background read of a clip at one frame size. The reading thread and the device share
// it; `lock` guards `finished` and `result`.
struct ClipLoad {
    DWORD width = 0;
    DWORD height = 0;
    ClipReadWatch watch;
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    ClipFrames result;
};

// A synthetic camera opened by a filter: frames in real time at the format's rate, rendered at
// the format's size. Streaming state belongs to the streaming thread; the format to the device.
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
        std::lock_guard<std::mutex> guard(streamLock);
        for (Reader &reader : readers) {
            reader.load->watch.cancel = true;
        }
        const auto deadline = StreamSource::Clock::now() + kClipReaderStopLimit;
        for (Reader &reader : readers) {
            std::unique_lock<std::mutex> loadGuard(reader.load->lock);
            if (reader.load->ended.wait_until(loadGuard, deadline,
                                              [&] { return reader.load->finished; })) {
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
        std::lock_guard<std::mutex> guard(streamLock);
        nextDue = StreamSource::Clock::now();
        lastCheck = nextDue;
        frameNumber = 0;
        return S_OK;
    }

    std::optional<StreamSource::Clock::time_point> NextDue() override {
        std::lock_guard<std::mutex> guard(streamLock);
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
        HKEY key = nullptr;
        const std::string path = std::string(kSyntheticCamerasKey) + "\\" + number;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            MarkGone();
            return false;
        }
        RegCloseKey(key);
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
        std::lock_guard<std::mutex> guard(streamLock);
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

    // Under streamLock. A renderer for the format's size, or false with nothing to deliver yet.
    bool PrepareRenderer(const VideoFormat &wanted, StreamSource::Clock::time_point now) {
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
        std::unique_lock<std::mutex> loadGuard(load->lock);
        if (!load->finished) {
            loadGuard.unlock();
            const auto quiet =
                std::chrono::nanoseconds(SteadyNanoseconds() - load->watch.lastProgress.load());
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

    // Under streamLock.
    void StartReader(DWORD width, DWORD height) {
        load = std::make_shared<ClipLoad>();
        load->width = width;
        load->height = height;
        load->watch.lastProgress = SteadyNanoseconds();
        std::shared_ptr<ClipLoad> shared = load;
        const std::string path = config.path;
        readers.push_back(Reader{std::thread([shared, path] {
                                     ClipFrames clip = ReadClip(path, shared->width, shared->height,
                                                                &shared->watch);
                                     std::lock_guard<std::mutex> guard(shared->lock);
                                     shared->result = std::move(clip);
                                     shared->finished = true;
                                     shared->ended.notify_all();
                                 }),
                                 shared});
    }

    // Under streamLock: joins readers that are done (at once) and forgets them.
    void JoinFinishedReaders() {
        for (auto it = readers.begin(); it != readers.end();) {
            bool finished = false;
            {
                std::lock_guard<std::mutex> guard(it->load->lock);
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
    std::mutex streamLock;  // guards the fields below
    std::unique_ptr<SceneRenderer> renderer;
    VideoFormat rendered;
    StreamSource::Clock::time_point nextDue{};
    StreamSource::Clock::time_point lastCheck{};
    uint64_t frameNumber = 0;
    std::shared_ptr<ClipLoad> load;  // the read the camera waits for, if any
    std::vector<Reader> readers;     // every reading thread not yet joined
    StreamSource::Clock::time_point retryAt{};
    std::chrono::seconds retryDelay = kClipRetryFirst;
};

class SyntheticCameraProvider : public DeviceProvider {
public:
    std::u16string Prefix() const override { return u"@synthetic:"; }

    std::vector<DeviceEntry> List() override {
        std::vector<DeviceEntry> entries;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSyntheticCamerasKey, 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return entries;
        }
        char name[256];
        for (DWORD index = 0;; ++index) {
            DWORD size = sizeof(name);
            if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            SyntheticCameraConfig config;
            if (!ReadSyntheticCamera(name, &config)) {
                continue;
            }
            DeviceEntry entry;
            entry.displayName = Prefix() + ToU16(name);
            entry.friendlyName = ToU16(config.friendlyName.c_str());
            entry.devicePath = u"synthetic:" + ToU16(name);
            entries.push_back(entry);
        }
        RegCloseKey(key);
        return entries;
    }

    std::shared_ptr<DeviceState> Open(const std::u16string &displayName, HRESULT *result) override {
        std::string number = ToNarrow(displayName.substr(Prefix().size()));
        SyntheticCameraConfig config;
        if (number.empty() || number.find('\\') != std::string::npos ||
            !ReadSyntheticCamera(number, &config)) {
            *result = VFW_E_NOT_FOUND;
            return nullptr;
        }
        DeviceBlueprint blueprint;
        blueprint.displayName = displayName;
        blueprint.friendlyName = ToU16(config.friendlyName.c_str());
        VideoFormat format;
        format.width = static_cast<LONG>(config.width);
        format.height = static_cast<LONG>(config.height);
        format.frameInterval = 10000000 / config.frameRate;
        blueprint.formats = {format};
        blueprint.anySize = true;
        // The controls page and the format page of the setup dialog.
        blueprint.filterPages = {CLSID_VideoProcAmpPropertyPage};
        blueprint.pinPages = {CLSID_StreamFormatPropertyPage};
        if (!config.inputs.empty()) {
            CrossbarBlueprint crossbar;
            std::istringstream names(config.inputs);
            std::string input;
            while (std::getline(names, input, ';')) {
                if (input.empty()) {
                    continue;
                }
                CrossbarInputBlueprint entry;
                entry.physicalType = ConnectorTypeOf(input);
                entry.tunerUpstream = entry.physicalType == PhysConn_Video_Tuner;
                crossbar.inputs.push_back(entry);
            }
            if (!crossbar.inputs.empty()) {
                crossbar.pages = {CLSID_CrossbarPropertyPage};
                blueprint.crossbars.push_back(crossbar);
            }
        }
        *result = S_OK;
        return std::make_shared<SyntheticDevice>(std::move(blueprint), std::move(config), number);
    }
};

SyntheticCameraProvider provider;

// Registers the provider when the library is linked in; the link options of platform_media keep
// this file in every program that links the media layer.
struct Registration {
    Registration() { RegisterDeviceProvider(&provider, ProviderRank::kSynthetic); }
} registration;

}  // namespace

}  // namespace tovrek::media

// Referenced from the link line (-u) so that the registration above is never left out.
extern "C" void tovrek_synthetic_provider_anchor() {}
