// The synthetic cameras of the host: their registry keys, and the cameras with a scripted
// intruder that the demo and 'run --demo-camera' add.
#pragma once

#include <string>
#include <vector>

#include "host/tovrek-host/common/device_listing.h"
#include "server/camera_settings.h"

namespace tovrek::host {

// The record's picture size is the device's current size (none when the device has none).
void TakeDeviceSize(server::CameraSettings &settings, const CaptureDeviceInfo &device);

// The registry keys of the synthetic cameras described on this computer.
std::vector<std::string> SyntheticKeys();

// Describes a synthetic camera with a scripted intruder (entering at enterSecond, gone at
// leaveSecond) and stores a camera for it with the given field assignments.
bool AddSyntheticIntruderCamera(const std::string &deviceName, const std::string &cameraName,
                                unsigned enterSecond, unsigned leaveSecond,
                                const std::vector<std::string> &assignments,
                                std::string *description);

// With no camera configured, the demo camera of 'run --demo-camera': a synthetic camera with a
// scripted intruder and a camera record for it. *description says what was added, or why not.
bool AddDemoCamera(std::string *description);

}  // namespace tovrek::host
