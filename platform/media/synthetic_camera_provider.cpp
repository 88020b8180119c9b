// The provider of the synthetic cameras: lists those the registry describes and opens them.
#include <sstream>
#include <string>
#include <vector>

#include "platform/media/media_internal.h"
#include "platform/media/synthetic_camera_config.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/media/synthetic_device.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::media {

namespace {

using synthetic_detail::Lower;

// Case does not matter, but spaces do: "Tuner" is a tuner while " tuner" is not recognised. An
// unknown name becomes an auxiliary input rather than an error, so the number of inputs stays as
// configured.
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

// List and Open are tied together by the display name, which is the prefix plus the name of the
// camera's registry subkey. Both read the registry afresh on each call, so nothing is cached
// between them.
class SyntheticCameraProvider : public DeviceProvider {
public:
    std::u16string Prefix() const override { return u"@synthetic:"; }

    std::vector<DeviceEntry> List() override {
        std::vector<DeviceEntry> entries;
        platform::UniqueHkey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSyntheticCamerasKey, 0, KEY_READ, key.Out()) !=
            ERROR_SUCCESS) {
            // Without the key there are simply no synthetic cameras; that is an empty list, not an
            // error.
            return entries;
        }
        char name[256];
        for (DWORD index = 0;; ++index) {
            // The call takes the buffer's size here and overwrites it with the name's length, so
            // it must be set again for each subkey. Registry key names have at most 255
            // characters, which fit with the NUL.
            DWORD size = sizeof(name);
            if (RegEnumKeyExA(key.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                // Any failure ends the listing, including the normal one after the last subkey.
                break;
            }
            SyntheticCameraConfig config;
            if (!ReadSyntheticCamera(name, &config)) {
                // A camera whose key cannot be opened, for instance because it was just removed,
                // is left out without hiding the others.
                continue;
            }
            DeviceEntry entry;
            entry.displayName = Prefix() + ToU16(name);
            entry.friendlyName = ToU16(config.friendlyName.c_str());
            entry.devicePath = u"synthetic:" + ToU16(name);
            entries.push_back(entry);
        }
        return entries;
    }

    std::shared_ptr<DeviceState> Open(const std::u16string &displayName, HRESULT *result) override {
        // The prefix is cut off by length and not compared, so displayName must begin with it:
        // "@synthetic:3" gives "3".
        std::string number = ToNarrow(displayName.substr(Prefix().size()));
        SyntheticCameraConfig config;
        // An empty name would not name a camera, and a backslash would reach a key deeper in the
        // registry tree than the cameras' own.
        if (number.empty() || number.find('\\') != std::string::npos ||
            !ReadSyntheticCamera(number, &config)) {
            *result = VFW_E_NOT_FOUND;
            return nullptr;
        }
        DeviceBlueprint blueprint;
        blueprint.displayName = displayName;
        blueprint.friendlyName = ToU16(config.friendlyName.c_str());
        VideoFormat format;
        format.width = static_cast<LONG>(config.width);
        format.height = static_cast<LONG>(config.height);
        // In units of 100 ns, rounded down: 30 frames per second give 333333. The rate is at least
        // 1 because ReadSyntheticCamera sanitizes it.
        format.frameInterval = 10000000 / config.frameRate;
        blueprint.formats = {format};
        blueprint.anySize = true;
        // The controls page and the format page of the setup dialog.
        blueprint.filterPages = {CLSID_VideoProcAmpPropertyPage};
        blueprint.pinPages = {CLSID_StreamFormatPropertyPage};
        if (!config.inputs.empty()) {
            CrossbarBlueprint crossbar;
            // "Composite;;Tuner" yields two inputs, in that order, as empty names between
            // separators are skipped.
            std::istringstream names(config.inputs);
            std::string input;
            while (std::getline(names, input, ';')) {
                if (input.empty()) {
                    continue;
                }
                CrossbarInputBlueprint entry;
                entry.physicalType = ConnectorTypeOf(input);
                entry.tunerUpstream = entry.physicalType == PhysConn_Video_Tuner;
                crossbar.inputs.push_back(entry);
            }
            // Inputs made of separators alone, such as ";;", leave nothing to switch, so the
            // camera gets no crossbar at all.
            if (!crossbar.inputs.empty()) {
                crossbar.pages = {CLSID_CrossbarPropertyPage};
                blueprint.crossbars.push_back(crossbar);
            }
        }
        *result = S_OK;
        // Both descriptions are moved into the device and must not be used after this point.
        return synthetic_detail::MakeSyntheticDevice(std::move(blueprint), std::move(config),
                                                     number);
    }
};

// Defined before the registration below, since objects in one source file are initialised in order
// and the provider must exist when its address is handed out.
SyntheticCameraProvider provider;

// Registers the provider when the library is linked in; the link options of platform_media keep
// this file in every program that links the media layer.
struct Registration {
    Registration() { RegisterDeviceProvider(&provider, ProviderRank::kSynthetic); }
} registration;

}  // namespace

}  // namespace tovrek::media

namespace tovrek::media {

// Referenced from the link line (-u) so that the registration above is never left out.
extern "C" void tovrek_synthetic_provider_anchor() {}

}  // namespace tovrek::media
