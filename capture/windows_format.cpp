// wvsprintf-style formatting on top of the C library's integer conversions.
#include "capture/windows_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tovrek::capture {
namespace {

// Formats text from a Windows-style format string and a variable argument list, with limits on
// field sizes and on the result. FormatWindowsMessage copies plain characters and hands each '%'
// to ParseDirective, which fills a FormatDirective; the type then selects the character, string or
// integer formatter. The formatters share one va_list through a pointer, so each must take exactly
// the argument its directive describes, or every later one is misread. Each builds its field and
// appends it through AppendPadded.
enum class ArgSize { Default, Short, Long, Wide64 };

void AppendPadded(std::string *out, const std::string &text, bool leftAlign, char pad,
                  size_t width) {
    // The width is a minimum: longer text is appended whole and never cut.
    if (text.size() >= width) {
        out->append(text);
    } else if (leftAlign) {
        out->append(text);
        // Padding on the right is done with spaces whatever pad says, since zeros after a number
        // would change its value.
        out->append(width - text.size(), ' ');
    } else {
        out->append(width - text.size(), pad);
        out->append(text);
    }
}

// A UTF-16 unit in 8-bit text: characters outside the 8-bit range become '?'.
char NarrowUnit(char16_t unit) {
    // 0xE9 keeps its value as one byte, while 0x20AC becomes '?'. A surrogate pair gives two
    // question marks, one for each unit.
    return unit < 0x100 ? static_cast<char>(unit) : '?';
}

// One conversion of the format: "%-#0<width>.<precision><size><type>".
struct FormatDirective {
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
bool ParseDirective(const char **p, FormatDirective *directive) {
    // Flags may come in any order and may repeat. A '0' counts as a flag only before the first
    // width digit: "%08x" sets zero padding and width 8, while in "%10d" the '1' ends this loop
    // and the width is 10.
    for (;; ++*p) {
        if (**p == '-') {
            directive->leftAlign = true;
        } else if (**p == '#') {
            directive->alternate = true;
        } else if (**p == '0') {
            directive->pad = '0';
        } else {
            break;
        }
    }
    while (**p >= '0' && **p <= '9') {
        directive->width = directive->width * 10 + static_cast<size_t>(*(*p)++ - '0');
        // Clamped after every digit, so a long run of digits can neither overflow the number nor
        // ask for a huge field.
        if (directive->width > kMaxFormattedChars) {
            directive->width = kMaxFormattedChars;
        }
    }
    if (**p == '.') {
        // Set even when no digits follow, so "%.s" has precision 0 and prints no characters.
        directive->hasPrecision = true;
        ++*p;
        while (**p >= '0' && **p <= '9') {
            directive->precision = directive->precision * 10 + static_cast<size_t>(*(*p)++ - '0');
            if (directive->precision > kMaxFormattedChars) {
                directive->precision = kMaxFormattedChars;
            }
        }
    }
    if (**p == 'h') {
        directive->size = ArgSize::Short;
        ++*p;
    } else if (**p == 'l') {
        directive->size = ArgSize::Long;
        // The && stops at the first mismatch, so a format ending after 'I' or "I6" is not read
        // past its terminator. A lone 'I' is left to be taken as the type.
        ++*p;
    } else if ((*p)[0] == 'I' && (*p)[1] == '6' && (*p)[2] == '4') {
        directive->size = ArgSize::Wide64;
        *p += 3;
    }
    directive->type = **p;
    // *p stays on the terminator here and must not be moved beyond it.
    if (directive->type == '\0') {
        return false;
    }
    ++*p;
    return true;
}

// %c and %C.
void FormatCharacter(const FormatDirective &directive, va_list *args, std::string *out) {
    std::string text;
    // 'c' is the caller's own character width, 'C' the other one; 'h' forces 8-bit
    // and 'l' 16-bit. Both arrive promoted to int.
    const int value = va_arg(*args, int);
    // So %c and %hC are 8-bit, while %C and %lc are 16-bit.
    const bool wide = directive.size == ArgSize::Long ||
                      (directive.type == 'C' && directive.size != ArgSize::Short);
    text.push_back(wide ? NarrowUnit(static_cast<char16_t>(value)) : static_cast<char>(value));
    // A zero character adds nothing to the text but still takes its padding, so "%3c" with 0 gives
    // three spaces.
    if (text[0] == '\0') {
        text.clear();
    }
    AppendPadded(out, text, directive.leftAlign, ' ', directive.width);
}

// %s and %S.
void FormatString(const FormatDirective &directive, va_list *args, std::string *out) {
    std::string text;
    const bool wide = directive.size == ArgSize::Long ||
                      (directive.type == 'S' && directive.size != ArgSize::Short);
    // Without a precision the message limit applies, so one long string cannot grow the text
    // without bound.
    const size_t limit = directive.hasPrecision ? directive.precision : kMaxFormattedChars;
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
    // The loops above already stop at the limit, so this affects only "(null)": with "%.3s" a null
    // pointer prints "(nu".
    if (text.size() > limit) {
        text.resize(limit);
    }
    AppendPadded(out, text, directive.leftAlign, ' ', directive.width);
}

// %d, %i, %u, %x, %X and %p.
void FormatInteger(const FormatDirective &directive, va_list *args, std::string *out) {
    const bool isSigned = directive.type == 'd' || directive.type == 'i';
    int64_t signedValue = 0;
    uint64_t magnitude = 0;
    if (directive.type == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
    } else if (directive.size == ArgSize::Wide64) {
        signedValue = va_arg(*args, int64_t);
        magnitude = static_cast<uint64_t>(signedValue);
    } else {
        // Short arguments arrive promoted to int, and a Long one is read as an int as well, so %ld
        // takes a 32-bit value here; 64-bit values need the I64 size.
        const int raw = va_arg(*args, int);
        // Keeps only the low 16 bits for the short size: 40000 prints as -25536 with %hd and as
        // 40000 with %hu.
        signedValue = directive.size == ArgSize::Short ? static_cast<int16_t>(raw) : raw;
        magnitude = directive.size == ArgSize::Short
                        ? static_cast<uint16_t>(raw)
                        : static_cast<uint64_t>(static_cast<uint32_t>(raw));
    }
    bool negative = false;
    if (isSigned && signedValue < 0) {
        negative = true;
        // Negated in unsigned arithmetic, because negating INT64_MIN as a signed value would
        // overflow. For -25536 this gives 25536, and the sign is added later as a prefix.
        magnitude = static_cast<uint64_t>(0) - static_cast<uint64_t>(signedValue);
    }
    char digits[32];
    // Every type prints from the unsigned magnitude; X and p share the upper-case form. The
    // longest result has 20 digits, well within the buffer.
    const char *conversion = directive.type == 'x'                 ? "%llx"
                             : (directive.type == 'u' || isSigned) ? "%llu"
                                                                   : "%llX";
    std::snprintf(digits, sizeof digits, conversion, static_cast<unsigned long long>(magnitude));
    std::string number = digits;
    if (directive.type == 'p') {
        // A pointer is printed at its full width in upper-case hex.
        number.insert(0, sizeof(void *) * 2 - std::min(number.size(), sizeof(void *) * 2), '0');
    }
    if (directive.hasPrecision && number.size() < directive.precision) {
        // Precision is a minimum number of digits, not counting the sign: "%.5d" with -42 gives
        // -00042.
        number.insert(0, directive.precision - number.size(), '0');
    }
    std::string_view prefix;
    if (negative) {
        prefix = "-";
    } else if (directive.alternate && (directive.type == 'x' || directive.type == 'X') &&
               magnitude != 0) {
        prefix = directive.type == 'x' ? "0x" : "0X";
    }
    // Zeros go between prefix and digits, which is why they are added here and not by
    // AppendPadded. "%#08x" with 255 has prefix 0x and digits ff, so 8 - 2 - 2 = 4 zeros give
    // 0x0000ff. Left alignment or a precision turns this off, and spaces fill the width instead.
    if (directive.pad == '0' && !directive.leftAlign && !directive.hasPrecision &&
        prefix.size() + number.size() < directive.width) {
        number.insert(0, directive.width - prefix.size() - number.size(), '0');
    }
    std::string field(prefix);
    field += number;
    AppendPadded(out, field, directive.leftAlign, ' ', directive.width);
}

}  // namespace

std::string FormatWindowsMessage(const char *format, va_list args) {
    std::string out;
    if (format == nullptr) {
        return out;
    }
    va_list rest;
    // Works on a copy, so the caller's args are not advanced. The copy is also a true local
    // va_list whose address can be passed on; where va_list is an array type, the parameter itself
    // has decayed to a pointer.
    va_copy(rest, args);
    const char *p = format;
    // The length is tested only between items, so the last field may overshoot; the resize at the
    // end cuts it back.
    while (*p != '\0' && out.size() < kMaxFormattedChars) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        FormatDirective directive;
        // A format that ends inside a directive drops that directive and keeps the text so far:
        // "50%" gives "50".
        if (!ParseDirective(&p, &directive)) {
            break;
        }
        switch (directive.type) {
            case 'c':
            case 'C':
                FormatCharacter(directive, &rest, &out);
                break;
            case 's':
            case 'S':
                FormatString(directive, &rest, &out);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'p':
                FormatInteger(directive, &rest, &out);
                break;
            // Takes no argument from the list and ignores the width, so "%5%" gives a single '%'.
            default:
                // "%%" and any unknown type: the character itself.
                out.push_back(directive.type);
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

}  // namespace tovrek::capture
