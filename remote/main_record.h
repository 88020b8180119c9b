// A camera's main record as it travels between computers: its text fields read within their
// bounds, the record put into a settings object, and the ranges every field must keep, the same
// for a record typed on the command line, pushed here or answered by another computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/camera_settings.h"

namespace tovrek::remote {

// A text field up to its NUL or its end: a field without a NUL never makes a read run on.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// Whether a text holds no control character (so that it cannot make a line of its own).
bool IsCleanText(const std::string &text);

// Every field of the record into the settings but the camera number and the computer name,
// which say where the record is stored; the network camera record stays as it is.
void CopyMainRecordInto(const server::CameraMainRecord &record, server::CameraSettings &settings);

inline constexpr size_t kCameraNameMax = 259;
inline constexpr int32_t kFrameSideMin = 16;
inline constexpr int32_t kFrameSideMax = 4096;
// The capture format's frame time is 10,000,000 / captureRate units (0: the device's own).
inline constexpr int64_t kCaptureRateMax = 10000000;
// The capture graph keeps ten device slots.
inline constexpr int32_t kDeviceCountMax = 10;
inline constexpr int32_t kSelectedInputMax = 255;

// A number field a user may set (`cameras set`, the setup dialog), with its range.
struct CameraField {
    const char *name;
    const char *meaning;
    int32_t min;
    int32_t max;
    int32_t (server::CameraSettings::*get)() const;
    void (server::CameraSettings::*set)(int32_t);
};
const std::vector<CameraField> &EditableNumberFields();

// Why a stored (ISO 8859-1) camera name may not be stored: blank, longer than kCameraNameMax,
// or holding a control character; empty when it may.
std::string StoredCameraNameProblem(const std::string &latin1);

// Why a camera record may not be stored, naming the first field out of its range and the range;
// empty when every field is in range. A record that comes from elsewhere runs a local device of
// the same name and sizes the detector's buffers: nothing in it is taken on trust.
std::string CameraRecordProblem(const server::CameraSettings &settings);

}  // namespace tovrek::remote
