// The text logs (History.log, Ahistory.log, Error.log) and the two HTML pages (the start page
// index.html and the alarm history page History.html) under the install root.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "system/object_names.h"  // the log viewers' window titles

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::alarm {

// How much of the end of Ahistory.log the history page shows.
constexpr size_t kHistoryPageTailBytes = 2048;

// Appends history entries. Built for one use on any thread; owns a store for the install root.
class HistoryLog {
public:
    HistoryLog();
    ~HistoryLog();
    HistoryLog(const HistoryLog &) = delete;
    HistoryLog &operator=(const HistoryLog &) = delete;

    // Appends a time-stamped line to History.log (and to Ahistory.log when it contains
    // "Alarm"), notifies the "History log" window and regenerates History.html. False when a
    // log did not take the line now (a busy log gets it ahead of its next line).
    bool Write(const char *text);

private:
    std::unique_ptr<system::SettingsStore> store;
};

// Appends error entries. Built for one use on any thread; owns a store for the install root.
class ErrorLog {
public:
    ErrorLog();
    ~ErrorLog();
    ErrorLog(const ErrorLog &) = delete;
    ErrorLog &operator=(const ErrorLog &) = delete;

    // Appends a time-stamped line (CR and LF removed from text) to Error.log and notifies the
    // "Error log" window.
    void Write(const char *text);

private:
    std::unique_ptr<system::SettingsStore> store;
};

// Writes the start page listing the enabled cameras. Built for one use.
class IndexPage {
public:
    IndexPage();
    ~IndexPage();
    IndexPage(const IndexPage &) = delete;
    IndexPage &operator=(const IndexPage &) = delete;

    // Rewrites Data/index.html from the stored camera records.
    void Write();

private:
    std::unique_ptr<system::SettingsStore> store;
};

// Text made safe for HTML element content and attribute values: & < > " escaped, and the
// apostrophe too when asked. The log pages keep it as it is, so their bytes never changed; the
// host's own pages escape it as well.
enum class HtmlApostrophe { kKeep, kEscape };
std::string HtmlEscape(std::string_view text, HtmlApostrophe apostrophe = HtmlApostrophe::kKeep);

// The history page for the given tail of Ahistory.log (as read: it starts at a line boundary).
std::string HistoryPageFrom(std::string_view tail);

// Regenerates History.html under installRoot from the last 2,048 bytes of Ahistory.log.
void WriteHistoryPage(const std::string &installRoot);

}  // namespace tovrek::alarm
