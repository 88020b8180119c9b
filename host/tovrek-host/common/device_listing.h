// The video capture devices of this computer as the media layer reports them, with what the
// host shows of them: names, formats and inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::host {

struct CaptureDeviceInfo {
    std::string friendlyName;  // narrowed as the system narrows it (low byte of each unit)
    std::string displayName;
    bool modernDriver = true;          // false for a legacy driver (added disabled, as Find does)
    std::vector<std::string> formats;  // "320x240 RGB24 up to 10 fps"
    std::vector<std::string> inputs;   // crossbar inputs ("Composite", "S-Video", ...)
    // Read with the details: the frame sizes the device lists, in its order, and the size it
    // is in now (0x0 when unknown). A device that takes a range of sizes (it scales, or renders
    // at any size) has anySize, with the range and the step.
    struct Size {
        int32_t width = 0;
        int32_t height = 0;
    };
    std::vector<Size> sizes;
    Size currentSize;
    bool anySize = false;
    Size minSize;
    Size maxSize;
    int32_t sizeStep = 1;
};

// Every device, in the enumerator's order. With details, formats and inputs are read too (the
// device's filter is bound, not started). The caller has initialised COM on its thread.
std::vector<CaptureDeviceInfo> ListCaptureDevices(bool details);

// Video device nodes (video<N> of the device directory) this user may not open, with the
// advice to join their group; "" when there are none. Such a node is missing from the list, and
// a user new to Linux cannot tell why.
std::string DeviceAccessNote();

// The device whose friendly name or display name is `name` (display names first, being unique).
// Null when none is present.
const CaptureDeviceInfo *FindDevice(const std::vector<CaptureDeviceInfo> &devices,
                                    const std::string &name);

// Whether a device name may be stored: valid UTF-8 without control characters, so that no
// name can make a line of its own in a listing or a log.
bool IsCleanDeviceName(const std::string &name);

// A device name as a terminal may show it: control characters (and bytes that are no valid
// UTF-8) as \xNN, a backslash doubled. `ansi` names are narrowed to one byte per character
// (ISO 8859-1) and are shown as such.
std::string PrintableDeviceName(const std::string &name, bool ansi = false);

}  // namespace tovrek::host
