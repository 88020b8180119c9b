// Terminal and plain output of the running host.
#include "host/tovrek-host/run/status_display.h"

#include <cstdio>
#include <ctime>

namespace tovrek::host {
namespace {

// A plain status block is repeated now and then even when nothing changed, so that a log shows
// the host is alive.
constexpr std::chrono::seconds kPlainRepeat(60);

std::string ClockText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

StatusDisplay::StatusDisplay(bool onTerminal) : terminal(onTerminal) {}

StatusDisplay::~StatusDisplay() {
    Finish();
}

void StatusDisplay::EraseBlock() {
    if (terminal && drawnLines > 0) {
        std::printf("\x1b[%zuA\r\x1b[J", drawnLines);
        drawnLines = 0;
    }
}

void StatusDisplay::DrawBlock() {
    for (const StatusLine &line : shown) {
        std::printf("\r\x1b[2K%s\n", line.text.c_str());
    }
    drawnLines = shown.size();
}

void StatusDisplay::Event(const std::string &text) {
    EraseBlock();
    std::printf("%s %s\n", ClockText().c_str(), text.c_str());
    if (terminal) {
        DrawBlock();
    }
    std::fflush(stdout);
}

void StatusDisplay::Bell() {
    if (terminal) {
        std::fputc('\a', stdout);
        std::fflush(stdout);
    }
}

void StatusDisplay::Status(const std::vector<StatusLine> &lines) {
    if (terminal) {
        EraseBlock();
        shown = lines;
        DrawBlock();
        std::fflush(stdout);
        return;
    }
    bool changed = lines.size() != shown.size();
    for (size_t i = 0; !changed && i < lines.size(); ++i) {
        changed = lines[i].key != shown[i].key;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!changed && now - lastPlain < kPlainRepeat) {
        return;
    }
    shown = lines;
    lastPlain = now;
    for (const StatusLine &line : lines) {
        std::printf("%s status: %s\n", ClockText().c_str(), line.text.c_str());
    }
    std::fflush(stdout);
}

void StatusDisplay::Finish() {
    drawnLines = 0;
    std::fflush(stdout);
}

}  // namespace tovrek::host
