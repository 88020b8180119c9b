// The Latin-1 <-> UTF-8 conversions the host's command line, web server and delivery use.
#include "system/latin1_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tovrek::system {
namespace {

// Checks the two text conversions with tables of cases, each table feeding one parameterized test.
// Round-trip cases are converted to UTF-8 and back, and both results must match byte for byte.
// Refused cases go only from UTF-8 to Latin-1 and must fail, leave the output alone and name the
// reason.
struct RoundTripCase {
    const char *what;
    std::string latin1;
    std::string utf8;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes.
void PrintTo(const RoundTripCase &c, std::ostream *out) {
    *out << c.what;
}

class Latin1RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Latin1RoundTrip, ConvertsBothWaysToTheSameBytes) {
    const RoundTripCase &c = GetParam();
    EXPECT_EQ(Latin1ToUtf8(c.latin1), c.utf8) << c.what;
    // The filler shows that success replaces the output: in the empty case it must become "".
    std::string back = "untouched";
    std::string problem;
    ASSERT_TRUE(Utf8ToLatin1(c.utf8, &back, &problem)) << c.what << ": " << problem;
    EXPECT_EQ(back, c.latin1) << c.what;
}

// Literals are split after \xFC because the c of "che" would otherwise be read as another hex
// digit. Strings with a NUL inside need an explicit length. For 0xFF the two bytes are 0xC0 + 3 =
// 0xC3 and 0x80 + 0x3F = 0xBF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Latin1RoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", "", ""}, RoundTripCase{"ASCII", "Front door", "Front door"},
        RoundTripCase{"umlaut",
                      "K\xFC"
                      "che",
                      "K\xC3\xBC"
                      "che"},
        // Latin-1 bytes that happen to form UTF-8 are still Latin-1: two characters each.
        RoundTripCase{"looks like UTF-8", "\xC3\xBC", "\xC3\x83\xC2\xBC"},
        RoundTripCase{"ends of the range", std::string("\x01\x7F\x80\xA0\xFF", 5),
                      std::string("\x01\x7F\xC2\x80\xC2\xA0\xC3\xBF", 8)},
        RoundTripCase{"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)}));

struct RefusedCase {
    const char *what;
    std::string utf8;
    const char *reason;  // a part of the refusal
};

void PrintTo(const RefusedCase &c, std::ostream *out) {
    *out << c.what;
}

class Utf8Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Utf8Refused, LeavesTheOutputAndSaysWhy) {
    const RefusedCase &c = GetParam();
    std::string latin1 = "untouched";
    std::string problem;
    EXPECT_FALSE(Utf8ToLatin1(c.utf8, &latin1, &problem)) << c.what;
    EXPECT_EQ(latin1, "untouched") << c.what;
    // Only a part of the message is compared, so its other wording may change.
    EXPECT_NE(problem.find(c.reason), std::string::npos) << c.what << ": " << problem;
}

// Positions count bytes from 1: in "ab\xC3" the cut sequence starts at position 3. C4 80 decodes
// to 4 * 64 = 0x100, the first value that no longer fits in one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Refused,
    ::testing::Values(RefusedCase{"euro sign", "Caf\xE2\x82\xAC",
                                  "\"\xE2\x82\xAC\" (U+20AC), which ISO 8859-1"},
                      RefusedCase{"first above Latin-1", "\xC4\x80", "(U+0100)"},
                      RefusedCase{"four-byte", "\xF0\x9F\x93\xB7", "(U+1F4F7)"},
                      RefusedCase{"bare Latin-1 byte",
                                  "K\xFC"
                                  "che",
                                  "byte 0xFC at position 2"},
                      RefusedCase{"lone continuation", "\x80", "byte 0x80 at position 1"},
                      RefusedCase{"cut sequence", "ab\xC3", "byte 0xC3 at position 3"},
                      RefusedCase{"overlong ASCII", "\xC0\xAF", "byte 0xC0"},
                      RefusedCase{"overlong three-byte", "\xE0\x80\xAF", "byte 0xE0"},
                      RefusedCase{"surrogate", "\xED\xA0\x80", "byte 0xED"},
                      RefusedCase{"above U+10FFFF", "\xF4\x90\x80\x80", "byte 0xF4"}));

}  // namespace
}  // namespace tovrek::system
