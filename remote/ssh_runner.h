// One run of OpenSSH's client: a fixed command on another computer, bounded in time and size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace remote {

// Whether a name may be given to ssh as the other computer: 1 to 259 bytes, no leading '-'
// (it would be read as an option), no blank and no control character (it would split or forge a
// line of the error log).
bool IsAcceptableHostName(const std::string &name);

// The bound of one run: 30 s, or TOVREK_SLAVE_TIMEOUT seconds (1 to 300) when that is set.
std::chrono::milliseconds SlaveRunBound();

struct SshRun {
    enum class Outcome {
        kExited,          // ssh ended by itself; exitStatus holds its status
        kNotStarted,      // ssh could not be started; problem says why
        kTimedOut,        // killed at the bound
        kOutputTooLarge,  // killed when its output passed the limit
        kKilled,          // ended by a signal it did not get from us; exitStatus holds it
    };
    Outcome outcome = Outcome::kNotStarted;
    int exitStatus = -1;
    std::string output;  // standard output, at most the limit
    std::string errors;  // the end of standard error
    std::string problem;
};

// Runs `ssh [-F $TOVREK_SLAVE_SSH_CONFIG] -o BatchMode=yes ... -- host remoteCommand` without a
// shell on this side, with `input` on its standard input. The user's keys, ssh_config and
// known_hosts decide everything else. The run is killed (its process group) and reaped at the
// bound. Blocks the calling thread for at most the bound; the caller has checked the host name.
SshRun RunSsh(const std::string &host, const std::string &remoteCommand, const std::string &input,
              std::chrono::milliseconds bound, size_t outputLimit);

// One line saying why a run gave no usable answer ("" when it exited with status 0), for the
// error log: ssh's own last words for its failures (unknown host, refused, host key), the
// remote shell's for a missing program, the bound for a hang.
std::string RunFailureText(const SshRun &run, std::chrono::milliseconds bound);

// Text from the other side made safe for one log line: control characters become '?', at most
// maxLength bytes.
std::string OneLine(const std::string &text, size_t maxLength = 200);

}  // namespace remote
