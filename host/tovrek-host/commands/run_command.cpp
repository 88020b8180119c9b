// run: the resident host. It creates the host's events and the global record, loads CAM through
// COM, starts preview and detection, shows one status line per camera and the events of the
// alarm episodes, answers the control channel, and stops cleanly on SIGINT or SIGTERM.
#include <iostream>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/run/host_application.h"

namespace tovrek::host {
namespace {

const char kRunHelp[] =
    "usage: tovrek-host run [--no-preview] [--no-detect] [--demo-camera]\n"
    "\n"
    "The resident host: loads the camera server, starts the cameras and shows one status line\n"
    "per camera (frames analysed per second, alarm phase, pictures written, messages released)\n"
    "and the events of each alarm episode. It runs until Ctrl+C or SIGTERM. Only one host runs\n"
    "at a time; control it from another shell with arm, disarm, mode N and status.\n"
    "\n"
    "Detection starts armed (a new leave time) unless the stored mode is 'disarmed'.\n"
    "  --no-preview    do not switch live capture on (cameras then run only while detecting)\n"
    "  --no-detect     do not switch detection on at start\n"
    "  --demo-camera   with no camera configured, add a synthetic camera with a scripted\n"
    "                  intruder (leave and enter time 10 s, intruder from second 15 to 30)\n";

}  // namespace

int RunCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kRunHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {"no-preview", "no-detect", "demo-camera"}, {});
    parsed.ExpectPositional(0, 0);
    RunOptions options;
    options.preview = !parsed.Flag("no-preview");
    options.detect = !parsed.Flag("no-detect");
    options.demoCamera = parsed.Flag("demo-camera");
    HostApplication application(options);
    return application.Run();
}

}  // namespace tovrek::host
