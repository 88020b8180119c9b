// One run of OpenSSH's client: a fixed command on another computer, bounded in time and size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tovrek::remote {

// Where ssh goes: the destination it is given after "--", and the port when one was named.
struct Destination {
    std::string host;  // [user@]host
    int port = 0;      // 0: what ssh_config or ssh itself says
};

// Reads a destination as the commands and the slave take it: `[user@]host` (a Host of
// ssh_config, a host name or an address) or `ssh://[user@]host[:port]` (an IPv6 address in
// brackets there). Strict, because ssh expands the host into the user's ProxyCommand and
// reads a leading '-' as an option: at most 259 bytes; a user and a host of letters, digits,
// '.', '_' and '-', neither starting with '-' (an IPv6 address: hex digits, ':' and '.'); a
// port 1 to 65535. False with *why saying what is wrong.
bool ParseDestination(const std::string &text, Destination *destination, std::string *why);

// `text` with `port` (from --port): ssh://[user@]host:port. False with *why when text is not a
// destination or already names another port.
bool DestinationWithPort(const std::string &text, int port, std::string *combined,
                         std::string *why);

// The bound of one run: 30 s, or TOVREK_SLAVE_TIMEOUT seconds (1 to kMaxRunBoundSeconds) as
// the caller of the slave has it.
inline constexpr long kMaxRunBoundSeconds = 90;
std::chrono::milliseconds SlaveRunBound();
// Reads a TOVREK_SLAVE_TIMEOUT value; false for anything but 1 to kMaxRunBoundSeconds.
bool ParseRunBound(const std::string &text, std::chrono::milliseconds *bound);

// The command run there, under coreutils' timeout with the run's bound: when the run is
// stopped here, the connection's end does not stop a command without a terminal, so it
// stops itself (SIGTERM, SIGKILL 5 s later), with whatever it started.
std::string BoundedRemoteCommand(const std::string &command, std::chrono::milliseconds bound);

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

// Runs `ssh [-F configFile] -o BatchMode=yes ... [-p port] -- host remoteCommand` without a
// shell on this side, with `input` on its standard input. The user's keys, ssh_config and
// known_hosts decide everything else. The run is killed (its process group) and reaped at the
// bound. Blocks the calling thread for at most the bound.
SshRun RunSsh(const Destination &destination, const std::string &configFile,
              const std::string &remoteCommand, const std::string &input,
              std::chrono::milliseconds bound, size_t outputLimit);

// One line saying why a run gave no usable answer ("" when it exited with status 0), for the
// error log: ssh's own last words for its failures (unknown host, refused, host key), the
// remote shell's for a missing program, the bound for a hang.
std::string RunFailureText(const SshRun &run, std::chrono::milliseconds bound);

// Text from the other side made safe for one log line: control characters become '?', at most
// maxLength bytes.
std::string OneLine(const std::string &text, size_t maxLength = 200);

}  // namespace tovrek::remote
