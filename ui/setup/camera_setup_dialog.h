// The camera setup dialog as the camera list's Setup opens it.
#pragma once

#include <QWidget>

namespace tovrek::server {
class Camera;
}  // namespace tovrek::server

namespace tovrek::ui {}  // namespace tovrek::ui

namespace tovrek::ui {

// Runs the camera setup dialog modally over owner for camera, the camera list's current
// camera, which the dialog edits in place. Answers IDOK after OK (the settings are stored) or
// IDCANCEL after a confirmed Cancel (the stored settings are loaded again).
int RunCameraSetupDialog(server::Camera &camera, QWidget *owner);

}  // namespace tovrek::ui
