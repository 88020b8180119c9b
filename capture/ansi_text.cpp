// ISO 8859-1 conversions for the capture subsystem.
#include "capture/ansi_text.h"

namespace tovrek::capture {

std::u16string AnsiToWide(const std::string &text, size_t maxUnits) {
    std::u16string wide;
    for (size_t i = 0; i < text.size() && wide.size() < maxUnits; ++i) {
        // Going through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not
        // 0xFFE9.
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
    }
    return wide;
}

std::string WideToAnsi(const char16_t *text) {
    std::string narrow;
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i) {
        // Units above 0xFF have no ISO 8859-1 byte, so U+20AC becomes '?'; a surrogate pair yields
        // two.
        narrow.push_back(text[i] < 0x100 ? static_cast<char>(text[i]) : '?');
    }
    return narrow;
}

std::string LowByteNarrow(const char16_t *text) {
    std::string narrow;
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i) {
        // Unlike WideToAnsi, this drops the high byte: U+20AC becomes 0xAC.
        narrow.push_back(static_cast<char>(text[i] & 0xFF));
    }
    return narrow;
}

std::string AsciiLower(std::string text) {
    for (char &c : text) {
        // Only ASCII letters change, whatever the locale; accented bytes stay as they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace tovrek::capture
