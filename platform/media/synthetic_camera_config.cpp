// A synthetic camera's description in the registry: reading and writing it.
#include "platform/media/synthetic_camera_config.h"

#include <algorithm>
#include <cctype>

#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::media {

namespace synthetic_detail {

// The low bit is cleared before clamping, and both limits are even, so sides stay even: 641
// becomes 640, 0 becomes 16 and 5000 becomes 4096. A rate of at least 1 lets the provider divide
// by it.
void Sanitize(SyntheticCameraConfig *config) {
    config->width = std::clamp<DWORD>(config->width & ~1u, 16, kMaxSide);
    config->height = std::clamp<DWORD>(config->height & ~1u, 16, kMaxSide);
    config->frameRate = std::clamp<DWORD>(config->frameRate, 1, kMaxRate);
}

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace synthetic_detail

namespace {

// Asks for type and size first, then for the data. A value that is missing, not REG_SZ, empty or
// above 65536 bytes gives an empty text, which callers cannot tell from one stored empty.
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
    // The second query may report fewer bytes than the first. The text then ends at the first NUL,
    // since the stored size normally counts the terminator; without a NUL all of it is kept.
    text.resize(std::min<size_t>(size, text.size()));
    return text.substr(0, text.find('\0'));
}

// Writes to value only on success, so a caller can preset a default and ignore the result. A value
// of another type or size counts as unreadable.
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

// The size includes the terminating NUL, as REG_SZ data should.
LONG WriteText(HKEY key, const char *name, const std::string &text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LONG WriteNumber(HKEY key, const char *name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                          sizeof(value));
}

}  // namespace

using synthetic_detail::Lower;
using synthetic_detail::Sanitize;

// Creates the camera's key or opens an existing one and overwrites its values. The numbers are
// stored as given; limits are applied when they are read back.
LONG WriteSyntheticCamera(int number, const SyntheticCameraConfig &config) {
    std::string path = std::string(kSyntheticCamerasKey) + "\\" + std::to_string(number);
    platform::UniqueHkey key;
    LONG result =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The braced list is built before the loop body first runs, so all nine writes are attempted
    // even if an early one fails. A failure can therefore leave the description partly updated.
    for (LONG step : {WriteText(key.Get(), "FriendlyName", config.friendlyName),
                      WriteNumber(key.Get(), "Width", config.width),
                      WriteNumber(key.Get(), "Height", config.height),
                      WriteNumber(key.Get(), "FrameRate", config.frameRate),
                      WriteText(key.Get(), "Scene", config.scene),
                      WriteNumber(key.Get(), "EnterSecond", config.enterSecond),
                      WriteNumber(key.Get(), "LeaveSecond", config.leaveSecond),
                      WriteText(key.Get(), "Path", config.path),
                      WriteText(key.Get(), "Inputs", config.inputs)}) {
        // Keeps the first failure; later ones do not replace it.
        if (step != ERROR_SUCCESS && result == ERROR_SUCCESS) {
            result = step;
        }
    }
    return result;
}

// Fails only when the key cannot be opened. Missing or unreadable values fall back to defaults,
// and config is left untouched on failure because everything is gathered in a local result first.
bool ReadSyntheticCamera(const std::string &number, SyntheticCameraConfig *config) {
    std::string path = std::string(kSyntheticCamerasKey) + "\\" + number;
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) {
        return false;
    }
    SyntheticCameraConfig result;
    result.friendlyName = "Synthetic Camera " + number;
    std::string text = ReadText(key.Get(), "FriendlyName");
    if (!text.empty()) {
        result.friendlyName = text;
    }
    ReadNumber(key.Get(), "Width", &result.width);
    ReadNumber(key.Get(), "Height", &result.height);
    ReadNumber(key.Get(), "FrameRate", &result.frameRate);
    text = ReadText(key.Get(), "Scene");
    if (!text.empty()) {
        // SceneRenderer compares scene names exactly, in lower case, so "Noise" in the registry
        // has to become "noise" here. Path and Inputs below keep their case.
        result.scene = Lower(text);
    }
    ReadNumber(key.Get(), "EnterSecond", &result.enterSecond);
    ReadNumber(key.Get(), "LeaveSecond", &result.leaveSecond);
    result.path = ReadText(key.Get(), "Path");
    result.inputs = ReadText(key.Get(), "Inputs");
    key.Reset();
    // The registry may hold any number, so the limits are applied after the last read and before a
    // caller sees the result.
    Sanitize(&result);
    *config = result;
    return true;
}

}  // namespace tovrek::media
