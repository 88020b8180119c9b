// Time stamps, appends and viewer notices of the log files.
#include "system/log_append.h"

#include <cstdio>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/windowing/windowing.h"

namespace {

// A path that cannot be opened for a reason other than a busy file gets this many attempts,
// one millisecond apart, before its line is dropped.
constexpr int kBrokenOpenAttempts = 100;

constexpr const char *kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

}  // namespace

std::string FormatLogTimeStamp(const SYSTEMTIME &utc) {
    const char *month = utc.wMonth >= 1 && utc.wMonth <= 12 ? kMonthNames[utc.wMonth - 1] : "";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u UTC %s %02u %04u ...........",
                  static_cast<unsigned>(utc.wHour), static_cast<unsigned>(utc.wMinute),
                  static_cast<unsigned>(utc.wSecond), month, static_cast<unsigned>(utc.wDay),
                  static_cast<unsigned>(utc.wYear));
    return stamp;
}

std::string LogTimeStamp() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return FormatLogTimeStamp(now);
}

std::string FormatLogLine(const std::string &text) { return LogTimeStamp() + text + "\r\n"; }

bool AppendLogLine(const std::string &path, const std::string &line, DWORD shareMode) {
    HANDLE file = INVALID_HANDLE_VALUE;
    int brokenAttempts = 0;
    for (;;) {
        file = CreateFileA(path.c_str(), GENERIC_WRITE, shareMode, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_ARCHIVE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION && ++brokenAttempts >= kBrokenOpenAttempts) {
            return false;
        }
        Sleep(1);
    }
    bool written = SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER;
    DWORD count = 0;
    written = written && WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &count,
                                   nullptr) != FALSE &&
              count == line.size();
    CloseHandle(file);
    return written;
}

void NotifyLogWindow(const char *title, const std::string &path) {
    HWND window = FindWindowA(nullptr, title);
    if (window == nullptr) {
        return;
    }
    COPYDATASTRUCT data{};
    data.dwData = 1;
    data.cbData = static_cast<DWORD>(path.size() + 1);
    data.lpData = const_cast<char *>(path.c_str());
    SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}
