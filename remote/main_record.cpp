// Reading a travelling main record into settings.
#include "remote/main_record.h"

#include <algorithm>

namespace tovrek::remote {

// Turns a main record from another computer into camera settings and decides whether settings may
// be kept. FindCameras puts the record's texts through IsCleanText, copies the record into scratch
// settings with CopyMainRecordInto and asks CameraRecordProblem about those; only when no record
// is refused does StoreFoundCameras copy each one it adds into the settings it saves.
// CameraRecordProblem takes the name rule from StoredCameraNameProblem and most number ranges from
// the EditableNumberFields table. Both problem functions answer an empty string for acceptable
// input and otherwise the first problem found, as text for the log.
bool IsCleanText(const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where plain char is signed, a Latin-1 letter such as 0xE9 would be negative and count as
        // below 0x20; the cast keeps it at 233.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Checks nothing itself, so settings from an outside record must go through CameraRecordProblem
// before they are saved. The camera number, computer name and SSH destination are not set here:
// StoreFoundCameras sets them around this call.
void CopyMainRecordInto(const server::CameraMainRecord &record, server::CameraSettings &settings) {
    settings.SetDeviceDisplayName(FieldText(record.deviceDisplayName).c_str());
    settings.SetDeviceFriendlyName(FieldText(record.deviceFriendlyName).c_str());
    settings.SetCameraName(FieldText(record.cameraName).c_str());
    settings.SetDetectFps(record.detectFps);
    settings.SetMatrixSize(record.matrixSize);
    settings.SetNoiseFactor(record.noiseFactor);
    settings.SetCaptureRate(record.captureRate);
    settings.SetJpegQuality(record.jpegQuality);
    settings.SetDeviceCount(record.deviceCount);
    settings.SetFrameRect(record.frameX, record.frameY, record.frameWidth, record.frameHeight);
    settings.SetEnabled(record.enabled);
    settings.SetLeaveTime(record.leaveTime);
    settings.SetLeaveImmediate(record.leaveImmediate);
    settings.SetLeaveSound(record.leaveSound);
    settings.SetEnterTime(record.enterTime);
    settings.SetEnterImmediate(record.enterImmediate);
    settings.SetEnterSound(record.enterSound);
    settings.SetSelectedInput(record.selectedInput);
    settings.SetRotate180(record.rotate180);
}

// Both bounds are inclusive. CameraRecordProblem walks this table, so a row added or a bound
// changed here also changes which records from other computers are accepted. The table is built on
// the first call and lives until the program ends, so the reference stays valid.
const std::vector<CameraField> &EditableNumberFields() {
    static const std::vector<CameraField> fields = {
        {"enabled", "camera in use (1) or switched off (0)", 0, 1,
         &server::CameraSettings::GetEnabled, &server::CameraSettings::SetEnabled},
        {"detectFps", "frames analysed per second", 1, 10, &server::CameraSettings::GetDetectFps,
         &server::CameraSettings::SetDetectFps},
        {"matrixSize", "detector grid cells per side", 2, 64,
         &server::CameraSettings::GetMatrixSize, &server::CameraSettings::SetMatrixSize},
        {"noiseFactor", "change above this many times the noise counts", 2, 32,
         &server::CameraSettings::GetNoiseFactor, &server::CameraSettings::SetNoiseFactor},
        {"jpegQuality", "quality of alarm pictures", 5, 100,
         &server::CameraSettings::GetJpegQuality, &server::CameraSettings::SetJpegQuality},
        {"leaveTime", "seconds before the camera is armed", 5, 60,
         &server::CameraSettings::GetLeaveTime, &server::CameraSettings::SetLeaveTime},
        {"leaveImmediate", "1: armed at once, no leave time", 0, 1,
         &server::CameraSettings::GetLeaveImmediate, &server::CameraSettings::SetLeaveImmediate},
        {"leaveSound", "ask the host for the leave sound", 0, 1,
         &server::CameraSettings::GetLeaveSound, &server::CameraSettings::SetLeaveSound},
        {"enterTime", "seconds from the first motion to the alarm", 5, 60,
         &server::CameraSettings::GetEnterTime, &server::CameraSettings::SetEnterTime},
        {"enterImmediate", "1: alarm at the first motion, no enter time", 0, 1,
         &server::CameraSettings::GetEnterImmediate, &server::CameraSettings::SetEnterImmediate},
        {"enterSound", "ask the host for the enter sound", 0, 1,
         &server::CameraSettings::GetEnterSound, &server::CameraSettings::SetEnterSound},
        {"rotate180", "turn every frame upside down", 0, 1, &server::CameraSettings::GetRotate180,
         &server::CameraSettings::SetRotate180},
    };
    return fields;
}

std::string StoredCameraNameProblem(const std::string &latin1) {
    // A camera without a name has no title in the pages, the messages or the status.
    if (latin1.find_first_not_of(" \t") == std::string::npos) {
        return "name must not be empty";
    }
    // Latin-1 has one byte per character, so size() is the character count the message gives.
    if (latin1.size() > kCameraNameMax) {
        return "name is at most " + std::to_string(kCameraNameMax) + " characters, got " +
               std::to_string(latin1.size());
    }
    // C1 controls too: the setup dialog takes only the printable Latin-1 characters, and some
    // terminals obey them.
    for (char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab inside a name is refused here (0x09), although the blank test above treats it as
        // white space. 0xA0 and above pass.
        if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
            return "name must not contain control characters";
        }
    }
    return std::string();
}

std::string CameraRecordProblem(const server::CameraSettings &settings) {
    if (std::string problem = StoredCameraNameProblem(settings.GetCameraName()); !problem.empty()) {
        return problem;
    }
    const auto range = [](const std::string &name, int64_t value, int64_t min, int64_t max) {
        return name + " is " + std::to_string(value) + ", not in " + std::to_string(min) + " to " +
               std::to_string(max);
    };
    // The getter is called through the row's member pointer. A detectFps of 12 gives "detectFps is
    // 12, not in 1 to 10".
    for (const CameraField &field : EditableNumberFields()) {
        const int32_t value = (settings.*field.get)();
        if (value < field.min || value > field.max) {
            return range(field.name, value, field.min, field.max);
        }
    }
    int32_t x = 0, y = 0, width = 0, height = 0;
    settings.GetFrameRect(&x, &y, &width, &height);
    // Both sides must be 0 to mean the device's own size: 0x480 is neither ownSize nor sized and
    // is refused.
    const bool ownSize = width == 0 && height == 0;
    const bool sized = width >= kFrameSideMin && width <= kFrameSideMax &&
                       height >= kFrameSideMin && height <= kFrameSideMax;
    // A nonzero corner is refused whatever the size, even with 0x0.
    if (x != 0 || y != 0 || (!ownSize && !sized)) {
        return "the capture size " + std::to_string(width) + "x" + std::to_string(height) + " at " +
               std::to_string(x) + "," + std::to_string(y) +
               " is not one the cameras take (0x0 for the device's own, or " +
               std::to_string(kFrameSideMin) + " to " + std::to_string(kFrameSideMax) +
               " a side at 0,0)";
    }
    // The capture rate, selected input and device count have no row in the table, so the loop
    // above does not cover them.
    if (settings.GetCaptureRate() < 0 || settings.GetCaptureRate() > kCaptureRateMax) {
        return range("captureRate", settings.GetCaptureRate(), 0, kCaptureRateMax);
    }
    if (settings.GetSelectedInput() < 0 || settings.GetSelectedInput() > kSelectedInputMax) {
        return range("selectedInput", settings.GetSelectedInput(), 0, kSelectedInputMax);
    }
    if (settings.GetDeviceCount() < 0 || settings.GetDeviceCount() > kDeviceCountMax) {
        return range("deviceCount", settings.GetDeviceCount(), 0, kDeviceCountMax);
    }
    return std::string();
}

}  // namespace tovrek::remote
