// Synthetic cameras: their registry description, the scenes they render in real time, and the
// device provider that lists them.
#include "platform/media/synthetic_cameras.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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

SceneRenderer::SceneRenderer(const SyntheticCameraConfig &source) : config(source) {
    Sanitize(&config);
    if (config.scene == "file") {
        LoadFile(config.path);
    } else if (config.scene != "still" && config.scene != "noise" && config.scene != "intruder") {
        ok = false;
        error = "unknown scene \"" + config.scene + "\"";
    }
}

void SceneRenderer::LoadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ok = false;
        error = "cannot open \"" + path + "\"";
        return;
    }
    const DWORD width = config.width;
    const DWORD height = config.height;
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    std::string header;
    std::getline(file, header);
    if (header.rfind("YUV4MPEG2", 0) == 0) {
        // Y4M: 4:2:0 frames of the header's size, scaled to the camera's size.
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
        if (!supported || fileWidth <= 0 || fileHeight <= 0 || fileWidth > 8192 ||
            fileHeight > 8192 || fileWidth % 2 != 0 || fileHeight % 2 != 0) {
            ok = false;
            error = "unsupported Y4M stream in \"" + path + "\"";
            return;
        }
        VideoType type;
        type.subtype = MEDIASUBTYPE_I420;
        type.header.bmiHeader.biWidth = fileWidth;
        type.header.bmiHeader.biHeight = -fileHeight;
        const size_t planeBytes = static_cast<size_t>(fileWidth) * fileHeight * 3 / 2;
        std::vector<BYTE> plane(planeBytes);
        std::vector<BYTE> converted(static_cast<size_t>(fileWidth) * fileHeight * 3);
        std::string frameLine;
        while (std::getline(file, frameLine) && frameLine.rfind("FRAME", 0) == 0 &&
               (fileFrames.size() + 1) * frameBytes <= kMaxFileBytes) {
            if (!file.read(reinterpret_cast<char *>(plane.data()), planeBytes)) {
                break;
            }
            // Negative height: rows top-down in, bottom-up out.
            ConvertToBgr24(type, plane.data(), plane.size(), converted.data());
            std::vector<BYTE> frame(frameBytes);
            for (DWORD row = 0; row < height; ++row) {
                for (DWORD x = 0; x < width; ++x) {
                    size_t fromRow = static_cast<size_t>(row) * fileHeight / height;
                    size_t fromX = static_cast<size_t>(x) * fileWidth / width;
                    std::memcpy(frame.data() + (static_cast<size_t>(row) * width + x) * 3,
                                converted.data() + (fromRow * fileWidth + fromX) * 3, 3);
                }
            }
            fileFrames.push_back(std::move(frame));
        }
    } else {
        // Raw BGR24 frames of the camera's size, rows top-down as image tools write them.
        file.clear();
        file.seekg(0);
        std::vector<BYTE> raw(frameBytes);
        while ((fileFrames.size() + 1) * frameBytes <= kMaxFileBytes &&
               file.read(reinterpret_cast<char *>(raw.data()), frameBytes)) {
            std::vector<BYTE> frame(frameBytes);
            const size_t stride = static_cast<size_t>(width) * 3;
            for (DWORD row = 0; row < height; ++row) {
                std::memcpy(frame.data() + (height - 1 - row) * stride, raw.data() + row * stride,
                            stride);
            }
            fileFrames.push_back(std::move(frame));
        }
    }
    if (fileFrames.empty()) {
        ok = false;
        error = "no whole frame in \"" + path + "\"";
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

// A synthetic camera opened by a filter: frames in real time at the format's rate, rendered at
// the format's size. Streaming state belongs to the streaming thread; the format to the device.
class SyntheticDevice : public DeviceState {
public:
    SyntheticDevice(FakeDeviceSpec blueprint, SyntheticCameraConfig config, std::string number)
        : DeviceState(std::move(blueprint)), config(std::move(config)), number(std::move(number)) {}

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
        std::lock_guard<std::mutex> guard(streamLock);
        auto now = StreamSource::Clock::now();
        if (now < nextDue) {
            return false;
        }
        VideoFormat format = Format();
        if (!renderer || rendered.width != format.width || rendered.height != format.height) {
            SyntheticCameraConfig sized = config;
            sized.width = static_cast<DWORD>(format.width);
            sized.height = static_cast<DWORD>(format.height);
            renderer = std::make_unique<SceneRenderer>(sized);
            rendered = format;
        }
        renderer->Render(seconds, frameNumber++, frame);
        auto interval = std::chrono::nanoseconds(format.frameInterval * 100);
        nextDue += interval;
        if (nextDue < now) {
            nextDue = now + interval;  // fell behind: drop frames rather than burst
        }
        return true;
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
        SyntheticCameraConfig current;
        if (!ReadSyntheticCamera(number, &current)) {
            MarkGone();
            return false;
        }
        return true;
    }

private:
    SyntheticCameraConfig config;
    std::string number;
    std::mutex streamLock;  // guards the fields below
    std::unique_ptr<SceneRenderer> renderer;
    VideoFormat rendered;
    StreamSource::Clock::time_point nextDue{};
    StreamSource::Clock::time_point lastCheck{};
    uint64_t frameNumber = 0;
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
        FakeDeviceSpec blueprint;
        blueprint.displayName = displayName;
        blueprint.friendlyName = ToU16(config.friendlyName.c_str());
        VideoFormat format;
        format.width = static_cast<LONG>(config.width);
        format.height = static_cast<LONG>(config.height);
        format.frameInterval = 10000000 / config.frameRate;
        blueprint.formats = {format};
        blueprint.anySize = true;
        if (!config.inputs.empty()) {
            FakeCrossbar crossbar;
            std::istringstream names(config.inputs);
            std::string input;
            while (std::getline(names, input, ';')) {
                if (input.empty()) {
                    continue;
                }
                FakeCrossbarInput entry;
                entry.physicalType = ConnectorTypeOf(input);
                entry.tunerUpstream = entry.physicalType == PhysConn_Video_Tuner;
                crossbar.inputs.push_back(entry);
            }
            if (!crossbar.inputs.empty()) {
                blueprint.crossbars.push_back(crossbar);
            }
        }
        *result = S_OK;
        return std::make_shared<SyntheticDevice>(std::move(blueprint), std::move(config), number);
    }
};

}  // namespace

DeviceProvider *SyntheticProvider() {
    static SyntheticCameraProvider provider;
    return &provider;
}

}  // namespace tovrek::media
