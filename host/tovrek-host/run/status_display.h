// Output of the running host: event lines as they happen, and a block of status lines (one per
// camera) refreshed in place on a terminal, or printed as plain lines when they change.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tovrek::host {

struct StatusLine {
    std::string text;  // what is shown
    std::string key;   // the part whose change is worth a plain line (no frame rate)
};

// Owned by the host's thread; writes to standard output.
class StatusDisplay {
public:
    explicit StatusDisplay(bool terminal);
    ~StatusDisplay();
    StatusDisplay(const StatusDisplay &) = delete;
    StatusDisplay &operator=(const StatusDisplay &) = delete;

    bool Terminal() const { return terminal; }
    // A time-stamped line above the status block.
    void Event(const std::string &text);
    // Rings the terminal bell (the host's sound); nothing on plain output.
    void Bell();
    void Status(const std::vector<StatusLine> &lines);
    // Leaves the status block on screen and moves below it.
    void Finish();

private:
    void EraseBlock();
    void DrawBlock();

    const bool terminal;
    std::vector<StatusLine> shown;
    size_t drawnLines = 0;
    std::chrono::steady_clock::time_point lastPlain{};
};

}  // namespace tovrek::host
