// Message formatting with the rules of the Windows wvsprintf family, used for the capture
// subsystem's error lines.
#pragma once

#include <cstdarg>
#include <string>

namespace tovrek::capture {

// Longest text the formatter produces, as wvsprintf's 1024-character buffer.
constexpr size_t kMaxFormattedChars = 1024;

// Formats like wvsprintf: flags '-', '#', '0', a decimal width and precision, the size prefixes
// 'h', 'l' and "I64", and the types c, C, d, i, u, x, X, p, s, S. Integers are 32 bits unless
// "I64" is given; "%x" is lower-case hexadecimal without prefix or padding. There is no
// floating point and no "%n"; an unknown type is written as the character itself. The result
// is cut at kMaxFormattedChars characters.
std::string FormatWindowsMessage(const char *format, va_list args);
std::string FormatWindowsMessageF(const char *format, ...);

}  // namespace tovrek::capture
