// Dialog units to pixels through the font's metrics, as dialog templates are laid out.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QSize>

// A horizontal dialog unit is a quarter of the font's average character width, a vertical one
// an eighth of its height.
inline QSize DialogUnitsToPixels(const QFont &font, int width, int height) {
    const QFontMetrics metrics(font);
    const int baseX = (metrics.horizontalAdvance(
                           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           26 +
                       1) /
                      2;
    const int baseY = metrics.height();
    return QSize((width * baseX + 2) / 4, (height * baseY + 4) / 8);
}

inline QRect DialogRect(const QFont &font, int x, int y, int width, int height) {
    const QSize origin = DialogUnitsToPixels(font, x, y);
    const QSize size = DialogUnitsToPixels(font, width, height);
    return QRect(origin.width(), origin.height(), size.width(), size.height());
}
