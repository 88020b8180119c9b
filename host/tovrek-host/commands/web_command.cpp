// tovrek-host web user add|remove|list: the web server's users, whose passwords are read
// without echo (or from standard input) and stored only as salted hashes.
#include "host/tovrek-host/commands/web_command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/web/web_settings.h"
#include "system/settings_store.h"

namespace tovrek::host::web {

namespace {

// Edits the web server's user list as one load, change and save of the whole web record. Adding
// and removing change the record in memory and meet at a single save, so each earlier exit leaves
// the stored users as they were. Passwords come from standard input, with a prompt, hidden typing
// and a second entry when that is a terminal, and as one plain line otherwise.
const char kWebHelp[] =
    "usage: tovrek-host web user add NAME     (password from the terminal, or from stdin)\n"
    "       tovrek-host web user remove NAME\n"
    "       tovrek-host web user list\n"
    "\n"
    "The users of the web server inside 'tovrek-host run'. With at least one user every page\n"
    "needs a login, and only a logged-in user can arm, disarm or set the mode from the\n"
    "browser. Passwords are stored as salted PBKDF2-HMAC-SHA256 hashes, never in the clear.\n"
    "Where it listens: 'tovrek-host comm set web.port=N web.address=A web.certFile=F\n"
    "web.keyFile=K'. A running host takes a change when it is started again.\n";

// One line of standard input, echo switched off when it is a terminal. False at end of input.
bool ReadPassword(const std::string &prompt, std::string *password) {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        // The prompt goes to standard error, which keeps it out of redirected output, and is
        // flushed before the read blocks.
        std::cerr << prompt << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            // Only echo is cleared, so line editing still works. Applying it with TCSAFLUSH also
            // drops unread input typed while echo was still on.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    // An empty line counts as read and gives an empty password; false means the input ended before
    // any character.
    const bool read = static_cast<bool>(std::getline(std::cin, *password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line is ended here.
        std::cerr << "\n";
    }
    // Input with Windows line ends leaves a carriage return after getline: "secret\r\n" arrives as
    // "secret\r" and would otherwise be hashed with it.
    if (!password->empty() && password->back() == '\r') {
        password->pop_back();
    }
    return read;
}

}  // namespace

int WebCommand(const std::vector<std::string> &args) {
    // Only the header-only parts of the command line's plumbing: this library sits below the
    // host's own.
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string &arg) { return arg == "--help" || arg == "-h"; })) {
        std::cout << kWebHelp;
        return kExitOk;
    }
    // The size test comes first, as both args[0] and args[1] are read from here on.
    if (args.size() < 2 || args[0] != "user") {
        throw UsageError("expected 'user add NAME', 'user remove NAME' or 'user list'");
    }
    const std::string &sub = args[1];
    system::SettingsStore store;
    WebRecord record = LoadWebRecord(store);
    if (sub == "list" && args.size() == 2) {
        for (const std::string &name : UserNames(record)) {
            std::cout << name << "\n";
        }
        return kExitOk;
    }
    if (args.size() != 3 || (sub != "add" && sub != "remove")) {
        throw UsageError("expected 'user add NAME', 'user remove NAME' or 'user list'");
    }
    const std::string &name = args[2];
    if (sub == "remove") {
        // The name is not checked for form here: one that breaks the rules for new users is simply
        // looked up like the rest.
        if (!RemoveUser(record, name)) {
            std::cerr << "tovrek-host web: no user \"" << name << "\"\n";
            return kExitFailure;
        }
    } else {
        if (!ValidUserName(name)) {
            throw UsageError("a user name is 1 to 63 letters, digits, '.', '_' or '-'");
        }
        std::string password;
        if (!ReadPassword("Password for " + name + ": ", &password)) {
            std::cerr << "tovrek-host web: no password given\n";
            return kExitFailure;
        }
        // The repeat catches typing errors that hidden input conceals. Piped input is asked once,
        // so a script supplies a single line.
        if (::isatty(STDIN_FILENO) != 0) {
            std::string again;
            if (!ReadPassword("Again: ", &again) || again != password) {
                std::cerr << "tovrek-host web: the passwords differ; nothing changed\n";
                return kExitFailure;
            }
        }
        std::string error;
        if (!SetUserPassword(record, name, password, &error)) {
            std::cerr << "tovrek-host web: " << error << "; nothing changed\n";
            return kExitFailure;
        }
    }
    // Both subcommands store their change here; until this succeeds it exists in memory alone.
    if (!SaveWebRecord(store, record)) {
        std::cerr << "tovrek-host web: the web record could not be stored; nothing changed\n";
        return kExitFailure;
    }
    std::cout << (sub == "add" ? "stored the password hash of " : "removed ") << name
              << "; a running host uses it when started again\n";
    return kExitOk;
}

}  // namespace tovrek::host::web
