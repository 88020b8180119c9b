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

// One conversion of the format: "%-#0<width>.<precision><size><type>".
struct FormatSpec {
    bool leftAlign = false;
    bool alternate = false;
    char pad = ' ';
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    ArgSize size = ArgSize::Default;
    char type = '\0';
};

// Reads the flags, width, precision, size and type of a conversion, *p just past its '%', and
// moves *p past it; false when the format ends before the type.
bool ParseSpec(const char **p, FormatSpec *spec) {
    for (;; ++*p) {
        if (**p == '-') {
            spec->leftAlign = true;
        } else if (**p == '#') {
            spec->alternate = true;
        } else if (**p == '0') {
            spec->pad = '0';
        } else {
            break;
        }
    }
    while (**p >= '0' && **p <= '9') {
        spec->width = spec->width * 10 + static_cast<size_t>(*(*p)++ - '0');
        if (spec->width > kMaxFormattedChars) {
            spec->width = kMaxFormattedChars;
        }
    }
    if (**p == '.') {
        spec->hasPrecision = true;
        ++*p;
        while (**p >= '0' && **p <= '9') {
            spec->precision = spec->precision * 10 + static_cast<size_t>(*(*p)++ - '0');
            if (spec->precision > kMaxFormattedChars) {
                spec->precision = kMaxFormattedChars;
            }
        }
    }
    if (**p == 'h') {
        spec->size = ArgSize::Short;
        ++*p;
    } else if (**p == 'l') {
        spec->size = ArgSize::Long;
        ++*p;
    } else if ((*p)[0] == 'I' && (*p)[1] == '6' && (*p)[2] == '4') {
        spec->size = ArgSize::Wide64;
        *p += 3;
    }
    spec->type = **p;
    if (spec->type == '\0') {
        return false;
    }
    ++*p;
    return true;
}

// %c and %C.
void FormatCharacter(const FormatSpec &spec, va_list *args, std::string *out) {
    std::string text;
    // 'c' is the caller's own character width, 'C' the other one; 'h' forces 8-bit
    // and 'l' 16-bit. Both arrive promoted to int.
    const int value = va_arg(*args, int);
    const bool wide =
        spec.size == ArgSize::Long || (spec.type == 'C' && spec.size != ArgSize::Short);
    text.push_back(wide ? NarrowUnit(static_cast<char16_t>(value)) : static_cast<char>(value));
    if (text[0] == '\0') {
        text.clear();
    }
    AppendPadded(out, text, spec.leftAlign, ' ', spec.width);
}

// %s and %S.
void FormatString(const FormatSpec &spec, va_list *args, std::string *out) {
    std::string text;
    const bool wide =
        spec.size == ArgSize::Long || (spec.type == 'S' && spec.size != ArgSize::Short);
    const size_t limit = spec.hasPrecision ? spec.precision : kMaxFormattedChars;
    if (wide) {
        const char16_t *value = va_arg(*args, const char16_t *);
        if (value == nullptr) {
            text = "(null)";
        } else {
            for (size_t i = 0; value[i] != 0 && text.size() < limit; ++i) {
                text.push_back(NarrowUnit(value[i]));
            }
        }
    } else {
        const char *value = va_arg(*args, const char *);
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
    AppendPadded(out, text, spec.leftAlign, ' ', spec.width);
}

// %d, %i, %u, %x, %X and %p.
void FormatInteger(const FormatSpec &spec, va_list *args, std::string *out) {
    const bool isSigned = spec.type == 'd' || spec.type == 'i';
    int64_t signedValue = 0;
    uint64_t magnitude = 0;
    if (spec.type == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
    } else if (spec.size == ArgSize::Wide64) {
        signedValue = va_arg(*args, int64_t);
        magnitude = static_cast<uint64_t>(signedValue);
    } else {
        const int raw = va_arg(*args, int);
        signedValue = spec.size == ArgSize::Short ? static_cast<int16_t>(raw) : raw;
        magnitude = spec.size == ArgSize::Short ? static_cast<uint16_t>(raw)
                                                : static_cast<uint64_t>(static_cast<uint32_t>(raw));
    }
    bool negative = false;
    if (isSigned && signedValue < 0) {
        negative = true;
        magnitude = static_cast<uint64_t>(0) - static_cast<uint64_t>(signedValue);
    }
    char digits[32];
    const char *conversion = spec.type == 'x'                 ? "%llx"
                             : (spec.type == 'u' || isSigned) ? "%llu"
                                                              : "%llX";
    std::snprintf(digits, sizeof digits, conversion, static_cast<unsigned long long>(magnitude));
    std::string number = digits;
    if (spec.type == 'p') {
        // A pointer is printed at its full width in upper-case hex.
        number.insert(0, sizeof(void *) * 2 - std::min(number.size(), sizeof(void *) * 2), '0');
    }
    if (spec.hasPrecision && number.size() < spec.precision) {
        number.insert(0, spec.precision - number.size(), '0');
    }
    std::string_view prefix;
    if (negative) {
        prefix = "-";
    } else if (spec.alternate && (spec.type == 'x' || spec.type == 'X') && magnitude != 0) {
        prefix = spec.type == 'x' ? "0x" : "0X";
    }
    if (spec.pad == '0' && !spec.leftAlign && !spec.hasPrecision &&
        prefix.size() + number.size() < spec.width) {
        number.insert(0, spec.width - prefix.size() - number.size(), '0');
    }
    std::string field(prefix);
    field += number;
    AppendPadded(out, field, spec.leftAlign, ' ', spec.width);
}

}  // namespace

std::string FormatWindowsMessage(const char *format, va_list args) {
    std::string out;
    if (format == nullptr) {
        return out;
    }
    va_list rest;
    va_copy(rest, args);
    const char *p = format;
    while (*p != '\0' && out.size() < kMaxFormattedChars) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        FormatSpec spec;
        if (!ParseSpec(&p, &spec)) {
            break;
        }
        switch (spec.type) {
            case 'c':
            case 'C':
                FormatCharacter(spec, &rest, &out);
                break;
            case 's':
            case 'S':
                FormatString(spec, &rest, &out);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'p':
                FormatInteger(spec, &rest, &out);
                break;
            default:
                // "%%" and any unknown type: the character itself.
                out.push_back(spec.type);
                break;
        }
    }
    va_end(rest);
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
