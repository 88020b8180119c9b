// CameraSlaveDialog: the modal "Camera slave" dialog that reaches the cameras of another
// computer through the camera slave server.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QLineEdit;

class QPushButton;

class QKeyEvent;

namespace tovrek::ui {}  // namespace tovrek::ui

namespace tovrek::ui {

constexpr int kIdRemoteComputer = 235;
constexpr int kIdSlaveFind = 1;  // the dialog's OK
constexpr int kIdSlaveConnect = 236;
constexpr int kIdSlaveCancel = 2;

// Runs on the camera list's thread, the GUI thread. Stores nothing itself: only the server may
// add cameras to the settings store, which the list reads again afterwards.
class CameraSlaveDialog : public QDialog {
public:
    explicit CameraSlaveDialog(QWidget *parent = nullptr);

    // The first camera number the list does not use; handed to FindCameras.
    void SetFirstFreeNumber(int32_t number) { firstFreeNumber = number; }
    const std::string &RemoteComputer() const { return remoteComputer; }

    void OnConnect();
    void OnFind();

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void BuildControls();
    void OnNameChanged();
    void ApplyEnablingRule();

    QLineEdit *nameEdit = nullptr;
    QPushButton *findButton = nullptr;
    QPushButton *connectButton = nullptr;
    std::string remoteComputer;
    int32_t firstFreeNumber = 0;
};

}  // namespace tovrek::ui
