// The camera list dialog "Cameras setup": the configured cameras, Find, Setup and Delete.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/camera.h"
#include "system/settings_store.h"
#include "ui/common/wait_cursor.h"
#include "ui/common/window_bridge.h"

class QPushButton;

class QTreeWidget;

namespace tovrek::ui {}  // namespace tovrek::ui

namespace tovrek::ui {

constexpr int kIdCameraList = 231;
constexpr int kIdFind = 203;
constexpr int kIdOtherComputer = 207;
constexpr int kIdSetup = 204;
constexpr int kIdDelete = 205;

// The codes of the WM_COPYDATA notice the camera server sends the window.
constexpr ULONG_PTR kCamerasActiveNotice = 22;
constexpr ULONG_PTR kCamerasInactiveNotice = 23;

// Runs on the thread that created it, the GUI thread; the windowing layer delivers the
// notices of other processes on that thread too. The dialog's cameras are its own objects,
// never those of a running camera server.
class CameraListDialog : public QDialog {
public:
    explicit CameraListDialog(QWidget *parent = nullptr);
    ~CameraListDialog() override;

    // The buttons and the list's clicks.
    void OnFind();
    void OnSetup();
    void OnDelete();
    // Cameras of another computer, through the remote camera dialog; the list then shows what
    // the store holds, whatever the dialog ended with.
    void OnOtherComputer();
    void OnHelp();
    void Refresh();

    const std::vector<std::unique_ptr<server::Camera>> &Cameras() const { return cameras; }
    int32_t Selection() const { return selection; }
    int32_t Editable() const { return editable; }
    // The camera the last operation worked on; null before any.
    server::Camera *CurrentCamera() const { return currentCamera; }
    // Whether other processes find the window by its title.
    bool Registered() const { return bridge && bridge->Registered(); }

    // OnOK and OnCancel.
    void accept() override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void BuildControls();
    void LoadCamerasFromStore();
    void DestroyCameras();
    void RemoveDuplicates();
    int32_t EditableOnOpening();
    // The smallest camera number that neither a listed nor a stored camera uses.
    int32_t UnusedCameraNumber();
    // Adds and stores the devices of an enumerator that answered.
    void AddDevices(IEnumMoniker *devices);
    LRESULT OnCopyData(ULONG_PTR dwData);
    bool ValidSelection() const;

    QTreeWidget *list = nullptr;
    QPushButton *findButton = nullptr;
    QPushButton *otherComputerButton = nullptr;
    QPushButton *setupButton = nullptr;
    QPushButton *deleteButton = nullptr;
    QPushButton *okButton = nullptr;

    int32_t selection = -1;
    // The row the list last took as its own (a click or the keyboard on a row).
    int32_t selectionMark = -1;
    // Set while Refresh brings the rows and their selection to the cameras.
    bool refreshing = false;
    server::Camera *currentCamera = nullptr;
    std::vector<std::unique_ptr<server::Camera>> cameras;
    int32_t editable = 1;
    system::SettingsStore store;
    HeldWaitCursor lockedCursor;
    std::unique_ptr<WindowBridge> bridge;
};

// Creates the application when needed and runs the dialog modally: IDOK or IDCANCEL, or -1
// when there is no display to show it on.
int RunCameraListDialog();

}  // namespace tovrek::ui
