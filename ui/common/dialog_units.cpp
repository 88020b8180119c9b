// Dialog units from the font's metrics.
#include "ui/common/dialog_units.h"

#include <QFontMetrics>

namespace tovrek::ui {

QFont DialogFont() {
    QFont font("Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

DialogUnits::DialogUnits(const QFont &font) {
    const QFontMetrics metrics(font);
    // The average width of the 52 Latin letters, rounded to the nearest pixel.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX = (letters / 26 + 1) / 2;
    baseY = metrics.height();
    if (baseX < 1) {
        baseX = 1;
    }
    if (baseY < 1) {
        baseY = 1;
    }
}

// Rounded to the nearest pixel, as a multiplication followed by a division would give.
int DialogUnits::X(int units) const {
    return (units * baseX + 2) / 4;
}

int DialogUnits::Y(int units) const {
    return (units * baseY + 4) / 8;
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

QSize DialogUnits::Size(int width, int height) const {
    return QSize(X(width), Y(height));
}

}  // namespace tovrek::ui
