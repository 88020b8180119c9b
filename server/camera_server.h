// The module state and the camera server's operations behind ICAM: the camera list, the preview
// and detection flags, the module's settings store and version, the access gate, and building,
// steering and tearing down the list. Used on the host's thread only, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_checker.h"
#include "server/camera.h"
#include "server/camera_list_dialog.h"
#include "system/os_version.h"
#include "system/settings_store.h"

namespace tovrek::server {

class CameraServer {
public:
    enum class Mode { kPreview, kDetection };

    CameraServer();
    // Cameras still in the list are stopped and destroyed, last first.
    ~CameraServer();
    CameraServer(const CameraServer &) = delete;
    CameraServer &operator=(const CameraServer &) = delete;

    // False on the NT family unless the process runs as the local system account.
    bool PassesAccessGate() const;

    // The bodies of the ICAM methods after the access gate.
    void Preview(int32_t on);
    void StartDetect(int32_t on);
    int32_t Check();
    void ResetDetect();
    // ICAMCameraRestart::RestartCamera after the access gate; wishes and the answer as there.
    int32_t RestartCamera(int32_t number, int32_t wishes);
    // Step 5 of Edit: creates the camera list dialog and runs it modally when both setup gates
    // of the global record are open. The caller destroys the dialog once the cameras are
    // restarted.
    std::unique_ptr<CameraListDialogRunner> RunCameraListDialog();

    // Fills the empty list from the "CAM32" subkeys; nothing happens when the list is not empty
    // or on is 0.
    void BuildCameraList(Mode mode, int32_t on);
    int32_t CountEnabledCameras();
    // Tells a "Cameras setup" window of any process whether cameras are active (22) or not (23).
    void NotifyCameraListWindow();
    // Every camera from the last to the first: both wishes withdrawn, removed and destroyed; the
    // flags and the cameras-active value of the global record go to 0.
    void DestroyAllCameras();

    int32_t PreviewOn() const { return previewOn; }
    int32_t DetectOn() const { return detectOn; }
    const std::vector<std::unique_ptr<Camera>> &Cameras() const { return cameraList; }

private:
    void SignalPreviewEvent(int32_t on);
    // Takes the cameras from the end of the list: the given wish off, removed, destroyed.
    void TearDownList(Mode mode);

    // Members in the order the module state is built.
    std::vector<std::unique_ptr<Camera>> cameraList;
    int32_t previewOn = 0;
    int32_t detectOn = 0;
    system::SettingsStore moduleStore;
    system::OsVersion moduleOsVersion;
    TOVREK_THREAD_CHECKER(hostThread);
};

// The camera number a "CAM32" subkey name stands for: leading blanks and one sign, then decimal
// digits up to the first other character; no digits gives 0. Values beyond 32 bits saturate.
int32_t CameraNumberFromSubkeyName(const char *name);

}  // namespace tovrek::server
