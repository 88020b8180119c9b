// wvsprintf-style formatting on top of the C library's integer conversions.
#include "capture/windows_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace capture {
namespace {

enum class ArgSize { Default, Short, Long, Wide64 };

void AppendPadded(std::string *out, const std::string &text, bool leftAlign, char pad,
                  size_t width) {
    if (text.size() >= width) {
        out->append(text);
    } else if (leftAlign) {
        out->append(text);
        out->append(width - text.size(), ' ');
    } else {
        out->append(width - text.size(), pad);
        out->append(text);
    }
}

// A UTF-16 unit in 8-bit text: characters outside the 8-bit range become '?'.
char NarrowUnit(char16_t unit) {
    return unit < 0x100 ? static_cast<char>(unit) : '?';
}

}  // namespace

std::string FormatWindowsMessage(const char *format, va_list args) {
    std::string out;
    if (format == nullptr) {
        return out;
    }
    const char *p = format;
    while (*p != '\0' && out.size() < kMaxFormattedChars) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        bool leftAlign = false;
        bool alternate = false;
        char pad = ' ';
        for (;; ++p) {
            if (*p == '-') {
                leftAlign = true;
            } else if (*p == '#') {
                alternate = true;
            } else if (*p == '0') {
                pad = '0';
            } else {
                break;
            }
        }
        size_t width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + static_cast<size_t>(*p++ - '0');
            if (width > kMaxFormattedChars) {
                width = kMaxFormattedChars;
            }
        }
        bool hasPrecision = false;
        size_t precision = 0;
        if (*p == '.') {
            hasPrecision = true;
            ++p;
            while (*p >= '0' && *p <= '9') {
                precision = precision * 10 + static_cast<size_t>(*p++ - '0');
                if (precision > kMaxFormattedChars) {
                    precision = kMaxFormattedChars;
                }
            }
        }
        ArgSize size = ArgSize::Default;
        if (*p == 'h') {
            size = ArgSize::Short;
            ++p;
        } else if (*p == 'l') {
            size = ArgSize::Long;
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = ArgSize::Wide64;
            p += 3;
        }
        const char type = *p;
        if (type == '\0') {
            break;
        }
        ++p;
        std::string text;
        switch (type) {
            case 'c':
            case 'C': {
                // 'c' is the caller's own character width, 'C' the other one; 'h' forces 8-bit
                // and 'l' 16-bit. Both arrive promoted to int.
                const int value = va_arg(args, int);
                const bool wide = size == ArgSize::Long || (type == 'C' && size != ArgSize::Short);
                text.push_back(wide ? NarrowUnit(static_cast<char16_t>(value))
                                    : static_cast<char>(value));
                if (text[0] == '\0') {
                    text.clear();
                }
                AppendPadded(&out, text, leftAlign, ' ', width);
                break;
            }
            case 's':
            case 'S': {
                const bool wide = size == ArgSize::Long || (type == 'S' && size != ArgSize::Short);
                const size_t limit = hasPrecision ? precision : kMaxFormattedChars;
                if (wide) {
                    const char16_t *value = va_arg(args, const char16_t *);
                    if (value == nullptr) {
                        text = "(null)";
                    } else {
                        for (size_t i = 0; value[i] != 0 && text.size() < limit; ++i) {
                            text.push_back(NarrowUnit(value[i]));
                        }
                    }
                } else {
                    const char *value = va_arg(args, const char *);
                    if (value == nullptr) {
                        text = "(null)";
                    } else {
                        for (size_t i = 0; value[i] != '\0' && text.size() < limit; ++i) {
                            text.push_back(value[i]);
                        }
                    }
                }
                if (text.size() > limit) {
                    text.resize(limit);
                }
                AppendPadded(&out, text, leftAlign, ' ', width);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'p': {
                const bool isSigned = type == 'd' || type == 'i';
                int64_t signedValue = 0;
                uint64_t magnitude = 0;
                if (type == 'p') {
                    magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void *));
                } else if (size == ArgSize::Wide64) {
                    signedValue = va_arg(args, int64_t);
                    magnitude = static_cast<uint64_t>(signedValue);
                } else {
                    const int raw = va_arg(args, int);
                    signedValue = size == ArgSize::Short ? static_cast<int16_t>(raw) : raw;
                    magnitude = size == ArgSize::Short
                                    ? static_cast<uint16_t>(raw)
                                    : static_cast<uint64_t>(static_cast<uint32_t>(raw));
                }
                bool negative = false;
                if (isSigned && signedValue < 0) {
                    negative = true;
                    magnitude = static_cast<uint64_t>(0) - static_cast<uint64_t>(signedValue);
                }
                char digits[32];
                const char *conversion = type == 'x'                 ? "%llx"
                                         : (type == 'u' || isSigned) ? "%llu"
                                                                     : "%llX";
                std::snprintf(digits, sizeof digits, conversion,
                              static_cast<unsigned long long>(magnitude));
                std::string number = digits;
                if (type == 'p') {
                    // A pointer is printed at its full width in upper-case hex.
                    number.insert(
                        0, sizeof(void *) * 2 - std::min(number.size(), sizeof(void *) * 2), '0');
                }
                if (hasPrecision && number.size() < precision) {
                    number.insert(0, precision - number.size(), '0');
                }
                std::string_view prefix;
                if (negative) {
                    prefix = "-";
                } else if (alternate && (type == 'x' || type == 'X') && magnitude != 0) {
                    prefix = type == 'x' ? "0x" : "0X";
                }
                if (pad == '0' && !leftAlign && !hasPrecision &&
                    prefix.size() + number.size() < width) {
                    number.insert(0, width - prefix.size() - number.size(), '0');
                }
                std::string field(prefix);
                field += number;
                AppendPadded(&out, field, leftAlign, ' ', width);
                break;
            }
            default:
                // "%%" and any unknown type: the character itself.
                out.push_back(type);
                break;
        }
    }
    if (out.size() > kMaxFormattedChars) {
        out.resize(kMaxFormattedChars);
    }
    return out;
}

std::string FormatWindowsMessageF(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatWindowsMessage(format, args);
    va_end(args);
    return text;
}

}  // namespace capture
