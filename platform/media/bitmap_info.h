// The header that describes an uncompressed device-independent bitmap, shared by video formats
// and by whoever hands frames on with their format.
#pragma once

#include "platform/base/win_types.h"

namespace tovrek::platform::win32 {

struct BITMAPINFOHEADER {
    DWORD biSize;  // sizeof(BITMAPINFOHEADER)
    LONG biWidth;
    LONG biHeight;  // positive: rows bottom-up; negative: top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;  // BI_RGB, or a four-character code
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");

constexpr DWORD BI_RGB = 0;

}  // namespace tovrek::platform::win32
