// The remote camera dialog: the computer's name, Connect and Find through the camera slave
// server.
#include "ui/remote/camera_slave_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/identity/identity.h"
#include "ui/common/camera_slave_session.h"
#include "ui/common/control_ids.h"
#include "ui/common/dialog_units.h"
#include "ui/common/help.h"
#include "ui/common/message_boxes.h"
#include "ui/common/wait_cursor.h"

namespace tovrek::ui {

namespace {

// Asks the camera slave server about a computer the user names. Each edit of the name passes
// through OnNameChanged into remoteComputer, which decides whether Find and Connect can be pressed
// and is the text both send. Connect reports whether the computer answers and leaves the dialog
// open, while Find also requests its cameras and ends the dialog with IDOK once some are found.
// Each press uses a CameraSlaveSession of its own.
constexpr char kCaption[] = "Camera slave";
// The name's buffer holds 260 bytes with its terminator.
constexpr int kNameChars = 259;

}  // namespace

CameraSlaveDialog::CameraSlaveDialog(QWidget *parent)
    // A caption without a system menu: the dialog ends through its buttons or Esc only.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QString::fromLatin1(kCaption));
    setFont(DialogFont());
    BuildControls();
    // No edit has been signalled yet, so this call is what starts both buttons disabled.
    ApplyEnablingRule();
}

void CameraSlaveDialog::BuildControls() {
    const DialogUnits units(font());
    resize(units.Size(128, 55));
    setFixedSize(size());

    auto *label = new QLabel(QStringLiteral("Computer name or IP address"), this);
    label->setGeometry(units.Rect(7, 6, 114, 8));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    nameEdit = new QLineEdit(this);
    SetControlId(*nameEdit, kIdRemoteComputer);
    nameEdit->setGeometry(units.Rect(7, 16, 114, 12));
    nameEdit->setAlignment(Qt::AlignHCenter);
    nameEdit->setMaxLength(kNameChars);
    label->setBuddy(nameEdit);

    // The buttons differ only in x: 7, 46 and 85 at 36 wide leave gaps of 3 and a right margin of
    // 7 in the 128 units.
    auto makeButton = [this, &units](int id, const char *text, int x) {
        auto *button = new QPushButton(QString::fromLatin1(text), this);
        SetControlId(*button, id);
        button->setGeometry(units.Rect(x, 34, 36, 14));
        // Buttons in a QDialog are auto-default unless told otherwise, and a focused Connect or
        // Cancel would then take Enter from Find.
        button->setAutoDefault(false);
        return button;
    };
    findButton = makeButton(kIdSlaveFind, "Find", 7);
    findButton->setDefault(true);
    findButton->setAutoDefault(true);
    connectButton = makeButton(kIdSlaveConnect, "Connect", 46);
    QPushButton *cancelButton = makeButton(kIdSlaveCancel, "Cancel", 85);

    connect(nameEdit, &QLineEdit::textChanged, this, [this] { OnNameChanged(); });
    connect(findButton, &QPushButton::clicked, this, [this] { OnFind(); });
    connect(connectButton, &QPushButton::clicked, this, [this] { OnConnect(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
}

void CameraSlaveDialog::OnNameChanged() {
    // Handed to the server unchanged, in the system's 8-bit text; a name longer than the buffer
    // loses whole characters at its end, never part of one.
    QString text = nameEdit->text().left(kNameChars);
    // The cut counts UTF-16 units, so it can split a surrogate pair; the high half left at the end
    // is dropped.
    if (!text.isEmpty() && text.back().isHighSurrogate()) {
        text.chop(1);
    }
    QByteArray bytes = text.toLocal8Bit();
    // The limit is in bytes here: in a UTF-8 locale 200 letters of two bytes make 400, and the
    // loop stops at 129 letters, 258 bytes.
    while (bytes.size() > kNameChars) {
        text.chop(text.back().isLowSurrogate() ? 2 : 1);
        bytes = text.toLocal8Bit();
    }
    remoteComputer = bytes.toStdString();
    ApplyEnablingRule();
}

void CameraSlaveDialog::ApplyEnablingRule() {
    const bool named = !remoteComputer.empty();
    findButton->setEnabled(named);
    connectButton->setEnabled(named);
}

void CameraSlaveDialog::OnConnect() {
    WaitCursor wait;
    CameraSlaveSession session;
    platform::ICameraSlave *slave = session.Slave();
    if (slave == nullptr) {
        ShowMessage(this, session.FailureName());
        return;
    }
    LONG responding = 0;
    slave->IsResponding(remoteComputer.c_str(), &responding);
    // Ended before the message box, which stays up for as long as the user leaves it.
    session.End();
    ShowMessage(this, responding != 0 ? "Slave responding" : "Slave not responding");
}

void CameraSlaveDialog::OnFind() {
    WaitCursor wait;
    CameraSlaveSession session;
    platform::ICameraSlave *slave = session.Slave();
    if (slave == nullptr) {
        ShowMessage(this, session.FailureName());
        return;
    }
    LONG responding = 0;
    slave->IsResponding(remoteComputer.c_str(), &responding);
    // Stays 0 when the computer does not answer, so the dialog remains open for another name.
    LONG found = 0;
    if (responding != 0) {
        slave->FindCameras(remoteComputer.c_str(), static_cast<LONG>(firstFreeNumber), &found);
    }
    if (found == 0) {
        ShowMessage(this, "Slave not responding");
    }
    session.End();
    if (found != 0) {
        done(IDOK);
    }
}

// Esc and Cancel both arrive here; QDialog's own reject would make exec return 0 instead of
// IDCANCEL, which is 2.
void CameraSlaveDialog::reject() {
    done(IDCANCEL);
}

void CameraSlaveDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F1) {
        OpenHelp(this, "cameraslave");
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace tovrek::ui
