// The synthetic cameras of the host: their registry keys, and the cameras with a scripted
// intruder that the demo and 'run --demo-camera' add.
#include "host/tovrek-host/common/synthetic_cameras.h"

#include <cstdlib>
#include <set>

#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "platform/com/com_apartment.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::host {

// Sets up synthetic cameras with a scripted intruder, from the device's registry key to the stored
// camera record. AddSyntheticIntruderCamera first makes sure a device of the given name exists,
// then lists the devices again for its display name and size, and only then saves a record. Either
// half is skipped when it is already done, so a repeated call does not add a second camera.
// TakeDeviceSize stores 0x0 unless both width and height are positive.
void TakeDeviceSize(server::CameraSettings &settings, const CaptureDeviceInfo &device) {
    settings.SetFrameRect(0, 0, device.currentSize.width, device.currentSize.height);
    if (device.currentSize.width <= 0 || device.currentSize.height <= 0) {
        settings.SetFrameRect(0, 0, 0, 0);
    }
}

std::vector<std::string> SyntheticKeys() {
    std::vector<std::string> keys;
    platform::UniqueHkey key;
    // A key that cannot be opened gives an empty list, which makes the first synthetic camera
    // number 0.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tovrek::media::kSyntheticCamerasKey, 0, KEY_READ,
                      key.Out()) != ERROR_SUCCESS) {
        return keys;
    }
    char name[MAX_PATH];
    for (DWORD index = 0;; ++index) {
        // The call replaces size with the length of the name it found, so the full room must be
        // set again for each key.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        keys.emplace_back(name, size);
    }
    return keys;
}

bool AddSyntheticIntruderCamera(const std::string &deviceName, const std::string &cameraName,
                                unsigned enterSecond, unsigned leaveSecond,
                                const std::vector<std::string> &assignments,
                                std::string *description) {
    // Listing devices needs COM on this thread; the object holds it until the function returns.
    platform::ComApartment apartment;
    std::set<int> used;
    for (const std::string &key : SyntheticKeys()) {
        // A key name that is not a number reads as 0 and so marks 0 as used.
        used.insert(std::atoi(key.c_str()));
    }
    int synthetic = 0;
    // Takes the lowest free number: with keys 0, 1 and 3 the new camera gets 2.
    while (used.count(synthetic) != 0) {
        ++synthetic;
    }
    if (FindDevice(ListCaptureDevices(false), deviceName) == nullptr) {
        tovrek::media::SyntheticCameraConfig config;
        config.friendlyName = deviceName;
        config.scene = "intruder";
        config.enterSecond = enterSecond;
        config.leaveSecond = leaveSecond;
        if (tovrek::media::WriteSyntheticCamera(synthetic, config) != ERROR_SUCCESS) {
            *description = "the registry refused the synthetic camera";
            return false;
        }
    }
    // Listed anew so that a device just written is found, and with details because TakeDeviceSize
    // needs its current size. device points into this vector, so the vector must stay in place.
    const std::vector<CaptureDeviceInfo> devices = ListCaptureDevices(true);
    const CaptureDeviceInfo *device = FindDevice(devices, deviceName);
    if (device == nullptr) {
        *description = "the synthetic camera " + deviceName + " does not show up";
        return false;
    }
    const std::vector<StoredCamera> cameras = LoadStoredCameras();
    const std::string computer = LocalComputerName();
    // A camera that already uses the device counts as success, but it is left as it is: the name
    // and assignments are not applied to it.
    if (const StoredCamera *existing =
            FindCameraWithDevice(cameras, device->displayName, computer)) {
        *description = "camera " + std::to_string(existing->settings->GetCameraNumber()) +
                       " already uses " + deviceName;
        return true;
    }
    server::CameraSettings settings;
    settings.SetCameraNumber(NextCameraNumber(cameras));
    settings.SetDeviceFriendlyName(device->friendlyName.c_str());
    settings.SetDeviceDisplayName(device->displayName.c_str());
    settings.SetComputerName(computer.c_str());
    TakeDeviceSize(settings, *device);
    try {
        // The assignments act on a record that already has its device, size and name. A bad one
        // ends the call before SaveSettings, so no camera is stored, though a synthetic device
        // written above remains.
        ApplyFieldAssignment(settings, "name=" + cameraName);
        for (const std::string &assignment : assignments) {
            ApplyFieldAssignment(settings, assignment);
        }
    } catch (const UsageError &error) {
        *description = error.what();
        return false;
    }
    if (!settings.SaveSettings()) {
        *description = "the settings store refused the camera record " +
                       CameraRecordPath(std::to_string(settings.GetCameraNumber()));
        return false;
    }
    *description = "added camera " + std::to_string(settings.GetCameraNumber()) + " \"" +
                   cameraName + "\" on the synthetic camera " + deviceName +
                   " (intruder from second " + std::to_string(enterSecond) + " to " +
                   std::to_string(leaveSecond) + " of its stream)";
    return true;
}

// The intruder is in the scene from second 15 to second 30. The names are fixed, so a second call
// finds the first camera and returns true.
bool AddDemoCamera(std::string *description) {
    return AddSyntheticIntruderCamera("Tovrek Demo Camera", "Demo camera", 15, 30,
                                      {"leaveTime=10", "enterTime=10"}, description);
}

}  // namespace tovrek::host
