// The camera list dialog of libtovrek_ui.so, the user interface library that the module loads
// only when a dialog is to be shown, so that a host without a desktop never loads Qt.
#pragma once

#include <memory>
#include <string>

#include "server/camera_list_dialog.h"

namespace tovrek::server {

// The library's path: beside the object that holds this code (the module), else the name alone
// for the dynamic loader's search.
std::string UiLibraryPath();

// The factory Edit uses when no other is installed. Its RunModal writes one error-log line and
// shows nothing when there is no display or the library cannot be loaded.
std::unique_ptr<CameraListDialogRunner> MakeUiLibraryCameraListDialog();

}  // namespace tovrek::server
