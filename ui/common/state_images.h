// The two 16x16 state images of the camera list: a camera, and the same camera crossed out.
#pragma once

#include <QPixmap>

namespace tovrek::ui {

constexpr int kStateImageSize = 16;
// The state image indexes the list gives its rows.
constexpr int kStateDisabled = 1;
constexpr int kStateEnabled = 2;

// The image of a state index (kStateDisabled or kStateEnabled); a null pixmap for any other.
QPixmap StateImage(int stateIndex);

}  // namespace tovrek::ui
