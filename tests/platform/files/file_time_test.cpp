// FILETIME and SYSTEMTIME conversions, the system clock and file times.
#include <time.h>

#include <string>

#include "platform/files/files.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// Widens the high half before shifting, because shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }
// DWORD(v) keeps the low 32 bits. The low half is the first field, so 0x8000000000000000 becomes
// {0, 0x80000000}.
FILETIME FromTicks(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

struct TimeCase {
    uint64_t ticks;
    SYSTEMTIME time;  // year, month, day of week, day, hour, minute, second, ms
};

class FileTimeConversion : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FileTimeConversion, ConvertsBothWays) {
    const TimeCase &c = GetParam();
    SYSTEMTIME out{};
    FILETIME in = FromTicks(c.ticks);
    ASSERT_TRUE(FileTimeToSystemTime(&in, &out));
    EXPECT_EQ(out.wYear, c.time.wYear);
    EXPECT_EQ(out.wMonth, c.time.wMonth);
    EXPECT_EQ(out.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(out.wDay, c.time.wDay);
    EXPECT_EQ(out.wHour, c.time.wHour);
    EXPECT_EQ(out.wMinute, c.time.wMinute);
    EXPECT_EQ(out.wSecond, c.time.wSecond);
    EXPECT_EQ(out.wMilliseconds, c.time.wMilliseconds);
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &back));
    // SYSTEMTIME holds nothing finer than a millisecond, which is 10000 ticks. 125963012967894000
    // leaves a remainder of 4000, so the way back must give 125963012967890000.
    EXPECT_EQ(Ticks(back), c.ticks - c.ticks % 10000) << "below a millisecond is dropped";
}

// Tick 0 is the start of 1601, a Monday, and one tick is 100 ns. The case ending in "- 1" is the
// last tick before June 2004, so rounding up instead of cutting off would show as a wrong month.
INSTANTIATE_TEST_SUITE_P(
    KnownDates, FileTimeConversion,
    ::testing::Values(TimeCase{0, {1601, 1, 1, 1, 0, 0, 0, 0}},
                      TimeCase{116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
                      // 2000-02-29 12:34:56.789 plus 0.4 ms, a Tuesday of a leap century
                      TimeCase{125963012967894000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},
                      TimeCase{127305216000000000ULL - 1, {2004, 5, 1, 31, 23, 59, 59, 999}},
                      // 2038-01-19 03:14:08, one second after 32-bit Unix time ends
                      TimeCase{137919572480000000ULL, {2038, 1, 2, 19, 3, 14, 8, 0}}));

TEST(SystemTimeValidation, RefusesImpossibleValues) {
    const SYSTEMTIME bad[] = {
        {1900, 2, 0, 29, 0, 0, 0, 0},  // 1900 was no leap year
        {2004, 13, 0, 1, 0, 0, 0, 0}, {2004, 4, 0, 31, 0, 0, 0, 0}, {2004, 1, 0, 0, 0, 0, 0, 0},
        {2004, 1, 0, 1, 24, 0, 0, 0}, {2004, 1, 0, 1, 0, 60, 0, 0}, {2004, 1, 0, 1, 0, 0, 60, 0},
        {2004, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
    };
    // The last error is cleared on each pass, so a code left by the previous bad value cannot
    // satisfy the check for this one.
    for (const SYSTEMTIME &t : bad) {
        FILETIME out{};
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SystemTimeToFileTime(&t, &out)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // With the top bit set the count is negative when read as a signed 64-bit number, and the
    // conversion must refuse it.
    FILETIME negative = FromTicks(0x8000000000000000ULL);
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &out));
    // The day of the week is not checked.
    SYSTEMTIME anyWeekday{2004, 5, 6, 31, 0, 0, 0, 0};
    FILETIME ok{};
    EXPECT_TRUE(SystemTimeToFileTime(&anyWeekday, &ok));
}

class FileTimes : public tovrek::test::IsolatedTest {};

TEST_F(FileTimes, SystemTimeIsUtcNowAndFilesCarryTheirCreationTime) {
    const time_t before = ::time(nullptr);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME nowTicks{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &nowTicks));
    // Turns ticks into Unix time: 10000000 ticks make a second, and 11644473600 seconds lie
    // between 1601 and 1970. The 1970 case above, 116444736000000000, comes out as 0.
    const int64_t unixSeconds = int64_t(Ticks(nowTicks) / 10000000) - 11644473600LL;
    EXPECT_GE(unixSeconds, before);
    EXPECT_LE(unixSeconds, ::time(nullptr));

    const std::string path = installRoot + "/00000003.jpg";
    // CREATE_NEW fails when the file exists, so success here means the creation time was set
    // during this test and must lie between the two clock readings.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME creation{}, access{}, write{};
    ASSERT_TRUE(GetFileTime(file, &creation, &access, &write));
    const int64_t createdSeconds = int64_t(Ticks(creation) / 10000000) - 11644473600LL;
    EXPECT_GE(createdSeconds, before);
    EXPECT_LE(createdSeconds, ::time(nullptr));
    EXPECT_LE(Ticks(creation), Ticks(write));
    CloseHandle(file);
}

}  // namespace
}  // namespace tovrek::platform
