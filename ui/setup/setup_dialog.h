// CameraSetupDialog: the modal "Camera setup" dialog that edits one camera, applies every
// change at once and stores the record on OK.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

#include "ui/pages/property_frame.h"

class QComboBox;

class QKeyEvent;

namespace tovrek::server {
class Camera;
}  // namespace tovrek::server

namespace tovrek::ui {

class PreviewWindow;

}  // namespace tovrek::ui

// Numeric ids of the dialog's controls that callers and tests address.
namespace tovrek::ui::setup_ids {
constexpr int kDialog = 203;
constexpr int kEnabled = 1011, kDeviceName = 204, kNameLabel = 202, kName = 219;
constexpr int kLegacyGroup = 217, kDisplay = 1079, kSource = 1080, kFormat = 1081;
constexpr int kFilterPages = 205, kInputs1Label = 218, kInputs1 = 214, kPinPages = 206;
constexpr int kInputs2Label = 208, kInputs2 = 215;
constexpr int kJpegGroup = 209, kJpegLabel = 213, kJpegValue = 1093, kJpegArrows = 212;
constexpr int kRotate = 252;
constexpr int kDetectorGroup = 216, kNoiseLabel = 226, kNoiseValue = 220, kNoiseArrows = 221;
constexpr int kMatrixLabel = 227, kMatrixValue = 222, kMatrixArrows = 223;
constexpr int kFpsLabel = 228, kFpsValue = 224, kFpsArrows = 225;
constexpr int kLeaveGroup = 210, kLeaveImmediate = 1088, kLeaveWait = 1087, kLeaveSound = 1091;
constexpr int kLeaveLabel = 201, kLeaveValue = 1089, kLeaveArrows = 1090;
constexpr int kEnterGroup = 211, kEnterImmediate = 1085, kEnterWait = 1086, kEnterSound = 1092;
constexpr int kEnterLabel = 203, kEnterValue = 1037, kEnterArrows = 1044;
constexpr int kOk = 1, kTest = 1077, kCancel = 2;
}  // namespace tovrek::ui::setup_ids

namespace tovrek::ui {

// Created, run and destroyed on the thread that runs the camera list dialog (the GUI thread).
// The camera belongs to the list dialog and outlives this dialog.
class CameraSetupDialog : public QDialog {
public:
    CameraSetupDialog(server::Camera &camera, QWidget *parent = nullptr);
    ~CameraSetupDialog() override;
    CameraSetupDialog(const CameraSetupDialog &) = delete;
    CameraSetupDialog &operator=(const CameraSetupDialog &) = delete;

    // The control with that id (ids are unique in this dialog except the frame's none).
    QWidget *Control(int id) const;
    PreviewWindow *Preview() const { return previewWindow.get(); }

    // Arrow codes of OnArrow.
    enum class Arrow { kUp, kDown, kOther };
    void OnArrow(int scrollBarId, Arrow code);

    void done(int result) override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Creates the controls at their places in dialog units (setup_dialog.cpp).
    class ControlBuilder;
    void BuildControls();
    // The steps of BuildControls, one part of the dialog each.
    void BuildCameraControls(ControlBuilder &build);
    void BuildPictureControls(ControlBuilder &build);
    void BuildTimeControls(ControlBuilder &build);
    void BuildEndButtons(ControlBuilder &build);
    void OnInitDialog();
    void OpenPreview();
    void ClosePreview();
    void ApplyChanges();
    // Step 3 of ApplyChanges for a camera of another computer: the record is pushed from the
    // event loop once no arrow is held down. False: ApplyChanges leaves the controls to the
    // push, which refreshes them unless the slave server could not be created.
    bool PushToSlave();
    void SchedulePush(int delayMs);
    // afterRelease: wait while an arrow is held down (its auto-repeat still running).
    void PushPendingRecord(bool afterRelease);
    // One push now; false when the slave server could not be created.
    bool SendRecordToSlave();
    bool ArrowHeld() const;
    // The camera's device is a network camera: its stream's format is the camera's to choose.
    bool IsNetworkCamera() const;
    void ShowValues();
    void OnEnabled();
    void OnNameEdited();
    void OnOK();
    void OnCancel();
    void OnHelp();
    void OnInputSelected(QComboBox *combo);
    void ShowMessage(const char *text);

    server::Camera &camera;
    // The device's pages and legacy dialogs open as our frames while the dialog is up.
    DialogPresenterInstallation presenter;
    uint32_t enabled = 0;
    uint32_t leaveTime = 0;
    uint32_t leaveImmediate = 0;
    uint32_t leaveSound = 0;
    uint32_t enterTime = 0;
    uint32_t enterImmediate = 0;
    uint32_t enterSound = 0;
    std::string cameraName;
    uint32_t jpegQuality = 0;
    uint32_t detectFps = 0;
    uint32_t matrixSize = 0;
    uint32_t noiseFactor = 0;
    uint32_t rotate180 = 0;
    std::unique_ptr<PreviewWindow> previewWindow;
    bool ending = false;
    // The record is to go to the other computer; a push is waiting in the event loop; a push
    // (and maybe its message box) is under way.
    bool pushPending = false;
    bool pushScheduled = false;
    bool pushing = false;
};

}  // namespace tovrek::ui
