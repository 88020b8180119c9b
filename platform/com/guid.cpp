// Text form of GUIDs.
#include <cctype>
#include <cstdio>

#include "platform/com/com_base.h"

namespace tovrek::platform::win32 {

std::string GuidToString(REFGUID g) {
    // The text takes 38 characters and a terminating null, so 39 of the 40 bytes are used.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Accepts just the braced, dashed form, with hex digits in either case. The length check lets text
// and kShape share one index, and *guid stays untouched on failure.
bool GuidFromString(const std::string &text, GUID *guid) {
    static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (guid == nullptr || text.size() != sizeof kShape - 1) {
        return false;
    }
    uint8_t bytes[16];
    int nibbles = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (kShape[i] != 'X') {
            if (c != kShape[i]) {
                return false;
            }
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                           : std::toupper(c) - 'A' + 10;
        // The first digit of a pair assigns the byte, which is uninitialised until then, and the
        // second fills the low half: "4F" gives 0x40, then 0x4F.
        if (nibbles % 2 == 0) {
            bytes[nibbles / 2] = static_cast<uint8_t>(v << 4);
        } else {
            bytes[nibbles / 2] |= static_cast<uint8_t>(v);
        }
        ++nibbles;
    }
    // Built by shifts, so the host's byte order does not matter: "00020400" becomes 0x00020400.
    // Data4 is copied in text order.
    guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                  (uint32_t{bytes[2]} << 8) | bytes[3];
    guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        guid->Data4[i] = bytes[8 + i];
    }
    return true;
}

}  // namespace tovrek::platform::win32
