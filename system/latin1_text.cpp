// Conversions between the records' ISO 8859-1 text and UTF-8.
#include "system/latin1_text.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace tovrek::system {

namespace {

// The UTF-8 form of one code point, for naming it in a refusal.
void AppendUtf8(std::string *out, uint32_t code) {
    // Latin1ToUtf8 uses this too, but its codes end at 0xFF and need only the first two branches.
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        // The upper bits go in the lead byte and the low six in the next: 0xE9 becomes 0xC3 0xA9.
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string InvalidAt(std::string_view text, size_t at) {
    char detail[96];
    // The position is reported counting from 1.
    std::snprintf(detail, sizeof detail, "is not valid UTF-8 (byte 0x%02X at position %zu)",
                  static_cast<unsigned char>(text[at]), at + 1);
    return detail;
}

}  // namespace

// The caller must keep at below text.size(), as the lead byte is read unchecked. *code is written
// only on success.
size_t DecodeUtf8At(std::string_view text, size_t at, uint32_t *code) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
    // numbers.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
        *code = lead;
        // 0xC0 and 0xC1 are left out of the two-byte range because they could only begin overlong
        // forms of ASCII, and leads above 0xF4 would pass U+10FFFF.
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads length - 1 further bytes without a bounds check.
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // E0 80 80, for example, decodes to 0, which belongs in one byte. Two-byte forms need no test
    // here because the lead range already excludes theirs.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    *code = value;
    return length;
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    // No Latin-1 character takes more than two bytes in UTF-8.
    out.reserve(latin1.size() * 2);
    for (char c : latin1) {
        AppendUtf8(&out, static_cast<unsigned char>(c));
    }
    return out;
}

bool Utf8ToLatin1(std::string_view utf8, std::string *latin1, std::string *problem) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        uint32_t code = 0;
        const size_t length = DecodeUtf8At(utf8, at, &code);
        // Stopping here also keeps the loop finite, since a length of 0 would never advance it.
        if (length == 0) {
            *problem = InvalidAt(utf8, at);
            return false;
        }
        // The euro sign, E2 82 AC, decodes to U+20AC and is refused here.
        if (code > 0xFF) {
            char number[16];
            std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
            *problem = "holds \"" + std::string(utf8.substr(at, length)) + "\" (" + number +
                       "), which ISO 8859-1 (Latin-1) cannot store";
            return false;
        }
        out.push_back(static_cast<char>(code));
        at += length;
    }
    *latin1 = std::move(out);
    return true;
}

}  // namespace tovrek::system
