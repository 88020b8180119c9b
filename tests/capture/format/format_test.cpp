// The wvsprintf rules of the capture error lines.
#include <string>

#include <gtest/gtest.h>

#include "capture/windows_format.h"

namespace tovrek::capture {
namespace {

// The status is cast to int and so is negative, yet %x prints its 32 bits as unsigned: 0x80040217
// comes out as 80040217. A prefix or zeros appear just when the format asks for them, so 0x2a
// under %08x gives 0000002a.
TEST(WindowsFormat, HexIsLowerCaseWithoutPrefixOrPadding) {
    EXPECT_EQ(FormatWindowsMessageF("Error %x: Cannot run graph", static_cast<int>(0x80040217)),
              "Error 80040217: Cannot run graph");
    EXPECT_EQ(FormatWindowsMessageF("%x: Cannot set capture size", 0),
              "0: Cannot set capture size");
    EXPECT_EQ(FormatWindowsMessageF("%X|%#x|%08x", 0xabcU, 0x1fU, 0x2aU), "ABC|0x1f|0000002a");
}

TEST(WindowsFormat, IntegersStringsAndCharacters) {
    EXPECT_EQ(FormatWindowsMessageF("%d %i %u %-4d| %5s|%.2s", -12, 7, 4294967295U, 3, "ab", "xyz"),
              "-12 7 4294967295 3   |    ab|xy");
    EXPECT_EQ(FormatWindowsMessageF("%s - %s", "Driver", "1.0"), "Driver - 1.0");
    EXPECT_EQ(FormatWindowsMessageF("%s", static_cast<const char *>(nullptr)), "(null)");
    // A wide character that fits one byte is kept as that byte, U+00E9 as e9; one that does not,
    // such as U+4E2D, becomes a question mark.
    EXPECT_EQ(FormatWindowsMessageF("%ls|%S", u"wide\u00e9", u"\u4e2dx"), "wide\xe9|?x");
    EXPECT_EQ(FormatWindowsMessageF("%c%hc%lc", 'a', 'b', 0x43), "abC");
    EXPECT_EQ(FormatWindowsMessageF("%I64d", static_cast<long long>(-5000000000LL)), "-5000000000");
}

TEST(WindowsFormat, NoFloatsNoWritesAndUnknownTypesAreLiteral) {
    // "%n" would write through an argument; here it is a plain character.
    EXPECT_EQ(FormatWindowsMessageF("100%% %n %q"), "100% n q");
    EXPECT_EQ(FormatWindowsMessageF("trailing %"), "trailing ");
}

// The cap applies to the whole result. The five characters of "head " leave room for 1019 of the
// 3000 z's and no tail, and a field width of 2000 is cut in the same way.
TEST(WindowsFormat, OutputStopsAt1024Characters) {
    const std::string longText(3000, 'z');
    const std::string out = FormatWindowsMessageF("head %s tail", longText.c_str());
    EXPECT_EQ(out.size(), kMaxFormattedChars);
    EXPECT_EQ(out.substr(0, 5), "head ");
    EXPECT_EQ(FormatWindowsMessageF("%2000d", 1).size(), kMaxFormattedChars);
}

}  // namespace
}  // namespace tovrek::capture
