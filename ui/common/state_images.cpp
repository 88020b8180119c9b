// The state images, drawn rather than loaded so that they need no file beside the library.
#include "ui/common/state_images.h"

#include <QPainter>

namespace tovrek::ui {

namespace {

// A small video camera seen from the side: body, lens and the recording lamp.
void DrawCamera(QPainter &painter) {
    painter.setPen(QColor(32, 32, 32));
    painter.setBrush(QColor(96, 104, 120));
    painter.drawRect(1, 5, 10, 7);
    painter.setBrush(QColor(64, 72, 88));
    const QPoint lens[] = {QPoint(11, 7), QPoint(15, 5), QPoint(15, 12), QPoint(11, 10)};
    painter.drawPolygon(lens, 4);
    painter.setBrush(QColor(180, 200, 230));
    painter.drawEllipse(3, 6, 4, 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 180, 60));
    painter.drawRect(8, 6, 2, 1);
}

}  // namespace

QPixmap StateImage(int stateIndex) {
    if (stateIndex != kStateDisabled && stateIndex != kStateEnabled) {
        return QPixmap();
    }
    QPixmap image(kStateImageSize, kStateImageSize);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    DrawCamera(painter);
    if (stateIndex == kStateDisabled) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(220, 0, 0), 2.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(2, 2, 14, 14);
        painter.drawLine(14, 2, 2, 14);
    }
    return image;
}

}  // namespace tovrek::ui
