// The installed camera list dialog factory.
#include "server/camera_list_dialog.h"

#include <atomic>

namespace tovrek::server {

namespace {
std::atomic<CameraListDialogFactory> installedFactory{nullptr};
}

void SetCameraListDialogFactory(CameraListDialogFactory factory) { installedFactory = factory; }

CameraListDialogFactory GetCameraListDialogFactory() { return installedFactory.load(); }

}  // namespace tovrek::server
