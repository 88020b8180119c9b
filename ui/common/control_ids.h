// Controls carry their numeric ids as object names, so that the dialogs' logic and the tests
// address them by id as the system does.
#pragma once

#include <QString>
#include <QWidget>

namespace tovrek::ui {

inline void SetControlId(QObject &control, int id) {
    control.setObjectName(QString::number(id));
}

// The control of a window with this id, of the given kind; null when there is none.
template <typename T = QWidget>
T *Control(const QWidget &window, int id) {
    return window.findChild<T *>(QString::number(id));
}

}  // namespace tovrek::ui
