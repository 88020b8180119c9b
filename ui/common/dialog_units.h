// Dialog units: the sizes of the dialogs are given in units of the dialog font (a quarter of
// its average character width across, an eighth of its height down), so a dialog keeps its
// proportions whatever font and screen resolution the desktop has.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace tovrek::ui {

// The font every dialog of this system uses: the desktop's sans-serif face at 8 points.
QFont DialogFont();

class DialogUnits {
public:
    explicit DialogUnits(const QFont &font);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const;

    int BaseX() const { return baseX; }
    int BaseY() const { return baseY; }

private:
    int baseX;
    int baseY;
};

}  // namespace tovrek::ui
