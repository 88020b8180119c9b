// The wait cursor on Qt's override cursor stack.
#include "ui/common/wait_cursor.h"

#include <QApplication>
#include <QCursor>

namespace tovrek::ui {

// Pushes and pops Qt's stack of override cursors. Each push needs exactly one pop: WaitCursor
// pairs them by lifetime, HeldWaitCursor by its flag, and WaitCursorShown looks at the top of the
// stack.
WaitCursor::WaitCursor() {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

WaitCursor::~WaitCursor() {
    QApplication::restoreOverrideCursor();
}

void HeldWaitCursor::Show(bool show) {
    if (show == shown) {
        return;
    }
    shown = show;
    if (show) {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        QApplication::restoreOverrideCursor();
    }
}

bool WaitCursorShown() {
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor != nullptr && cursor->shape() == Qt::WaitCursor;
}

}  // namespace tovrek::ui
