// Conversions between the system's 8-bit ANSI text and the media layer's UTF-16 strings.
//
// The ANSI code page of this port is ISO 8859-1: every byte is the UTF-16 unit of the same
// value. That makes the conversion lossless both ways for any stored name, so a display name
// saved from a moniker parses back to the same moniker.
#pragma once

#include <cstddef>
#include <string>

namespace tovrek::capture {

// At most maxUnits units; the rest of the text is dropped.
std::u16string AnsiToWide(const std::string &text, size_t maxUnits = std::u16string::npos);
// Units outside the 8-bit range become '?'.
std::string WideToAnsi(const char16_t *text);
// The friendly-name narrowing of the device list: the low byte of every UTF-16 unit, so a name
// compares equal to itself whatever characters it holds.
std::string LowByteNarrow(const char16_t *text);
// ASCII lower case; other bytes unchanged, as the system's lower-casing under the "C" locale.
std::string AsciiLower(std::string text);

}  // namespace tovrek::capture
