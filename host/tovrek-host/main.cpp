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

namespace {

struct Command {
    const char *name;
    int (*run)(const host::Args &);
    const char *summary;
};

const Command kCommands[] = {
    {"install", host::InstallCommand, "register the camera server and publish the install root"},
    {"uninstall", host::UninstallCommand, "unregister it (data is kept)"},
    {"devices", host::DevicesCommand, "list the video capture devices"},
    {"cameras", host::CamerasCommand, "list, add, show, set and delete the cameras"},
    {"synthetic", host::SyntheticCommand, "describe synthetic cameras (no hardware needed)"},
    {"network", host::NetworkCommand, "define network cameras (RTSP, HTTP MJPEG or JPEG)"},
    {"run", host::RunCommand, "run the cameras (the resident host)"},
    {"arm", host::ArmCommand, "arm the running host (new leave time)"},
    {"disarm", host::DisarmCommand, "switch detection off"},
    {"mode", host::ModeCommand, "store a system mode and reset the alarm state"},
    {"status", host::StatusCommand, "show what the running host shows"},
    {"comm", host::CommCommand, "how alarms reach you: e-mail, MQTT, a command; FTP upload"},
    {"web", web::WebCommand, "the users of the web server (live view, pictures, status)"},
    {"setup", host::SetupCommand, "open the camera list on the desktop (Find, Setup, Delete)"},
    {"view", host::ViewCommand, "watch a camera's live picture in a window"},
    {"logs", host::LogsCommand, "print (and follow) the history and error logs"},
    {"admin-start", host::AdminStartCommand, "run bremlint and show the user's session"},
    {"demo", host::DemoCommand, "one complete alarm episode on a synthetic camera"},
    {"slave-answer", host::SlaveAnswerCommand,
     "for machines: answers another computer's camera slave over SSH"},
};

void PrintUsage(std::ostream &out) {
    out << "usage: tovrek-host COMMAND [ARGS...]   (tovrek-host COMMAND --help for details)\n"
           "       tovrek-host --version\n\n";
    for (const Command &command : kCommands) {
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
    if (std::getenv("TOVREK_PLATFORM_DIR") == nullptr && ::geteuid() == 0 &&
        ::access("/var/lib/tovrek", F_OK) != 0) {
        settings = "/var/lib/tovrek";
    } else {
        settings = platform::DurableStateDir();
    }
    const bool stored = ::access((settings + "/registry/machine.db").c_str(), F_OK) == 0;
    const std::string module = stored ? host::RegisteredModulePath() : std::string();
    if (module.empty()) {
        out << "module:   not installed (tovrek-host install --root DIR registers "
            << host::DefaultModulePath() << ")\n";
    } else if (::access(module.c_str(), R_OK) != 0) {
        out << "module:   " << module << " (registered, but the file is missing)\n";
    } else {
        out << "module:   " << module << "\n";
    }
    out << "settings: " << settings << (stored ? "" : " (none stored yet)") << "\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        PrintUsage(std::cerr);
        return host::kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(std::cout);
        return host::kExitOk;
    }
    if (name == "--version") {
        if (argc > 2) {
            std::cerr << "tovrek-host --version: unexpected argument '" << argv[2] << "'\n";
            return host::kExitUsage;
        }
        try {
            PrintVersion(std::cout);
        } catch (const std::exception &error) {
            std::cerr << "tovrek-host --version: " << error.what() << "\n";
            return host::kExitFailure;
        }
        return host::kExitOk;
    }
    const host::Args args(argv + 2, argv + argc);
    // The program's own media layer (devices, cameras add, setup's checks) sees the network
    // cameras as the module's does.
    InstallNetworkCameraSource();
    for (const Command &command : kCommands) {
        if (name != command.name) {
            continue;
        }
        try {
            return command.run(args);
        } catch (const host::UsageError &error) {
            std::cerr << "tovrek-host " << name << ": " << error.what() << "\n"
                      << "see 'tovrek-host " << name << " --help'\n";
            return host::kExitUsage;
        } catch (const std::exception &error) {
            std::cerr << "tovrek-host " << name << ": " << error.what() << "\n";
            return host::kExitFailure;
        }
    }
    std::cerr << "tovrek-host: unknown command '" << name << "'\n";
    PrintUsage(std::cerr);
    return host::kExitUsage;
}
