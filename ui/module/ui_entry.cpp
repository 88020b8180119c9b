// The plain C entry points of libtovrek_ui.so, which the camera server module finds with dlsym.
#include "system/network_cameras_store.h"
#include "ui/list/camera_list_dialog.h"

namespace tovrek::ui {

extern "C" __attribute__((visibility("default"))) int TovrekUiRunCameraList() {
    // This library carries its own media layer, which must find the network cameras too.
    system::InstallNetworkCameraSource();
    return RunCameraListDialog();
}

}  // namespace tovrek::ui
