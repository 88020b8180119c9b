// Shared set-up of the server tests: a published install root, stored camera records, fake
// devices cleared between cases, and the module state dropped after each case.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/media/testing/fake_devices.h"
#include "server/camera_settings.h"
#include "server/module.h"
#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::test {

// Gives the server tests an installation of their own and a short way to put a camera into it. A
// StoredCamera is written through CameraSettings to the registry, where the code under test loads
// it again. The fixture must be set up before a record is stored, since its base provides the
// isolated surroundings.
struct StoredCamera {
    int number;
    std::string cameraName;
    std::string friendlyName;
    std::string displayName;
    int32_t enabled = 1;
};

inline void StoreCamera(const StoredCamera &camera) {
    server::CameraSettings settings;
    settings.SetCameraNumber(camera.number);
    settings.SetCameraName(camera.cameraName.c_str());
    settings.SetDeviceFriendlyName(camera.friendlyName.c_str());
    settings.SetDeviceDisplayName(camera.displayName.c_str());
    settings.SetEnabled(camera.enabled);
    settings.SetDeviceCount(1);
    settings.SaveSettings();
}

class ServerTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ::unsetenv("TOVREK_WINDOWS_VERSION");
        // The install root is provided by the base set-up, so publishing has to follow it.
        ASSERT_TRUE(system::PublishBinDirectory(installRoot + "/BIN"));
        tovrek::media::ResetFakeMedia();
    }
    void TearDown() override {
        // Module state goes first, while the fake devices and the base surroundings it may refer
        // to still exist.
        tovrek::server::UnloadModuleState();
        tovrek::media::ResetFakeMedia();
        ::unsetenv("TOVREK_WINDOWS_VERSION");
        IsolatedTest::TearDown();
    }

    std::string ErrorLogText() { return ReadFileBytes(installRoot + "/Data/Error.log"); }
    std::string HistoryLogText() { return ReadFileBytes(installRoot + "/Data/History.log"); }
};

inline size_t CountOccurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count: aa occurs
    // twice in aaa.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace tovrek::test
