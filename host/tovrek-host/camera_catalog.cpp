// Stored camera records: listing, numbering, editing within the setup ranges.
#include "host/tovrek-host/camera_catalog.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>

#include "host/tovrek-host/cli.h"
#include "platform/identity/identity.h"
#include "server/camera_server.h"
#include "system/settings_store.h"

namespace host {
namespace {

// Inclusive limit on value.size(), so it counts the bytes of the std::string without a terminator.
constexpr size_t kCameraNameMax = 259;
constexpr int32_t kFrameSideMin = 16;
constexpr int32_t kFrameSideMax = 4096;

// Works on its own copy, so callers keep the original spelling for messages. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which a plain char above
// 0x7F may hold.
std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Enumerates the record subkeys from index 0 until EnumSubkey answers false, loading one settings
// object per subkey. With no records the result is empty.
std::vector<StoredCamera> LoadStoredCameras() {
    std::vector<StoredCamera> cameras;
    SettingsStore store;
    char name[MAX_PATH] = {};
    for (DWORD index = 0; store.EnumSubkey(kCameraRecordsKey, index, name); ++index) {
        StoredCamera camera;
        // The subkey name is kept as read, because DeleteAndRenumber deletes by this exact name
        // and compares it with the plain decimal number.
        camera.key = name;
        camera.settings = std::make_unique<CameraSettings>();
        // Must come before LoadSettings, which takes no argument: the number is all this fresh
        // object has been given to tell which record it stands for.
        camera.settings->SetCameraNumber(CameraNumberFromSubkeyName(name));
        camera.settings->LoadSettings();
        cameras.push_back(std::move(camera));
    }
    // Sorting by number rather than by name puts 2 before 10, where text order would do the
    // opposite. DeleteAndRenumber depends on this ascending order. Records with equal numbers stay
    // in enumeration order.
    std::stable_sort(cameras.begin(), cameras.end(),
                     [](const StoredCamera &a, const StoredCamera &b) {
                         return a.settings->GetCameraNumber() < b.settings->GetCameraNumber();
                     });
    return cameras;
}

// Tries the count first, which is the next number when the records run 0..n-1: {0,1,2} gives 3. If
// that is taken there is a gap below, and the lowest free number is used: {0,2} tries 2, then 0,
// and returns 1. The count wins even when a lower number is free: {0,5} gives 2.
int32_t NextCameraNumber(const std::vector<StoredCamera> &cameras) {
    std::set<int32_t> used;
    for (const StoredCamera &camera : cameras) {
        used.insert(camera.settings->GetCameraNumber());
    }
    int32_t candidate = static_cast<int32_t>(cameras.size());
    if (used.count(candidate) == 0) {
        return candidate;
    }
    candidate = 0;
    while (used.count(candidate) != 0) {
        ++candidate;
    }
    return candidate;
}

// Returns the lowest free name, so "Camera 1" and "Camera 3" give "Camera 2". The comparison is
// exact, including letter case. The loop ends because n cameras can occupy at most n of these
// names.
std::string NextCameraName(const std::vector<StoredCamera> &cameras) {
    for (int n = 1;; ++n) {
        const std::string name = "Camera " + std::to_string(n);
        bool taken = std::any_of(cameras.begin(), cameras.end(), [&](const StoredCamera &c) {
            return c.settings->GetCameraName() == name;
        });
        if (!taken) {
            return name;
        }
    }
}

// The display name must match exactly, the computer name in any letter case. The result points
// into the caller's vector, so it holds only while that vector lives and is not changed; nullptr
// means no match.
const StoredCamera *FindCameraWithDevice(const std::vector<StoredCamera> &cameras,
                                         const std::string &displayName,
                                         const std::string &computerName) {
    for (const StoredCamera &camera : cameras) {
        if (camera.settings->GetDeviceDisplayName() == displayName &&
            ::strcasecmp(camera.settings->GetComputerName().c_str(), computerName.c_str()) == 0) {
            return &camera;
        }
    }
    return nullptr;
}

// The pointer has the same lifetime as the one from FindCameraWithDevice. If a number occurs
// twice, the first in the vector is returned.
const StoredCamera *FindCamera(const std::vector<StoredCamera> &cameras, int32_t number) {
    for (const StoredCamera &camera : cameras) {
        if (camera.settings->GetCameraNumber() == number) {
            return &camera;
        }
    }
    return nullptr;
}

// Closes the gap a deleted camera leaves: with 0,1,2,3 stored, deleting 1 moves 2 to 1 and 3 to 2.
// Numbers held by a caller from before the call may therefore mean another camera afterwards.
// False means no record has this number, and nothing has been changed then.
bool DeleteAndRenumber(int32_t number) {
    std::vector<StoredCamera> cameras = LoadStoredCameras();
    auto doomed = std::find_if(cameras.begin(), cameras.end(), [&](const StoredCamera &c) {
        return c.settings->GetCameraNumber() == number;
    });
    if (doomed == cameras.end()) {
        return false;
    }
    SettingsStore store;
    // Uses doomed->key, so it has to run before the erase below, which invalidates the iterator.
    store.DeleteSubkey(kCameraRecordsKey, doomed->key.c_str());
    cameras.erase(doomed);
    // Every remaining record is in memory, and in ascending order a camera's new number is never
    // above its old one, so no key is overwritten before its camera has been moved.
    for (size_t i = 0; i < cameras.size(); ++i) {
        CameraSettings &settings = *cameras[i].settings;
        const auto newNumber = static_cast<int32_t>(i);
        // Both tests are needed: a record may have the right number while its subkey is spelled
        // differently from the plain decimal form, and it is then rewritten too.
        if (settings.GetCameraNumber() == newNumber && cameras[i].key == std::to_string(i)) {
            continue;
        }
        // The old key is removed before saving, so this cannot delete what SaveSettings writes.
        // The settings themselves survive in memory.
        store.DeleteSubkey(kCameraRecordsKey, cameras[i].key.c_str());
        settings.SetCameraNumber(newNumber);
        settings.SaveSettings();
    }
    return true;
}

// One table drives parsing, the error text and the DescribeCamera listing, so a new row shows up
// in all three, in table order. "name" and "size" cannot be used here, as ApplyFieldAssignment
// handles them before it looks at the table.
const std::vector<CameraField> &EditableNumberFields() {
    static const std::vector<CameraField> fields = {
        {"enabled", "camera in use (1) or switched off (0)", 0, 1, &CameraSettings::GetEnabled,
         &CameraSettings::SetEnabled},
        {"detectFps", "frames analysed per second", 1, 10, &CameraSettings::GetDetectFps,
         &CameraSettings::SetDetectFps},
        {"matrixSize", "detector grid cells per side", 2, 64, &CameraSettings::GetMatrixSize,
         &CameraSettings::SetMatrixSize},
        {"noiseFactor", "change above this many times the noise counts", 2, 32,
         &CameraSettings::GetNoiseFactor, &CameraSettings::SetNoiseFactor},
        {"jpegQuality", "quality of alarm pictures", 5, 100, &CameraSettings::GetJpegQuality,
         &CameraSettings::SetJpegQuality},
        {"leaveTime", "seconds before the camera is armed", 5, 60, &CameraSettings::GetLeaveTime,
         &CameraSettings::SetLeaveTime},
        {"leaveImmediate", "1: armed at once, no leave time", 0, 1,
         &CameraSettings::GetLeaveImmediate, &CameraSettings::SetLeaveImmediate},
        {"leaveSound", "ask the host for the leave sound", 0, 1, &CameraSettings::GetLeaveSound,
         &CameraSettings::SetLeaveSound},
        {"enterTime", "seconds from the first motion to the alarm", 5, 60,
         &CameraSettings::GetEnterTime, &CameraSettings::SetEnterTime},
        {"enterImmediate", "1: alarm at the first motion, no enter time", 0, 1,
         &CameraSettings::GetEnterImmediate, &CameraSettings::SetEnterImmediate},
        {"enterSound", "ask the host for the enter sound", 0, 1, &CameraSettings::GetEnterSound,
         &CameraSettings::SetEnterSound},
        {"rotate180", "turn every frame upside down", 0, 1, &CameraSettings::GetRotate180,
         &CameraSettings::SetRotate180},
    };
    return fields;
}

// Changes only the settings object and calls no save. Bad input is reported by throwing
// UsageError. The split is at the first '=', so "name=a=b" sets the name to "a=b", while "=5" is
// refused for its empty field.
void ApplyFieldAssignment(CameraSettings &settings, const std::string &assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw UsageError("expected FIELD=VALUE, got '" + assignment + "'");
    }
    const std::string field = assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    const std::string key = Lower(field);
    if (key == "name") {
        if (value.size() > kCameraNameMax) {
            throw UsageError("name is at most " + std::to_string(kCameraNameMax) +
                             " characters, got " + std::to_string(value.size()));
        }
        // Without the unsigned cast, bytes from 0x80 up, as in UTF-8 text, could be negative and
        // be refused as control characters.
        for (char c : value) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                throw UsageError("name must not contain control characters");
            }
        }
        settings.SetCameraName(value.c_str());
        return;
    }
    if (key == "size") {
        if (Lower(value) == "device") {
            // A zero width is the mark for the device's own size; DescribeCamera tests for it.
            settings.SetFrameRect(0, 0, 0, 0);
            return;
        }
        // Lowering keeps the length, so the index is valid in value as well: "640X480" gives 3 and
        // splits into "640" and "480".
        const size_t x = Lower(value).find('x');
        if (x == std::string::npos) {
            throw UsageError("size must be WIDTHxHEIGHT or 'device', got '" + value + "'");
        }
        // Both sides are parsed before SetFrameRect, so an error in the height leaves the old
        // rectangle in place.
        const auto width = static_cast<int32_t>(
            ParseInteger(value.substr(0, x), "size width", kFrameSideMin, kFrameSideMax));
        const auto height = static_cast<int32_t>(
            ParseInteger(value.substr(x + 1), "size height", kFrameSideMin, kFrameSideMax));
        settings.SetFrameRect(0, 0, width, height);
        return;
    }
    for (const CameraField &candidate : EditableNumberFields()) {
        if (Lower(candidate.name) == key) {
            const auto number = static_cast<int32_t>(
                ParseInteger(value, candidate.name, candidate.min, candidate.max));
            (settings.*candidate.set)(number);
            return;
        }
    }
    std::string known = "name, size";
    for (const CameraField &candidate : EditableNumberFields()) {
        known += std::string(", ") + candidate.name;
    }
    throw UsageError("unknown field '" + field + "' (fields: " + known + ")");
}

// Returns an empty string on failure. size goes in as the buffer's capacity, terminator included.
std::string LocalComputerName() {
    char name[MAX_PATH] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return std::string();
    }
    return name;
}

std::string DescribeCamera(const CameraSettings &settings) {
    std::ostringstream out;
    int32_t x = 0, y = 0, width = 0, height = 0;
    settings.GetFrameRect(&x, &y, &width, &height);
    out << "camera " << settings.GetCameraNumber() << "\n"
        << "  name            " << settings.GetCameraName() << "\n"
        << "  device          " << settings.GetDeviceFriendlyName() << "\n"
        << "  display name    " << settings.GetDeviceDisplayName() << "\n"
        << "  computer        " << settings.GetComputerName() << "\n"
        << "  size            "
        << (width == 0 ? std::string("device's own")
                       : std::to_string(width) + "x" + std::to_string(height))
        << "\n"
        << "  input           " << settings.GetSelectedInput() << "\n";
    // The widest field name has 14 characters, so the 15-wide column keeps the values aligned.
    for (const CameraField &field : EditableNumberFields()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-15s %-5d (%d..%d) %s\n", field.name,
                      (settings.*field.get)(), field.min, field.max, field.meaning);
        out << line;
    }
    return out.str();
}

// One line without a line end, cut at 1023 characters if the names are long. The temporary strings
// behind c_str() live until the snprintf call is complete. A leave time of 30 prints as "leave 30
// s", unless the immediate flag is set, which hides the time.
std::string CameraListLine(const CameraSettings &settings) {
    char line[1024];
    std::snprintf(line, sizeof line, "%3d  %-20s %-8s %s (%s)  leave %s, enter %s",
                  settings.GetCameraNumber(), settings.GetCameraName().c_str(),
                  settings.GetEnabled() != 0 ? "enabled" : "disabled",
                  settings.GetDeviceFriendlyName().c_str(), settings.GetDeviceDisplayName().c_str(),
                  settings.GetLeaveImmediate() != 0
                      ? "immediate"
                      : (std::to_string(settings.GetLeaveTime()) + " s").c_str(),
                  settings.GetEnterImmediate() != 0
                      ? "immediate"
                      : (std::to_string(settings.GetEnterTime()) + " s").c_str());
    return line;
}

}  // namespace host
