// Time stamps, appends and viewer notices of the log files.
#include "system/log_append.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "platform/base/mutex.h"
#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "platform/windowing/windowing.h"

namespace tovrek::system {

namespace {

// A path that cannot be opened for a reason other than a busy file gets this many attempts,
// one millisecond apart, before its line is dropped.
constexpr int kBrokenOpenAttempts = 100;
// A log is held busy by another open only for one append. Busy for this long, its holder is
// stopped (Ctrl+Z) or is not one of ours; a camera's thread must not wait on it any longer.
constexpr std::chrono::milliseconds kBusyWait{2000};
// Lines kept for a log that stays busy, at most.
constexpr size_t kMaxHeldBytes = 256 * 1024;

constexpr const char *kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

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

std::string FormatLogLine(const std::string &text) {
    return LogTimeStamp() + text + "\r\n";
}

namespace {

// Lines that found their log busy for longer than a caller may wait, per log path, in order.
// They go ahead of the next line this process appends to that log.
struct HeldLines {
    platform::Mutex heldLock;
    std::map<std::string, std::string> byPath GUARDED_BY(heldLock);
};

HeldLines &Held() {
    static HeldLines *held = new HeldLines;  // never destroyed: appends may run during exit
    return *held;
}

// Appends bytes at the end of an open log as one write. A write that fell short (a full disk,
// a file size limit) is cut back to the old end, so the log never holds half a line.
bool AppendWhole(HANDLE file, const std::string &bytes) {
    LONG endHigh = 0;
    const DWORD endLow = SetFilePointer(file, 0, &endHigh, FILE_END);
    if (endLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
        return false;
    }
    DWORD count = 0;
    if (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) != FALSE &&
        count == bytes.size()) {
        return true;
    }
    LONG backHigh = endHigh;
    SetFilePointer(file, static_cast<LONG>(endLow), &backHigh, FILE_BEGIN);
    SetEndOfFile(file);
    return false;
}

}  // namespace

bool AppendLogLine(const std::string &path, const std::string &line, DWORD shareMode) {
    platform::UniqueHandle file;
    int brokenAttempts = 0;
    const auto busyDeadline = std::chrono::steady_clock::now() + kBusyWait;
    for (;;) {
        // Logs sit in a tree other accounts may once have been able to write: a link or a FIFO
        // planted at the name is refused, and a new log is readable by the owner's group only.
        file.Reset(CreateFileA(path.c_str(), GENERIC_WRITE, shareMode, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_NO_LINKS | FILE_FLAG_GROUP_READ,
                               nullptr));
        if (file.IsValid()) {
            break;
        }
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            if (std::chrono::steady_clock::now() >= busyDeadline) {
                // Held far longer than one append takes: its holder is stopped or hostile.
                // Keep the line for the next append rather than lose it or wait on.
                HeldLines &held = Held();
                platform::MutexLocker guard(held.heldLock);
                std::string &kept = held.byPath[path];
                if (kept.size() + line.size() <= kMaxHeldBytes) {
                    kept += line;
                }
                return false;
            }
        } else if (++brokenAttempts >= kBrokenOpenAttempts) {
            return false;
        }
        Sleep(1);
    }
    std::string bytes;
    {
        HeldLines &held = Held();
        platform::MutexLocker guard(held.heldLock);
        auto kept = held.byPath.find(path);
        if (kept != held.byPath.end()) {
            bytes = std::move(kept->second);
            held.byPath.erase(kept);
        }
    }
    const size_t heldBytes = bytes.size();
    bytes += line;
    bool written = AppendWhole(file.Get(), bytes);
    // Checked: lines whose close failed are not known to be in the log.
    written = file.Close() != FALSE && written;
    if (!written && heldBytes > 0) {
        HeldLines &held = Held();
        platform::MutexLocker guard(held.heldLock);
        std::string &kept = held.byPath[path];
        kept.insert(0, bytes.substr(0, heldBytes));
    }
    return written;
}

void NotifyLogWindow(const char *title, const std::string &path) {
    // Handed over, never sent from here: the writer may be a camera's streaming thread, and a
    // viewer that is stopped or busy must not hold up its frames.
    SendCopyDataNotice(title, 1, path.c_str(), static_cast<DWORD>(path.size() + 1));
}

}  // namespace tovrek::system
