// The one way log lines are written: the UTC time stamp, the append to a shared log file and
// the notice to a log viewer window. Used by the settings store and by the system's logs.
#pragma once

#include <string>

#include "platform/base/win_types.h"

// "14:03:22 UTC June 05 2004 ..........." for the given UTC time: 24-hour clock, the English
// month name, two-digit day, four-digit year, a blank and eleven dots. Formatted by hand, so
// that neither the process locale nor the time zone can change it.
std::string FormatLogTimeStamp(const SYSTEMTIME &utc);
// The time stamp of the current UTC time.
std::string LogTimeStamp();
// A whole log line: time stamp, text, CR LF.
std::string FormatLogLine(const std::string &text);

// Appends the bytes of line at the end of the file (created when missing), opened for writing
// with the given share mode. While another open keeps the file busy (a sharing violation) the
// open is retried every millisecond for as long as it takes: the holders keep a log open only
// for one append, and giving up would lose the entry. Any other failure (the directory does
// not exist, no rights) is retried for a short bound and then the line is dropped. Answers
// whether the whole line was written.
bool AppendLogLine(const std::string &path, const std::string &line, DWORD shareMode);

// Sends the top-level window with this title, if one exists, WM_COPYDATA with dwData 1 and the
// path with its terminating NUL. Returns when the window handled it (or vanished).
void NotifyLogWindow(const char *title, const std::string &path);
