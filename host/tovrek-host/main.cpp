// tovrek-host: the host application of the camera server and the user's command line.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/commands/web_command.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "platform/base/state_dirs.h"
#include "system/network_cameras_store.h"

#ifndef TOVREK_VERSION
#error "the build gives TOVREK_VERSION and TOVREK_BUILD_TYPE"
#endif

namespace tovrek::host {

namespace {

// Turns the first argument into a call of the matching entry in one command table and turns the
// outcome into an exit code. Help and --version are answered first, without the network camera
// source being installed. For the other names main installs that source, looks the name up and
// passes on the remaining arguments. Exceptions derived from std::exception that a command throws
// end here as a message on stderr, with bad usage kept apart from failure. The same table feeds
// the usage text, so a new entry becomes both callable and listed.
struct Command {
    const char *name;
    int (*run)(const Args &);
    const char *summary;
};

// The usage text lists the entries in this order. Names must be unique, as the lookup in main runs
// the first match.
const Command kCommands[] = {
    {"install", InstallCommand, "register the camera server and publish the install root"},
    {"uninstall", UninstallCommand, "unregister it (data is kept)"},
    {"devices", DevicesCommand, "list the video capture devices"},
    {"cameras", CamerasCommand, "list, add, show, set and delete the cameras"},
    {"synthetic", SyntheticCommand, "describe synthetic cameras (no hardware needed)"},
    {"network", NetworkCommand, "define network cameras (RTSP, HTTP MJPEG or JPEG)"},
    {"run", RunCommand, "run the cameras (the resident host)"},
    {"arm", ArmCommand, "arm the running host (new leave time)"},
    {"disarm", DisarmCommand, "switch detection off"},
    {"mode", ModeCommand, "store a system mode and reset the alarm state"},
    {"status", StatusCommand, "show what the running host shows"},
    {"comm", CommCommand, "how alarms reach you: e-mail, MQTT, a command; FTP upload"},
    {"web", web::WebCommand, "the users of the web server (live view, pictures, status)"},
    {"setup", SetupCommand, "open the camera list on the desktop (Find, Setup, Delete)"},
    {"view", ViewCommand, "watch a camera's live picture in a window"},
    {"logs", LogsCommand, "print (and follow) the history and error logs"},
    {"admin-start", AdminStartCommand, "run bremlint and show the user's session"},
    {"demo", DemoCommand, "one complete alarm episode on a synthetic camera"},
    {"slave-answer", SlaveAnswerCommand,
     "for machines: answers another computer's camera slave over SSH"},
};

void PrintUsage(std::ostream &out) {
    out << "usage: tovrek-host COMMAND [ARGS...]   (tovrek-host COMMAND --help for details)\n"
           "       tovrek-host --version\n\n";
    for (const Command &command : kCommands) {
        // Pads the name column to 13 characters: "logs" gets 9 spaces and "slave-answer", with 12
        // letters, gets 1. A name longer than 13 would wrap the unsigned subtraction to a huge
        // count and make the string constructor throw, so widen the column before adding one.
        out << "  " << command.name << std::string(13 - std::strlen(command.name), ' ')
            << command.summary << "\n";
    }
}

// What a bug report needs first: which build this is, which module it would load and where the
// settings are. A question creates nothing: as root the settings directory would be made by
// merely asking for it, and opening the settings store makes an empty one.
void PrintVersion(std::ostream &out) {
    out << "tovrek-host " << TOVREK_VERSION << " (" << TOVREK_BUILD_TYPE << " build)\n";
    std::string settings;
    // Only when all three hold, no override in the environment, running as root and no directory
    // yet, is the path spelled out here instead of asked for. It has to stay the same as the one
    // DurableStateDir gives root.
    if (std::getenv("TOVREK_PLATFORM_DIR") == nullptr && ::geteuid() == 0 &&
        ::access("/var/lib/tovrek", F_OK) != 0) {
        settings = "/var/lib/tovrek";
    } else {
        settings = platform::DurableStateDir();
    }
    const bool stored = ::access((settings + "/registry/machine.db").c_str(), F_OK) == 0;
    // The registered path is looked up only if the database file already exists. Without it the
    // module stays empty and is reported as not installed below.
    const std::string module = stored ? RegisteredModulePath() : std::string();
    if (module.empty()) {
        out << "module:   not installed (tovrek-host install --root DIR registers "
            << DefaultModulePath() << ")\n";
    } else if (::access(module.c_str(), R_OK) != 0) {
        out << "module:   " << module << " (registered, but the file is missing)\n";
    } else {
        out << "module:   " << module << "\n";
    }
    out << "settings: " << settings << (stored ? "" : " (none stored yet)") << "\n";
}

}  // namespace

}  // namespace tovrek::host

int main(int argc, char **argv) {
    // Called without a command, the usage goes to stderr with a usage error; asked for by name, it
    // goes to stdout with success, so it can be piped.
    if (argc < 2) {
        tovrek::host::PrintUsage(std::cerr);
        return tovrek::host::kExitUsage;
    }
    // Held as a std::string so that the comparisons below, including those with the table's char
    // pointers, compare text and not addresses.
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        tovrek::host::PrintUsage(std::cout);
        return tovrek::host::kExitOk;
    }
    if (name == "--version") {
        if (argc > 2) {
            std::cerr << "tovrek-host --version: unexpected argument '" << argv[2] << "'\n";
            return tovrek::host::kExitUsage;
        }
        // The lookup loop's handlers do not cover this path, so it needs its own.
        try {
            tovrek::host::PrintVersion(std::cout);
        } catch (const std::exception &error) {
            std::cerr << "tovrek-host --version: " << error.what() << "\n";
            return tovrek::host::kExitFailure;
        }
        return tovrek::host::kExitOk;
    }
    // Drops the program and command names: "tovrek-host logs --follow" passes on just "--follow",
    // and a bare "tovrek-host logs" gives an empty list.
    const tovrek::host::Args args(argv + 2, argv + argc);
    // The program's own media layer (devices, cameras add, setup's checks) sees the network
    // cameras as the module's does.
    tovrek::system::InstallNetworkCameraSource();
    for (const tovrek::host::Command &command : tovrek::host::kCommands) {
        if (name != command.name) {
            continue;
        }
        try {
            return command.run(args);
        } catch (const tovrek::host::UsageError &error) {
            // Handlers are tried in order, so this one stands before the general one, which would
            // also catch a usage error derived from std::exception and end it as a plain failure
            // without the pointer to --help.
            std::cerr << "tovrek-host " << name << ": " << error.what() << "\n"
                      << "see 'tovrek-host " << name << " --help'\n";
            return tovrek::host::kExitUsage;
        } catch (const std::exception &error) {
            std::cerr << "tovrek-host " << name << ": " << error.what() << "\n";
            return tovrek::host::kExitFailure;
        }
    }
    // Reached only when no table entry matched, since a match returns from inside the loop, by its
    // result or through a handler.
    std::cerr << "tovrek-host: unknown command '" << name << "'\n";
    tovrek::host::PrintUsage(std::cerr);
    return tovrek::host::kExitUsage;
}
