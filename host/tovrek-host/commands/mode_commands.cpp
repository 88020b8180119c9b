// arm, disarm and mode: requests to the running host over its control channel. Without a
// running host the mode is stored, so that the next 'run' starts the way it was left.
#include <unistd.h>

#include <iostream>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/run/control_channel.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

// Turns each command into a one-line request such as "arm" or "mode 4" and hands it to a shared
// helper. That helper either relays the answer of the running host or, when there is none, stores
// the mode and writes the history entry itself. The commands differ only in the request, the mode
// to store and the wording, while `mode` also checks its number and adds a note about delivery.
const char kArmHelp[] =
    "usage: tovrek-host arm\n"
    "\n"
    "Arms the cameras: stores system mode 5 and has the running host switch detection on and\n"
    "call ResetDetect, so that every camera starts a new leave time; then stores mode 3, in\n"
    "which alarm messages are released to the PostBox. Without a running host the mode is\n"
    "stored and the next 'run' starts armed. The history log records who armed, and when.\n";

const char kDisarmHelp[] =
    "usage: tovrek-host disarm\n"
    "\n"
    "Switches detection off (live capture goes on) and stores system mode 1 ('disarmed'), so\n"
    "that a restarted host stays disarmed. The history log records who disarmed, and when.\n";

const char kModeHelp[] =
    "usage: tovrek-host mode N\n"
    "\n"
    "Stores system mode N in the global record, then the running host calls ResetDetect:\n"
    "  3  ends the current episode; the cameras stay armed and wait for a new first motion\n"
    "     (alarm messages are released only in mode 3)\n"
    "  4  puts every camera into the alarm phase at once\n"
    "  1  detection off (what 'disarm' stores)\n"
    "  5  restarts the leave time (the value of a fresh installation)\n"
    "Other values are refused. Alarms in a mode other than 3 are not delivered.\n"
    "Each change is written to the history log with who made it.\n";

// Sends the request; without a host, stores the mode instead (when one is given) and writes
// who changed it to the history log, as the host does.
int Request(const std::string &request, std::optional<int32_t> modeWithoutHost,
            const std::string &withoutHost, const std::string &change) {
    std::string reply;
    bool refused = false;
    // True means that a host answered, which is not yet success: a reply starting with "error:"
    // gives the failure exit code. On false, `reply` holds the text for the error message.
    if (SendControlRequest(request, &reply, &refused)) {
        std::cout << reply;
        return reply.rfind("error:", 0) == 0 ? kExitFailure : kExitOk;
    }
    // A refusal means that a host is there but did not take the request. Storing the mode then
    // would go round the running host, so the command fails and changes nothing.
    if (!modeWithoutHost || refused) {
        std::cerr << "tovrek-host: " << reply << "\n";
        return kExitFailure;
    }
    system::SettingsStore store;
    if (!StoreSystemMode(store, *modeWithoutHost)) {
        std::cerr << "tovrek-host: no tovrek-host is running, and system mode " << *modeWithoutHost
                  << " could not be stored in the settings store; nothing changed\n";
        return kExitFailure;
    }
    std::cout << "no tovrek-host is running: stored system mode " << *modeWithoutHost << "; "
              << withoutHost << "\n";
    // The mode is already stored at this point and stays so; the failure code only tells the
    // caller that the history lacks the entry. The real user id is passed, so the entry names who
    // started the command.
    if (!RecordModeChange(change, ::getuid(), "without a running host")) {
        std::cerr << "tovrek-host: " << kUnrecordedChange << "\n";
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

int ArmCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kArmHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    // Stores the armed mode directly when no host runs, without the passage through mode 5 that a
    // running host makes, since no camera is there to start a leave time.
    return Request("arm", system::kModeArmed, "the next 'run' starts armed", "armed (mode 3)");
}

int DisarmCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kDisarmHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    return Request("disarm", system::kModeDisarmed, "the next 'run' starts disarmed",
                   "disarmed (mode 1)");
}

int ModeCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kModeHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {});
    parsed.ExpectPositional(1, 1);
    const auto mode =
        static_cast<int32_t>(ParseInteger(parsed.Positional()[0], "mode", INT32_MIN, INT32_MAX));
    if (!IsKnownMode(mode)) {
        throw UsageError("mode must be " + KnownModesText() + ", got " + std::to_string(mode));
    }
    // The number goes out as text in the request and as a value for the case without a host, both
    // from the same checked variable.
    const int code = Request("mode " + std::to_string(mode), mode, "the next 'run' reads it",
                             "set mode " + std::to_string(mode) + " (" + DescribeMode(mode) + ")");
    // The note follows success only, whether the host took the mode or it was merely stored; after
    // a failure it would describe a mode that may not be in force.
    if (code == kExitOk) {
        std::cout << ModeDeliveryNote(mode);
    }
    return code;
}

}  // namespace tovrek::host
