// The stored camera records as the host's command line sees them: listing them, the numbering
// rules of the camera list (numbers 0 .. count-1 in list order, names "Camera N"), and the
// editable fields with the ranges of the camera setup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/camera_settings.h"

namespace host {

// One stored camera, loaded. List order is the order of the camera numbers.
struct StoredCamera {
    std::string key;  // the "CAM32" subkey name
    std::unique_ptr<CameraSettings> settings;
};
std::vector<StoredCamera> LoadStoredCameras();

// The number a new camera gets: the count of stored cameras (the camera list's rule), unless a
// camera stored from elsewhere already uses it; then the smallest unused number.
int32_t NextCameraNumber(const std::vector<StoredCamera> &cameras);
// "Camera N" with the smallest N >= 1 that no stored camera is named exactly.
std::string NextCameraName(const std::vector<StoredCamera> &cameras);
// The stored camera using this device on this computer (display names equal, computer names
// equal ignoring case), if any.
const StoredCamera *FindCameraWithDevice(const std::vector<StoredCamera> &cameras,
                                         const std::string &displayName,
                                         const std::string &computerName);
const StoredCamera *FindCamera(const std::vector<StoredCamera> &cameras, int32_t number);

// Deletes camera `number` and renumbers the others 0, 1, ... in list order, each stored under
// its new key. False when no such camera is stored.
bool DeleteAndRenumber(int32_t number);

// A field `cameras set` may change. Numbers are checked against [min, max]; the error names the
// field and the range.
struct CameraField {
    const char *name;
    const char *meaning;
    int32_t min;
    int32_t max;
    int32_t (CameraSettings::*get)() const;
    void (CameraSettings::*set)(int32_t);
};
const std::vector<CameraField> &EditableNumberFields();

// Applies "field=value" to the settings in memory; throws UsageError naming what is wrong.
// Besides the number fields: name=TEXT and size=WIDTHxHEIGHT or size=device.
void ApplyFieldAssignment(CameraSettings &settings, const std::string &assignment);

// The computer's name as the system compares it (upper-case host name).
std::string LocalComputerName();

// Multi-line description of a camera for `cameras show`.
std::string DescribeCamera(const CameraSettings &settings);
// One line for `cameras list`.
std::string CameraListLine(const CameraSettings &settings);

}  // namespace host
