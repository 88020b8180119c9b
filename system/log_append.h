// The one way log lines are written: the UTC time stamp, the append to a shared log file and
// the notice to a log viewer window. Used by the settings store and by the system's logs.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace tovrek::system {

// "14:03:22 UTC June 05 2004 ..........." for the given UTC time: 24-hour clock, the English
// month name, two-digit day, four-digit year, a blank and eleven dots. Formatted by hand, so
// that neither the process locale nor the time zone can change it.
std::string FormatLogTimeStamp(const SYSTEMTIME &utc);
// The time stamp of the current UTC time.
std::string LogTimeStamp();
// A whole log line: time stamp, text, CR LF.
std::string FormatLogLine(const std::string &text);

// Appends the bytes of line at the end of the file (created when missing), opened for writing
// with the given share mode, in one write: a write that falls short (a full disk) is cut back,
// so the log holds the whole line or none of it. While another open keeps the file busy (a
// sharing violation) the open is retried every millisecond for up to two seconds, far longer
// than one append holds a log; a log busy beyond that is held by a stopped or foreign process,
// and the line is kept in this process and written ahead of its next line to that log (up to
// 256 KiB). Any other failure (the directory does not exist, no rights) is retried for a short
// bound and then the line is dropped. Answers whether the line was written now.
bool AppendLogLine(const std::string &path, const std::string &line, DWORD shareMode);

// Tells the top-level window with this title, if one exists, WM_COPYDATA with dwData 1 and the
// path with its terminating NUL. Never waits for another thread or process: a window of the
// calling thread is called directly, any other gets the notice from the notice thread.
void NotifyLogWindow(const char *title, const std::string &path);

}  // namespace tovrek::system
