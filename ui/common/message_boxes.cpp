// Message boxes on Qt.
#include "ui/common/message_boxes.h"

#include <QMessageBox>

namespace tovrek::ui {

namespace {

// Notices and questions share one modal routine, which fixes caption and object name and blocks
// until the user answers.
int Run(QWidget *owner, const std::string &text, QMessageBox::Icon icon,
        QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromLatin1(kMessageCaption), QString::fromLatin1(text.c_str()),
                    buttons, owner);
    box.setObjectName(QString::fromLatin1(kMessageBoxName));
    return box.exec();
}

}  // namespace

void ShowMessage(QWidget *owner, const std::string &text) {
    Run(owner, text, QMessageBox::Warning, QMessageBox::Ok);
}

bool AskYesNo(QWidget *owner, const std::string &text) {
    // Escape on a box with a No button answers No, so dismissing the question never counts as
    // consent.
    return Run(owner, text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace tovrek::ui
