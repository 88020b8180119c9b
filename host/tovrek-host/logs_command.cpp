// logs: prints the history and error logs; following, it is the "History log" and "Error log"
// windows the system notifies after each new line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "host/tovrek-host/cli.h"
#include "host/tovrek-host/commands.h"
#include "platform/base/unique_fd.h"
#include "platform/windowing/windowing.h"
#include "system/object_names.h"

namespace host {
namespace {

// Prints both log files from the start and, with --follow, keeps printing what is appended until
// SIGINT or SIGTERM. ReadFrom advances one stored offset per file, so the first print and the
// follow loop share a single position. While following, a notice only marks its path as pending;
// the loop then reads that file and hands the lines to PrintPrefixed. A notice is thus a hint to
// look, and the text itself comes from the file.
const char kLogsHelp[] =
    "usage: tovrek-host logs [--follow]\n"
    "\n"
    "Prints Data/History.log and Data/Error.log of the install root.\n"
    "  --follow   then opens the windows \"History log\" and \"Error log\", which the system\n"
    "             notifies after each new line, and prints the new lines until Ctrl+C\n";

// Reads a log from an offset to its end; the lines without their CR LF.
std::string ReadFrom(const std::string &path, std::streamoff *offset) {
    // Binary mode keeps byte counts equal to file positions, which the offset arithmetic below
    // relies on.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A file shorter than the offset was truncated or replaced, so reading starts over at its
    // beginning.
    if (size < *offset) {
        *offset = 0;
    }
    in.seekg(*offset);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines; a line still being written comes with the next notice.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) {
        return std::string();
    }
    // With offset 0 and "a\r\nb" in the file, the last newline is at 2, so three bytes stay, the
    // offset becomes 3 and "a\n" is returned. The offset must grow before the CRs are dropped,
    // since it counts bytes in the file.
    text.erase(end + 1);
    *offset += static_cast<std::streamoff>(text.size());
    std::string lines;
    for (char c : text) {
        if (c != '\r') {
            lines += c;
        }
    }
    return lines;
}

void PrintPrefixed(const std::string &prefix, const std::string &lines) {
    size_t start = 0;
    // Text after the last newline would not be printed; ReadFrom returns whole lines only.
    for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        std::cout << prefix << lines.substr(start, end - start) << "\n";
    }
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
    const std::string historyPath = root + "/Data/History.log";
    const std::string errorPath = root + "/Data/Error.log";
    // The keys double as the filter for notices: a notice counts only if its path equals one of
    // these strings exactly.
    std::map<std::string, std::streamoff> offsets = {{historyPath, 0}, {errorPath, 0}};
    std::map<std::string, std::string> prefixes = {{historyPath, "[history] "},
                                                   {errorPath, "[error] "}};
    std::cout << "== " << historyPath << "\n";
    PrintPrefixed("", ReadFrom(historyPath, &offsets[historyPath]));
    std::cout << "== " << errorPath << "\n";
    PrintPrefixed("", ReadFrom(errorPath, &offsets[errorPath]));
    if (!parsed.Flag("follow")) {
        return kExitOk;
    }

    // Both titles are checked before either window is created, so a refusal leaves no window
    // behind.
    for (const char *title : {kHistoryLogWindowTitle, kErrorLogWindowTitle}) {
        if (FindWindowA(nullptr, title) != nullptr) {
            std::cerr << "tovrek-host logs: a window titled \"" << title
                      << "\" is open already (another 'logs --follow'?); only one of them "
                         "would be told of new lines\n";
            return kExitFailure;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The signals are blocked first because otherwise their default action would end the process
    // before the loop could read them here and destroy the windows.
    UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

    // The writer waits while the window handles the notice: keep it short, read afterwards.
    std::map<std::string, bool> pending;
    // Both windows share this procedure; the path in the notice, not the receiving window, tells
    // which log grew.
    auto procedure = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message != WM_COPYDATA) {
            return 0;
        }
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (data == nullptr || data->dwData != 1 || data->lpData == nullptr || data->cbData == 0) {
            return 0;
        }
        const char *text = static_cast<const char *>(data->lpData);
        // The length is bounded by cbData, so the sender's text needs no terminating zero.
        const std::string path(text, ::strnlen(text, data->cbData));
        if (offsets.count(path) != 0) {
            pending[path] = true;
        }
        return 1;
    };
    HWND historyWindow = CreateTopLevelWindow(kHistoryLogWindowTitle, procedure);
    HWND errorWindow = CreateTopLevelWindow(kErrorLogWindowTitle, procedure);
    if (historyWindow == nullptr || errorWindow == nullptr) {
        std::cerr << "tovrek-host logs: cannot open the log windows\n";
        return kExitFailure;
    }
    std::cout << "following the logs (windows \"" << kHistoryLogWindowTitle << "\" and \""
              << kErrorLogWindowTitle << "\"); Ctrl+C stops\n";
    std::cout.flush();
    for (;;) {
        PumpWindowMessages(200);
        // Several notices for one log between two rounds collapse into one read, which prints
        // every complete line added since the offset. Lines written between the first print and
        // the opening of the windows come out with that log's next notice.
        for (auto &[path, waiting] : pending) {
            if (waiting) {
                waiting = false;
                PrintPrefixed(prefixes[path], ReadFrom(path, &offsets[path]));
            }
        }
        pollfd pfd{signalFd.Get(), POLLIN, 0};
        // The zero timeout only looks for a signal, so waiting is left to the message pump.
        if (signalFd.IsValid() && ::poll(&pfd, 1, 0) > 0) {
            break;
        }
    }
    // The procedure refers to local variables of this function, so the windows go before those do.
    DestroyWindow(historyWindow);
    DestroyWindow(errorWindow);
    return kExitOk;
}

}  // namespace host
