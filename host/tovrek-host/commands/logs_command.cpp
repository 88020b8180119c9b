// logs: prints the history and error logs; following, it is the "History log" and "Error log"
// windows the system notifies after each new line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "host/tovrek-host/common/log_follower.h"
#include "platform/base/unique_fd.h"
#include "platform/windowing/windowing.h"
#include "system/object_names.h"

namespace tovrek::host {
namespace {

// Prints both logs from the beginning and, when following, waits for the system to announce new
// lines by window message. The window procedure only marks the log that a notice names; the loop
// in the command then reads and prints it through the same follower that did the first printout,
// which continues where it stopped. Ctrl+C and SIGTERM arrive through a descriptor that the loop
// checks between rounds, so the windows are closed in the ordinary way.
const char kLogsHelp[] =
    "usage: tovrek-host logs [--follow]\n"
    "\n"
    "Prints Data/History.log and Data/Error.log of the install root.\n"
    "  --follow   then opens the windows \"History log\" and \"Error log\", which the system\n"
    "             notifies after each new line, and prints the new lines until Ctrl+C\n";

void PrintPrefixed(const std::string &prefix, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        std::cout << prefix << line << "\n";
    }
    // Flushed after each batch, because output into a pipe or file is buffered and followed lines
    // would otherwise show up late.
    std::cout.flush();
}

}  // namespace

int LogsCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kLogsHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {"follow"}, {});
    parsed.ExpectPositional(0, 0);
    const std::string root = RequireInstallRoot();
    if (root.empty()) {
        return kExitFailure;
    }
    // Ties each follower to its prefix and to the mark that the window procedure sets and the loop
    // clears.
    struct FollowedLog {
        LogFollower follower;
        const char *prefix;
        bool pending;
    };
    FollowedLog logs[] = {
        {LogFollower(root + "/Data/History.log", LogFollower::From::kStart), "[history] ", false},
        {LogFollower(root + "/Data/Error.log", LogFollower::From::kStart), "[error] ", false}};
    for (FollowedLog &log : logs) {
        std::cout << "== " << log.follower.Path() << "\n";
        PrintPrefixed("", log.follower.NewLines());
    }
    if (!parsed.Flag("follow")) {
        return kExitOk;
    }

    for (const char *title : {system::kHistoryLogWindowTitle, system::kErrorLogWindowTitle}) {
        // Checked before our own windows exist, since afterwards the search would find those.
        if (FindWindowA(nullptr, title) != nullptr) {
            std::cerr << "tovrek-host logs: a window titled \"" << title
                      << "\" is open already (another 'logs --follow'?); only one of them "
                         "would be told of new lines\n";
            return kExitFailure;
        }
    }
    // The signals must be blocked for signalfd to receive them; otherwise their default action
    // would end the process before the windows are destroyed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    platform::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

    // The writer waits while the window handles the notice: keep it short, read afterwards.
    auto procedure = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message != WM_COPYDATA) {
            return 0;
        }
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        // Messages of another kind or without data are answered with 0, meaning not handled.
        if (data == nullptr || data->dwData != 1 || data->lpData == nullptr || data->cbData == 0) {
            return 0;
        }
        const char *text = static_cast<const char *>(data->lpData);
        // The sender's buffer is valid only during this call, so the path is copied. The length is
        // bounded by cbData, which allows text with or without a terminating null: 10 bytes ending
        // in a null give a path of 9 characters.
        const std::string path(text, ::strnlen(text, data->cbData));
        for (FollowedLog &log : logs) {
            if (log.follower.Path() == path) {
                log.pending = true;
            }
        }
        return 1;
    };
    HWND historyWindow = CreateTopLevelWindow(system::kHistoryLogWindowTitle, procedure);
    HWND errorWindow = CreateTopLevelWindow(system::kErrorLogWindowTitle, procedure);
    if (historyWindow == nullptr || errorWindow == nullptr) {
        std::cerr << "tovrek-host logs: cannot open the log windows\n";
        return kExitFailure;
    }
    std::cout << "following the logs (windows \"" << system::kHistoryLogWindowTitle << "\" and \""
              << system::kErrorLogWindowTitle << "\"); Ctrl+C stops\n";
    std::cout.flush();
    for (;;) {
        PumpWindowMessages(200);
        for (FollowedLog &log : logs) {
            if (log.pending) {
                // Cleared before reading, so that a notice arriving later sets it anew. Several
                // notices in one round lead to a single read that picks up all the new lines.
                log.pending = false;
                PrintPrefixed(log.prefix, log.follower.NewLines());
            }
        }
        pollfd pfd{signalFd.Get(), POLLIN, 0};
        // A timeout of zero only looks and does not wait; the waiting is left to the message pump
        // above.
        if (signalFd.IsValid() && ::poll(&pfd, 1, 0) > 0) {
            break;
        }
    }
    DestroyWindow(historyWindow);
    DestroyWindow(errorWindow);
    return kExitOk;
}

}  // namespace tovrek::host
