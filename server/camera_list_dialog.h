// The camera list dialog as the camera server runs it from Edit. The user interface layer,
// which sits above this one, provides the dialog by installing a factory.
#pragma once

#include <memory>

namespace tovrek::server {

class CameraListDialogRunner {
public:
    virtual ~CameraListDialogRunner() = default;
    // Runs the dialog modally on the calling thread; returns when the user closed it.
    virtual void RunModal() = 0;
};

using CameraListDialogFactory = std::unique_ptr<CameraListDialogRunner> (*)();

// Installs (or, with null, removes) the factory Edit uses. Without one, Edit runs the dialog of
// the user interface library (server/ui_library.h).
void SetCameraListDialogFactory(CameraListDialogFactory factory);
CameraListDialogFactory GetCameraListDialogFactory();

}  // namespace tovrek::server
