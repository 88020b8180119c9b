// devices: the capture devices this computer has, with their formats and inputs.
#include <iostream>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "platform/com/com_apartment.h"
#include "platform/media/network_cameras.h"
#include "system/network_cameras_store.h"

namespace tovrek::host {
namespace {

// Prints one block per capture device: names, a legacy-driver line where it applies, the address
// of a matching stored network camera, then formats and inputs. The devices come from the
// COM-based listing and the addresses from the settings store; the two are joined by display name
// while printing. An empty list is a normal result and still exits with success.
const char kDevicesHelp[] =
    "usage: tovrek-host devices\n"
    "\n"
    "Lists the video capture devices: friendly name, display name, formats and inputs.\n"
    "Synthetic cameras ('tovrek-host synthetic') and network cameras ('tovrek-host network')\n"
    "are listed with the real ones.\n";

}  // namespace

int DevicesCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kDevicesHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    // Constructed before the listing and destroyed after the device list, because locals go in
    // reverse order; the COM layer stays up for as long as its results are in use.
    platform::ComApartment apartment;
    const std::vector<CaptureDeviceInfo> devices = ListCaptureDevices(true);
    const std::string accessNote = DeviceAccessNote();
    std::vector<system::StoredNetworkCamera> network;
    {
        system::SettingsStore store;
        // A failed load may leave a partly filled list, so it is emptied: the devices are still
        // listed, only without their camera addresses.
        if (!system::LoadNetworkCameras(store, &network)) {
            network.clear();
        }
    }
    if (devices.empty()) {
        std::cout << "no video capture device is present; 'tovrek-host synthetic add' makes a "
                     "synthetic one\n"
                  << accessNote;
        return kExitOk;
    }
    for (const CaptureDeviceInfo &device : devices) {
        std::cout << PrintableDeviceName(device.friendlyName, true)
                  << "\n  display name: " << PrintableDeviceName(device.displayName, true) << "\n";
        if (!device.modernDriver) {
            std::cout << "  legacy driver (added disabled)\n";
        }
        for (const system::StoredNetworkCamera &camera : network) {
            // The join key is the display name: a stored camera with number 3 belongs to the
            // device called "@network:3".
            if (device.displayName == "@network:" + std::to_string(camera.config.number)) {
                std::cout << "  network camera: " << tovrek::media::ShownUrl(camera.config.url)
                          << "\n";
            }
        }
        for (const std::string &format : device.formats) {
            std::cout << "  format: " << format << "\n";
        }
        for (size_t i = 0; i < device.inputs.size(); ++i) {
            std::cout << "  input " << i << ": " << device.inputs[i] << "\n";
        }
    }
    std::cout << accessNote;
    return kExitOk;
}

}  // namespace tovrek::host
