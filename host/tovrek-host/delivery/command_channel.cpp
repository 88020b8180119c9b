// The owner's command: spawned without a shell, in a process group of its own so the time limit
// ends everything it started, its output kept only up to a bound.
#include <cstring>
#include <utility>

#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/channels.h"
#include "platform/base/subprocess.h"

namespace tovrek::host::delivery {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on the output captured from the command; FirstOutput quotes at most kOutputShown
// bytes of it, so a talkative program cannot blow up the error text.
constexpr size_t kOutputKept = 4096;
constexpr size_t kOutputShown = 200;

// Turns the start of the output into a suffix for an error message: control characters become
// blanks so the message stays on one line, and "no route\n" gives " (output: no route)". Nothing
// printed, or only blanks, gives an empty string, so callers append the result without testing it.
std::string FirstOutput(const std::string &output) {
    std::string shown = output.substr(0, kOutputShown);
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    while (!shown.empty() && shown.back() == ' ') {
        shown.pop_back();
    }
    return shown.empty() ? std::string() : " (output: " + shown + ")";
}

}  // namespace

bool RunCommand(const DeliveryRecord &record, const std::vector<std::string> &arguments,
                const std::atomic<bool> &stop, std::string *error) {
    const std::string path = FieldText(record.commandPath);
    std::vector<std::string> words = {path};
    for (const std::string &argument : CommandArguments(record)) {
        words.push_back(argument);
    }
    // Each entry is one argv element, so blanks or quotes inside a caller's argument reach the
    // program unchanged.
    words.insert(words.end(), arguments.begin(), arguments.end());

    platform::SubprocessOptions options;
    options.argv = std::move(words);
    options.input = platform::SubprocessOptions::Input::kNull;
    options.output = platform::SubprocessOptions::Stream::kCapture;
    options.errors = platform::SubprocessOptions::Stream::kIntoOutput;
    options.outputLimit = kOutputKept;
    platform::Subprocess command = platform::Subprocess::Start(std::move(options));
    // Nothing runs at this point, so there is no process to kill and no output to quote; the
    // failed step only decides whether the pipe or the program is named.
    if (!command.Started()) {
        *error = (command.FailedStep() == platform::Subprocess::StartStep::kOutputPipe
                      ? std::string("cannot create a pipe: ")
                      : "cannot run " + path + ": ") +
                 std::strerror(command.StartError());
        return false;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(record.commandTimeLimit);
    const platform::Subprocess::WaitResult waited = command.Wait(deadline, &stop);
    // Kept from Wait's result and tested first below, so a command ended for its time limit is
    // reported as such and not by the way its process ended.
    const bool timedOut = waited == platform::Subprocess::WaitResult::kTimedOut;
    // What it started in its group goes with it.
    command.Kill();
    const std::string &output = command.Output();
    const platform::ProcessExit &status = command.Exit();
    if (timedOut) {
        *error = path + " was stopped after its time limit of " +
                 std::to_string(record.commandTimeLimit) + " s" + FirstOutput(output);
        return false;
    }
    // A command that managed to exit with 0 counts as taken even when a stop was asked for
    // meanwhile; reporting it as stopped would leave a finished delivery looking undone.
    if (stop.load() && !(status.exited && status.code == 0)) {
        *error = "stopped";
        return false;
    }
    if (status.exited && status.code == 0) {
        return true;
    }
    *error = path +
             (status.exited ? " exited with " + std::to_string(status.code)
                            : " was killed by signal " + std::to_string(status.signal)) +
             FirstOutput(output);
    return false;
}

}  // namespace tovrek::host::delivery
