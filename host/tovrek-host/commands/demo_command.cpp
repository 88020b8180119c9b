// demo: one complete alarm episode on a synthetic camera with a scripted intruder, in a private
// platform directory and install root, driven through the host's own commands.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/web/web_settings.h"
#include "platform/base/subprocess.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kDemoHelp[] =
    "usage: tovrek-host demo\n"
    "\n"
    "Runs one complete alarm episode without any camera, in a new directory under $TMPDIR (or\n"
    "/tmp) with its own platform state and install root: installs, describes a synthetic camera\n"
    "whose intruder walks through from 8 s to 14 s into the stream, adds it with leave and\n"
    "enter times of 5 s, runs the host (leave time, armed, intruder, enter time with pre-alarm\n"
    "pictures, alarm, pictures with index files, message released to the PostBox), ends the\n"
    "episode with mode 3 and stops the host. Takes about 20 seconds. The directory is kept so\n"
    "you can look at the files.\n";

constexpr auto kEpisodeDeadline = std::chrono::seconds(50);
// After the message, a little more of the alarm: the intruder leaves meanwhile, so that ending
// the episode leaves the camera armed and quiet.
constexpr auto kAlarmPicturesWait = std::chrono::seconds(2);

std::string SelfPath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return "tovrek-host";
    }
    buffer[n] = '\0';
    return buffer;
}

// This program in another mode, its output (standard error joined) read line by line. It stays
// in this program's group, so that the terminal's Ctrl-C ends the whole demo.
class Child {
public:
    bool Start(const std::vector<std::string> &args) {
        platform::SubprocessOptions options;
        options.argv = {SelfPath()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.input = platform::SubprocessOptions::Input::kInherit;
        options.output = platform::SubprocessOptions::Stream::kCapture;
        options.errors = platform::SubprocessOptions::Stream::kIntoOutput;
        options.ownGroup = false;
        process = platform::Subprocess::Start(std::move(options));
        return process.Started();
    }
    // False at the end of the output or when the deadline passes.
    bool ReadLine(std::string *line, Clock::time_point deadline) {
        for (;;) {
            const size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                *line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return true;
            }
            const platform::Subprocess::ReadResult read = process.ReadOutput(deadline);
            pending += process.TakeOutput();
            if (read == platform::Subprocess::ReadResult::kTimedOut) {
                return false;
            }
            if (read == platform::Subprocess::ReadResult::kEnd) {
                if (!pending.empty()) {
                    *line = std::exchange(pending, std::string());
                    return true;
                }
                return false;
            }
        }
    }
    void Signal(int signal) { process.Signal(signal); }
    // The exit code (128 + the signal that ended it), or -1 when the child is still running at
    // the deadline.
    int Wait(Clock::time_point deadline) {
        if (process.Wait(deadline) != platform::Subprocess::WaitResult::kEnded) {
            return -1;
        }
        pending += process.TakeOutput();
        return process.Exit().ShellStatus();
    }

private:
    platform::Subprocess process;
    std::string pending;
};

// The lines of a text file, each indented to the summary's second column.
void PrintIndentedLines(std::ostream &out, const std::string &text) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out << "                    " << text.substr(start, end - start) << "\n";
    }
    if (start < text.size()) {
        out << "                    " << text.substr(start) << "\n";
    }
}

// Runs a command of this program to its end, showing its output indented.
bool Step(const std::string &title, const std::vector<std::string> &args) {
    std::cout << "\n== " << title << "\n$ tovrek-host";
    for (const std::string &arg : args) {
        std::cout << " " << (arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg);
    }
    std::cout << std::endl;
    Child child;
    if (!child.Start(args)) {
        std::cout << "cannot start tovrek-host\n";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string line;
    while (child.ReadLine(&line, deadline)) {
        std::cout << "  " << line << std::endl;
    }
    const int code = child.Wait(deadline);
    if (code != 0) {
        std::cout << "failed (exit code " << code << ")\n";
    }
    return code == 0;
}

std::vector<fs::path> Files(const fs::path &dir, const std::string &extension) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && it->path().extension() == extension) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Shown(const std::vector<fs::path> &files) {
    if (files.empty()) {
        return "none";
    }
    std::string text = std::to_string(files.size()) + " (" + files.front().filename().string();
    if (files.size() > 1) {
        text += " .. " + files.back().filename().string();
    }
    return text + ")";
}

std::string FileText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

}  // namespace

void PrintDemoSummary(std::ostream &out, const std::string &demoDirectory,
                      const std::string &installRoot) {
    const fs::path dir = demoDirectory;
    const fs::path root = installRoot;
    const fs::path jpg = root / "Alarm" / "Cam0" / "JPG";
    out << "\n== Where everything is (kept in " << dir.string() << ")\n"
        << "alarm pictures      " << jpg.string() << "/: " << Shown(Files(jpg, ".jpg")) << "\n"
        << "index files         " << (jpg / "Ftp").string()
        << "/: " << Shown(Files(jpg / "Ftp", ".ipr")) << "\n"
        << "                    " << (root / "PostBox").string()
        << "/: " << Shown(Files(root / "PostBox", ".ipr")) << "\n";
    for (const fs::path &message : Files(root / "PostBox" / "Messages", ".msg")) {
        out << "alarm message       " << message.string() << " (copy in "
            << (root / "PostBox").string() << "/)\n";
        PrintIndentedLines(out, FileText(message));
    }
    out << "history log         " << (root / "Data" / "History.log").string() << "\n";
    PrintIndentedLines(out, FileText(root / "Data" / "History.log"));
    // The system writes the error log only when something goes wrong: absent is the good case,
    // and what is in it is shown, since it says why an episode did not go as it should.
    const fs::path errorLog = root / "Data" / "Error.log";
    std::error_code error;
    const bool errorLogExists = fs::exists(errorLog, error);
    const std::string errors = errorLogExists ? FileText(errorLog) : std::string();
    out << "error log           " << errorLog.string()
        << (!errorLogExists  ? ": none"
            : errors.empty() ? " (empty)"
                             : "")
        << "\n";
    PrintIndentedLines(out, errors);
    // The start page beside the history: the copy whose relative links (history, images,
    // camera pages) resolve when it is opened as a file.
    const fs::path startPage = root / "Alarm" / "index.html";
    out << "start page          file://" << startPage.string() << " (open it in a browser)\n"
        << "pages               " << (root / "Alarm" / "History.html").string()
        << " (alarm history)\n"
        << "                    " << (root / "Alarm" / "Cam0" / "Alarm.html").string()
        << " (the camera's pictures)\n"
        << "platform state      " << (dir / "platform").string()
        << " (registry hives; TOVREK_PLATFORM_DIR for the tools)\n"
        << "remove it all with: rm -rf " << dir.string() << "\n";
}

int DemoCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kDemoHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrek-demo-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "tovrek-host demo: cannot create " << pattern << ": " << std::strerror(errno)
                  << "\n";
        return kExitFailure;
    }
    const fs::path dir = pattern;
    const fs::path platformDir = dir / "platform";
    const fs::path root = dir / "root";
    std::error_code error;
    fs::create_directories(platformDir, error);
    // Everything machine-wide of the platform goes here: a real installation is not touched.
    ::setenv("TOVREK_PLATFORM_DIR", platformDir.c_str(), 1);
    std::cout << "tovrek demo in " << dir.string() << "\n";

    const std::string device = "Demo Intruder Camera";
    if (!Step("Install (register the camera server, publish the install root)",
              {"install", "--root", root.string()}) ||
        !Step("A synthetic camera: an intruder walks in 8 s into the stream and is gone at 14 s",
              {"synthetic", "add", "--name", device, "--scene", "intruder", "--enter", "8",
               "--leave", "14", "--size", "320x240", "--rate", "10"}) ||
        !Step("The camera, with leave and enter times of 5 s",
              {"cameras", "add", "--device", device, "--name", "Front door", "leaveTime=5",
               "enterTime=5"})) {
        std::cout << "\nthe demo stopped; its files are in " << dir.string() << "\n";
        return kExitFailure;
    }

    // The demo's host leaves the web server off: the default port may belong to the owner's
    // own running host, and the episode ends before anybody could open a browser.
    if (!web::SaveWebPort(0)) {
        std::cout << "\nthe demo's web server record cannot be stored; its files are in "
                  << dir.string() << "\n";
        return kExitFailure;
    }

    std::cout << "\n== The host runs the camera (armed at start)\n$ tovrek-host run" << std::endl;
    Child run;
    if (!run.Start({"run"})) {
        std::cout << "cannot start tovrek-host run\n";
        return kExitFailure;
    }
    const auto deadline = Clock::now() + kEpisodeDeadline;
    bool released = false;
    bool alarm = false;
    std::string line;
    while (!released && run.ReadLine(&line, deadline)) {
        std::cout << "  " << line << std::endl;
        alarm = alarm || line.find("ALARM confirmed") != std::string::npos;
        released = line.find("message released to the PostBox") != std::string::npos;
    }
    if (released) {
        const auto picturesDeadline = Clock::now() + kAlarmPicturesWait;
        while (run.ReadLine(&line, picturesDeadline)) {
            std::cout << "  " << line << std::endl;
        }
    }
    bool ended = false;
    if (released) {
        ended = Step("End the episode: system mode 3 (the camera stays armed)", {"mode", "3"});
        const auto settle = Clock::now() + std::chrono::milliseconds(800);
        while (run.ReadLine(&line, settle)) {
            std::cout << "  " << line << std::endl;
        }
    } else {
        std::cout << "no alarm message within " << kEpisodeDeadline.count() << " s"
                  << (alarm ? " (the alarm was confirmed)" : "") << "\n";
    }
    std::cout << "\n== Stop the host (SIGTERM)" << std::endl;
    run.Signal(SIGTERM);
    const auto stopDeadline = Clock::now() + std::chrono::seconds(20);
    while (run.ReadLine(&line, stopDeadline)) {
        std::cout << "  " << line << std::endl;
    }
    const int code = run.Wait(stopDeadline);
    std::cout << "  the host exited with " << code << "\n";
    PrintDemoSummary(std::cout, dir.string(), root.string());
    return released && ended && code == 0 ? kExitOk : kExitFailure;
}

}  // namespace tovrek::host
