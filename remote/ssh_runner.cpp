// Runs OpenSSH's client as a child process, feeds its input and collects its output within a bound.
#include "remote/ssh_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/base/subprocess.h"
#include "platform/com/camera_slave.h"

namespace tovrek::remote {
namespace {

// Checks where ssh may go, runs it once under a deadline and puts a failed run into words.
// ParseDestination splits an address into host and port, and DestinationWithPort merges in a port
// given separately by building a URI and parsing it again. RunSsh turns the result into an
// argument list, waits, and sorts the ending into an SshRun, which RunFailureText reads together
// with the same bound. BoundedRemoteCommand puts a matching limit on the far side, and
// RunFailureText recognises the exit status that limit produces.
constexpr size_t kErrorsKept = 16 * 1024;

std::string LastNonEmptyLine(const std::string &text) {
    size_t end = text.size();
    while (end > 0) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            --end;
        }
        const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            return line;
        }
        end = from;
    }
    return std::string();
}

}  // namespace

// Works from the outside in: the length and characters of the whole text, then the scheme, the
// user, the form of the host and the port. *destination is written at the very end, so a refused
// text leaves it untouched.
bool ParseDestination(const std::string &text, Destination *destination, std::string *why) {
    constexpr size_t kMaxLength = 259;
    if (text.empty() || text.size() > kMaxLength) {
        *why = "empty or longer than 259 bytes";
        return false;
    }
    if (text[0] == '-') {
        *why = "it starts with '-', which ssh would read as an option";
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Refusing bytes from 0x7F up also means that isalnum below is asked about ASCII
        // characters alone.
        if (byte <= 0x20 || byte >= 0x7F) {
            *why = "it holds a blank, a control character or a byte that is not ASCII";
            return false;
        }
    }
    static const std::string kScheme = "ssh://";
    const bool uri = text.compare(0, kScheme.size(), kScheme) == 0;
    if (!uri && text.find("://") != std::string::npos) {
        *why = "ssh://[user@]host[:port] is the only address form ssh takes";
        return false;
    }
    std::string rest = uri ? text.substr(kScheme.size()) : text;
    std::string user;
    // The last '@' divides user from host, so "a@b@c" gives the user "a@b", which isName refuses
    // below.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest.erase(0, at + 1);
        if (user.empty()) {
            *why = "the user before '@' is empty";
            return false;
        }
    }
    std::string host = rest;
    std::string port;
    // Two colons tell an address from host:port: "::1" passes, "ab:22" does not. This looks at the
    // characters and not at the full grammar of an address.
    auto isIpv6 = [](const std::string &name) {
        return std::count(name.begin(), name.end(), ':') >= 2 &&
               name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    };
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // Without the scheme nothing may follow the closing bracket; with it, a ':' has to come
        // next.
        if (close == std::string::npos || !isIpv6(rest.substr(1, close - 1)) ||
            (close + 1 < rest.size() && (!uri || rest[close + 1] != ':'))) {
            *why = "[...] must hold an IPv6 address" +
                   std::string(uri ? ", followed by nothing or :port" : "");
            return false;
        }
        host = rest.substr(1, close - 1);
        // In "[::1]:2222" close is 4, so the port starts at index 6. An empty port means further
        // down that none was named, which is why a bare ':' has to be refused here.
        port = close + 1 < rest.size() ? rest.substr(close + 2) : std::string();
        if (close + 1 < rest.size() && port.empty()) {
            *why = "the port after ':' is empty";
            return false;
        }
    } else if (!isIpv6(rest) && rest.find(':') != std::string::npos) {
        if (!uri) {
            *why = "a port is written ssh://host:port, or given with --port";
            return false;
        }
        const size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            *why = "the port after ':' is empty";
            return false;
        }
    }
    auto isName = [](const std::string &name) {
        return !name.empty() && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
                   c == '-';
        });
    };
    if (!user.empty() && !isName(user)) {
        *why = "the user is not letters, digits, '.', '_' and '-' (not first)";
        return false;
    }
    if (!isIpv6(host) && !isName(host)) {
        *why = host.empty() ? std::string("the host is empty")
                            : "the host is not letters, digits, '.', '_' and '-' (not first), nor "
                              "an IPv6 address";
        return false;
    }
    int portNumber = 0;
    if (!port.empty()) {
        // Five digits at most keep atoi within 99999. Longer text and non-digits become 0 and fail
        // the range test along with a written 0, so a port of 0 in the result means that none was
        // named.
        const bool digits =
            port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        portNumber = digits ? std::atoi(port.c_str()) : 0;
        if (portNumber < 1 || portNumber > 65535) {
            *why = "the port " + port + " is not 1 to 65535";
            return false;
        }
    }
    destination->host = user.empty() ? host : user + "@" + host;
    destination->port = portNumber;
    return true;
}

// A port already in the text is accepted when it equals the given one. *combined is written before
// the last check, so its content counts only when this returns true.
bool DestinationWithPort(const std::string &text, int port, std::string *combined,
                         std::string *why) {
    Destination parsed;
    if (!ParseDestination(text, &parsed, why)) {
        return false;
    }
    if (port < 1 || port > 65535) {
        *why = "the port " + std::to_string(port) + " is not 1 to 65535";
        return false;
    }
    if (parsed.port != 0 && parsed.port != port) {
        *why = "it names port " + std::to_string(parsed.port) + ", --port " + std::to_string(port);
        return false;
    }
    const size_t at = parsed.host.rfind('@');
    const std::string user = at == std::string::npos ? std::string() : parsed.host.substr(0, at);
    const std::string host = at == std::string::npos ? parsed.host : parsed.host.substr(at + 1);
    *combined = "ssh://" + (user.empty() ? std::string() : user + "@") +
                (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(port);
    return ParseDestination(*combined, &parsed, why);
}

bool ParseRunBound(const std::string &text, std::chrono::milliseconds *bound) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Nine digits fit a long, so the range test sees the true number: "90" passes, "0" and "91" do
    // not. *bound is written on success alone, which SlaveRunBound relies on.
    const long seconds = std::atol(text.c_str());
    if (seconds < 1 || seconds > kMaxRunBoundSeconds) {
        return false;
    }
    *bound = std::chrono::seconds(seconds);
    return true;
}

std::chrono::milliseconds SlaveRunBound() {
    std::chrono::milliseconds bound(30000);
    const std::string value = platform::CameraSlaveCallerSetting("TOVREK_SLAVE_TIMEOUT");
    if (!value.empty()) {
        // The result needs no check: a value that is refused leaves the 30 s in place.
        ParseRunBound(value, &bound);
    }
    return bound;
}

std::string BoundedRemoteCommand(const std::string &command, std::chrono::milliseconds bound) {
    // Rounded up, so that the far side is not given less time than this one: 1500 ms gives 2. At
    // least 1, because timeout takes 0 as no limit at all.
    const auto seconds =
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(bound).count());
    return "timeout -k 5 " + std::to_string(seconds) + " " + command;
}

std::string OneLine(const std::string &text, size_t maxLength) {
    // The cut comes first and a replacement is one byte for one byte, so the result stays within
    // maxLength. Bytes from 0x80 up pass unchanged.
    std::string line = text.substr(0, maxLength);
    for (char &c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return line;
}

SshRun RunSsh(const Destination &destination, const std::string &configFile,
              const std::string &remoteCommand, const std::string &input,
              std::chrono::milliseconds bound, size_t outputLimit) {
    SshRun run;
    // Taken before ssh is started, so the time the start needs counts against the bound too.
    const auto deadline = platform::Subprocess::Clock::now() + bound;

    platform::SubprocessOptions options;
    options.argv = {"ssh"};
    options.searchPath = true;
    if (!configFile.empty()) {
        options.argv.insert(options.argv.end(), {"-F", configFile});
    }
    // BatchMode: no password or host-key question on a terminal that is not there. The server
    // alive checks end a connection whose peer vanished within about ten seconds. No terminal
    // (-T): the record travels as raw bytes on standard input.
    options.argv.insert(options.argv.end(),
                        {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                         "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2"});
    if (destination.port != 0) {
        options.argv.insert(options.argv.end(), {"-p", std::to_string(destination.port)});
    }
    // After "--" ssh reads no more options of its own, so the host cannot be taken for one. The
    // remote command is a single argument here and is split into words by the shell there.
    options.argv.insert(options.argv.end(), {"--", destination.host, remoteCommand});
    // A group of its own (the owner's way), so that a kill at the bound reaches what ssh
    // started, a ProxyCommand's children included.
    options.input = platform::SubprocessOptions::Input::kBytes;
    options.inputBytes = input;
    options.output = platform::SubprocessOptions::Stream::kCapture;
    options.errors = platform::SubprocessOptions::Stream::kCapture;
    options.outputLimit = outputLimit;
    options.stopAtOutputLimit = true;
    options.errorsLimit = kErrorsKept;

    platform::Subprocess ssh = platform::Subprocess::Start(std::move(options));
    if (!ssh.Started()) {
        // The failed step picks the first words and the system's error text completes them. The
        // outcome keeps its initial kNotStarted, for which RunFailureText returns problem as it
        // stands.
        switch (ssh.FailedStep()) {
            case platform::Subprocess::StartStep::kInputChannel:
                run.problem = "no socket for its input: ";
                break;
            case platform::Subprocess::StartStep::kOutputPipe:
                run.problem = "no pipe for its output: ";
                break;
            case platform::Subprocess::StartStep::kErrorsPipe:
                run.problem = "no pipe for its errors: ";
                break;
            default:
                run.problem = "ssh could not be started: ";
                break;
        }
        run.problem += std::strerror(ssh.StartError());
        return run;
    }
    const platform::Subprocess::WaitResult waited = ssh.Wait(deadline);
    // A failed wait leaves the outcome at kNotStarted as well, so problem reaches the log the same
    // way; output and exit status are not filled in.
    if (waited == platform::Subprocess::WaitResult::kFailed) {
        run.problem = std::string("poll failed: ") + std::strerror(ssh.WaitError());
        return run;
    }
    // Reached after a normal exit as well as at the bound or the output limit. The collected text
    // and the exit state are read after it.
    ssh.Kill();
    run.output = ssh.Output();
    run.errors = ssh.Errors();
    // How the wait ended is asked before how ssh ended: a run stopped from this side can also end
    // by a signal, and would otherwise be reported as kKilled.
    if (waited == platform::Subprocess::WaitResult::kTimedOut) {
        run.outcome = SshRun::Outcome::kTimedOut;
    } else if (waited == platform::Subprocess::WaitResult::kOutputTooLarge) {
        run.outcome = SshRun::Outcome::kOutputTooLarge;
    } else if (ssh.Exit().exited) {
        run.outcome = SshRun::Outcome::kExited;
        run.exitStatus = ssh.Exit().code;
    } else {
        run.outcome = SshRun::Outcome::kKilled;
        // In this outcome exitStatus carries a signal number and not an exit code; it is -1 when
        // no signal is known.
        run.exitStatus = ssh.Exit().signal != 0 ? ssh.Exit().signal : -1;
    }
    return run;
}

// The bound has to be the one the run was given, because SshRun does not keep it and the messages
// name it.
std::string RunFailureText(const SshRun &run, std::chrono::milliseconds bound) {
    const std::string said = OneLine(LastNonEmptyLine(run.errors));
    switch (run.outcome) {
        case SshRun::Outcome::kNotStarted:
            return run.problem;
        case SshRun::Outcome::kTimedOut:
            // duration_cast drops a fraction of a second; bounds from SlaveRunBound are whole
            // seconds and print exactly.
            return "no answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                   " s; the run was stopped";
        case SshRun::Outcome::kOutputTooLarge:
            return "the answer passed " + std::to_string(run.output.size()) +
                   " bytes; the run was stopped";
        case SshRun::Outcome::kKilled:
            return "ssh ended by signal " + std::to_string(run.exitStatus);
        case SshRun::Outcome::kExited:
            break;
    }
    // From here on ssh has exited by itself. Its status is that of the remote command, which it
    // passes on, or 255 for a failure of its own.
    if (run.exitStatus == 0) {
        return std::string();
    }
    // What ssh printed last says more than the number, so it stands alone when there is something
    // to show.
    if (run.exitStatus == 255) {
        return said.empty() ? "ssh failed (exit status 255)" : said;
    }
    // timeout exits with 124 when its limit runs out, so here the far side ended the command,
    // while kTimedOut above means that this side did.
    if (run.exitStatus == 124) {
        return "no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
               " s there; the command there was stopped";
    }
    // By shell convention 127 is a command that was not found and 126 one that was found but could
    // not be run.
    if (run.exitStatus == 126 || run.exitStatus == 127) {
        return "no usable tovrek-host there (exit status " + std::to_string(run.exitStatus) +
               (said.empty() ? std::string(")") : "): " + said);
    }
    // Other statuses are taken as the command's own, such as the 1 that goes with a refused store.
    return "tovrek-host there failed (exit status " + std::to_string(run.exitStatus) +
           (said.empty() ? std::string(")") : "): " + said);
}

}  // namespace tovrek::remote
