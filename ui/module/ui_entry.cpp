// The plain C entry points of libtovrek_ui.so, which the camera server module finds with dlsym.
#include "ui/list/camera_list_dialog.h"

namespace tovrek::ui {

extern "C" __attribute__((visibility("default"))) int TovrekUiRunCameraList() {
    return RunCameraListDialog();
}

}  // namespace tovrek::ui
