// The stored camera name and the other 8-bit texts of the records are ISO 8859-1 (the port's
// ANSI code page); terminals, browsers, brokers and mail readers speak UTF-8. These are the two
// conversions at those edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrek::system {

// Every byte is the character of the same code point, so this never fails and never loses a
// byte: a name that went through it converts back to the same bytes.
std::string Latin1ToUtf8(std::string_view latin1);

// False, with *problem saying why and *latin1 untouched, for text that is not valid UTF-8
// (overlong forms, surrogates and cut sequences included) or that holds a character above
// U+00FF, which one byte cannot carry. A name is refused rather than stored with a '?'.
bool Utf8ToLatin1(std::string_view utf8, std::string *latin1, std::string *problem);

// The length of the valid UTF-8 sequence at `at` (1 to 4), with its code point in *code; 0 for a
// byte that does not start one (overlong forms, surrogates, cut sequences, beyond U+10FFFF).
size_t DecodeUtf8At(std::string_view text, size_t at, uint32_t *code);

}  // namespace tovrek::system
