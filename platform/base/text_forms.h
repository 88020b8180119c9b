// Checks and forms of text that crosses to other programs: UTF-8 sequences and JSON string
// literals. Camera names and messages are 8-bit text of whatever the user typed; what is not
// UTF-8 is taken as Latin-1, so that no byte is lost and no peer gets invalid UTF-8.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tovrek::platform {

// The length of the UTF-8 sequence at text[i] (1 for ASCII), or 0 where none starts there.
inline size_t Utf8SequenceLength(const std::string &text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) {
            return 0;
        }
    }
    return length;
}

inline bool IsUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// A JSON string literal; UTF-8 sequences are kept, any other byte is the Latin-1 character.
inline std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = Utf8SequenceLength(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
        } else if (c < 0x20 || c == 0x7f || length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            length = 1;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace tovrek::platform
