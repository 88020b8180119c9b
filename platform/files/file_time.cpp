// System time and conversions between FILETIME (100 ns units since 1601-01-01 UTC) and
// SYSTEMTIME, on the proleptic Gregorian calendar.
#include <time.h>

#include "platform/files/files.h"
#include "platform/files/files_internal.h"

namespace tovrek::platform::win32 {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
// 369 years of 365 days plus 89 leap days; times 86400 it gives the seconds above, so the two
// constants must agree.
constexpr int64_t kDaysFrom1601To1970 = 134774;
// The last year that fits whole into a signed 64-bit tick count, so SystemTimeToFileTime cannot
// overflow.
constexpr int kLatestYear = 30827;

// Days since 1970-01-01 of a civil date and back (valid far beyond both ends of the range).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first to round down.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // March is month 0 here. The fraction yields the days before each month: 0 for March, 31 for
    // April, 61 for May.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras.
void CivilFromDays(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 is 145999, which gives year 399 and not 400.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; SystemTimeToFileTime tests that first.
unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

}  // namespace tovrek::platform::win32

namespace tovrek::platform::files_detail {

FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    int64_t ticks = (seconds + kSecondsFrom1601To1970) * kTicksPerSecond + nanoseconds / 100;
    // Times before 1601 cannot be expressed and become 0.
    uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace tovrek::platform::files_detail

namespace tovrek::platform::win32 {

void GetSystemTimeAsFileTime(FILETIME *time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    *time = files_detail::FileTimeFromUnix(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

void GetSystemTime(SYSTEMTIME *time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, time);
}

BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t value = (uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
    // Values with the top bit set are refused, so the signed arithmetic below never sees a
    // negative count.
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t ticks = static_cast<int64_t>(value);
    const int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
    // A valid tick count can still reach into year 30828. Tested before any field is stored, so a
    // failed call leaves systemTime untouched.
    if (year > kLatestYear) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    // Sunday is 0. For 1970-01-01, (134774 + 1) % 7 is 4, a Thursday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(rest / (kTicksPerSecond * 3600));
    rest %= kTicksPerSecond * 3600;
    systemTime->wMinute = static_cast<WORD>(rest / (kTicksPerSecond * 60));
    rest %= kTicksPerSecond * 60;
    systemTime->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    // What is left below a millisecond is dropped, so converting back may give up to 9999 ticks
    // less.
    systemTime->wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, FILETIME *fileTime) {
    if (systemTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME &t = *systemTime;
    // The day of the week is ignored, as the system does.
    if (t.wYear < 1601 || t.wYear > kLatestYear || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 ||
        t.wSecond > 59 || t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Years start at 1601, so the sum is 0 or more and the cast to unsigned keeps the value.
    const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
    const int64_t ticks = days * kTicksPerDay +
                          ((int64_t{t.wHour} * 60 + t.wMinute) * 60 + t.wSecond) * kTicksPerSecond +
                          int64_t{t.wMilliseconds} * kTicksPerMillisecond;
    const auto value = static_cast<uint64_t>(ticks);
    fileTime->dwLowDateTime = static_cast<DWORD>(value);
    fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

}  // namespace tovrek::platform::win32
