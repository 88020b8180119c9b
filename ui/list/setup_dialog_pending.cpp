// A small camera setup dialog that stands in until the full one joins this library: it shows
// the camera's name and device and stores the record on OK.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/identity/identity.h"
#include "server/camera.h"
#include "ui/common/control_ids.h"
#include "ui/common/message_boxes.h"
#include "ui/setup/camera_setup_dialog.h"

namespace ui {

// Runs a modal dialog on the stack and turns its outcome into IDOK or IDCANCEL. The OK handler
// closes the window once SaveSettings succeeds; after a failed save the user is told and the
// dialog stays open, so IDOK means the record was stored.
int RunCameraSetupDialog(Camera &camera, QWidget *owner) {
    QDialog dialog(owner);
    dialog.setWindowTitle(QStringLiteral("Camera setup"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *device =
        new QLabel(QString::fromLatin1(camera.Settings().GetDeviceFriendlyName().c_str()));
    SetControlId(*device, 204);
    layout->addWidget(device);
    layout->addWidget(new QLabel(QString::fromLatin1(camera.Settings().GetCameraName().c_str())));
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *ok = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
    QPushButton *cancel =
        buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    SetControlId(*ok, IDOK);
    SetControlId(*cancel, IDCANCEL);
    layout->addWidget(buttons);
    // The handler holds dialog and camera by reference, which works because exec() returns before
    // either goes out of scope.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        if (!camera.SaveSettings()) {
            ShowMessage(&dialog, "The camera's settings could not be stored");
            return;
        }
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Cancel, Escape and the window's close button all end as Rejected, hence IDCANCEL, and save
    // nothing.
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

}  // namespace ui
