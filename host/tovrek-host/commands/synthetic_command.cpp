// synthetic: the synthetic cameras that stand in for devices (a still scene, noise, a scripted
// intruder, a clip played in a loop).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "host/tovrek-host/common/synthetic_cameras.h"
#include "platform/com/com_apartment.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/registry/registry.h"

namespace tovrek::host {
namespace {

// Keeps synthetic capture devices as numbered registry keys and lets the user add, list and delete
// them. The dispatcher finishes a pending camera renumbering, then picks the subcommand from the
// first argument. Adding turns the options into one configuration, checks it and its clip,
// compares the name with the present capture devices, and then writes it under the lowest free
// number. Listing and deleting work on the same keys, so the number shown by the list is the one
// the deletion takes. Wrong input is thrown as UsageError, while a registry refusal is printed and
// returned as a failure code.
const char kSyntheticHelp[] =
    "usage: tovrek-host synthetic list\n"
    "       tovrek-host synthetic add --name NAME [--scene SCENE] [--enter S] [--leave S]\n"
    "                                 [--size WxH] [--rate FPS] [--file PATH]\n"
    "                                 [--inputs LIST] [--add-camera]\n"
    "       tovrek-host synthetic delete N\n"
    "\n"
    "Synthetic cameras are capture devices rendered in real time, for trying the system\n"
    "without a camera.\n"
    "  --name NAME     the device's friendly name (must not be taken by another device)\n"
    "  --scene SCENE   still, noise, intruder (default) or file\n"
    "  --enter S       intruder: second of the stream at which the intruder enters (default 2)\n"
    "  --leave S       intruder: second at which it has left (default 6); the script repeats\n"
    "                  every enter + leave seconds\n"
    "  --size WxH      frame size (default 320x240); the camera renders any even size\n"
    "  --rate FPS      frames per second, 1 to 120 (default 10)\n"
    "  --file PATH     file scene (implied by --file): raw BGR24 frames of the frame size, or\n"
    "                  a 4:2:0 Y4M stream (scaled to the frame size); checked when added\n"
    "  --inputs LIST   crossbar inputs, e.g. \"Composite;S-Video;Tuner\"\n"
    "  --add-camera    also add a camera record for it (as 'cameras add --device NAME')\n";

// A clip is read here as the camera will read it, so that a missing file, a Y4M stream that is
// not one or raw frames of another size are said now rather than in the error log later. A FIFO
// is not read: its writer's frames belong to the camera. Returns a note; throws UsageError.
std::string CheckClip(const tovrek::media::SyntheticCameraConfig &config) {
    // The call follows symbolic links, so a link to a FIFO is treated as the FIFO itself.
    struct stat info {};
    if (::stat(config.path.c_str(), &info) != 0) {
        throw UsageError("--file " + config.path + ": " + std::strerror(errno));
    }
    // This has to come before the clip is read: opening a FIFO here could block until a writer
    // appears, and would consume frames meant for the camera.
    if (S_ISFIFO(info.st_mode)) {
        return "the FIFO " + config.path +
               " is read when the camera starts: raw BGR24 frames of the frame size, or a Y4M "
               "stream\n";
    }
    // The provider makes sizes even, and reads the clip at that size.
    const tovrek::media::ClipFrames clip =
        tovrek::media::ReadClip(config.path, config.width & ~1u, config.height & ~1u);
    // Parse and size problems arrive as text in the clip, not as an exception, and are turned into
    // a usage error here so that the caller stores nothing.
    if (!clip.error.empty()) {
        throw UsageError("--file " + config.path + ": " + clip.error);
    }
    return "the clip holds " + std::to_string(clip.frames.size()) + " frame(s)\n";
}

// Works in a fixed order: options, clip, device name, free number, registry write. Each check
// leaves by an exception before the write, so a refused command leaves no description behind.
int SyntheticAdd(const ParsedArgs &parsed) {
    const std::optional<std::string> name = parsed.Value("name");
    if (!name || name->empty()) {
        throw UsageError("--name NAME is required");
    }
    // The limit counts bytes of the UTF-8 text, not letters: a name of 130 two-byte letters has
    // 260 bytes and is refused.
    if (name->size() > 259) {
        throw UsageError("--name is at most 259 characters");
    }
    // The refused name is echoed in its printable form, so that control characters in it do not
    // reach the terminal.
    if (!IsCleanDeviceName(*name)) {
        throw UsageError("--name must be UTF-8 text without control characters, got '" +
                         PrintableDeviceName(*name) + "'");
    }
    tovrek::media::SyntheticCameraConfig config;
    config.friendlyName = *name;
    // A clip given without a scene is meant to be played.
    config.scene = parsed.Value("scene").value_or(parsed.Value("file") ? "file" : "intruder");
    // The default chosen above passes through the same check as a typed scene. With --file alone
    // the scene is file; with --file and --scene still it stays still, and the check for --file
    // further down refuses the pair.
    const std::set<std::string> scenes = {"still", "noise", "intruder", "file"};
    if (scenes.count(config.scene) == 0) {
        throw UsageError("--scene must be still, noise, intruder or file, got '" + config.scene +
                         "'");
    }
    // An option the scene ignores would leave the user waiting for something that never
    // happens (an intruder at second 5 of a still picture).
    for (const char *option : {"enter", "leave"}) {
        if (parsed.Value(option) && config.scene != "intruder") {
            throw UsageError(std::string("--") + option + " is only for the intruder scene, not " +
                             config.scene);
        }
    }
    if (parsed.Value("file") && config.scene != "file") {
        throw UsageError("--file is only for the file scene, not " + config.scene);
    }
    // An option that is not given leaves the default of the configuration in place, here and for
    // the options that follow.
    if (auto enter = parsed.Value("enter")) {
        config.enterSecond = static_cast<DWORD>(ParseInteger(*enter, "--enter", 0, 3600));
    }
    if (auto leave = parsed.Value("leave")) {
        config.leaveSecond = static_cast<DWORD>(ParseInteger(*leave, "--leave", 1, 3600));
    }
    // Compares the final values, so a single option can clash with a default: --enter 8 alone is
    // refused, because the intruder would still leave at second 6. Equal seconds are refused too.
    if (config.scene == "intruder" && config.leaveSecond <= config.enterSecond) {
        throw UsageError("--leave must be after --enter");
    }
    if (auto size = parsed.Value("size")) {
        // Splits at the first x of either case: 640x480 gives 640 and 480. A second x stays in the
        // height text and is left to the number parser.
        const size_t x = size->find_first_of("xX");
        if (x == std::string::npos) {
            throw UsageError("--size must be WIDTHxHEIGHT, got '" + *size + "'");
        }
        config.width = static_cast<DWORD>(ParseInteger(size->substr(0, x), "width", 16, 4096));
        config.height = static_cast<DWORD>(ParseInteger(size->substr(x + 1), "height", 16, 4096));
    }
    if (auto rate = parsed.Value("rate")) {
        config.frameRate = static_cast<DWORD>(ParseInteger(*rate, "--rate", 1, 120));
    }
    // The path is stored for a later reader, whose working directory may differ from this one, so
    // a relative path is resolved now.
    if (auto file = parsed.Value("file")) {
        config.path = AbsolutePath(*file);
    }
    if (config.scene == "file" && config.path.empty()) {
        throw UsageError("the file scene needs --file PATH");
    }
    // Runs once scene, size and path are final, since raw frames can be checked only against the
    // size they will be read at. The note is kept back and printed after the camera has been
    // stored.
    const std::string clipNote = config.scene == "file" ? CheckClip(config) : std::string();
    config.inputs = parsed.Value("inputs").value_or("");

    // Must exist before the devices are listed, and lives until the function returns, so it also
    // spans the AddCamera call at the end.
    platform::ComApartment apartment;
    // Cameras are added by device name, as the last lines of this function do, so a second device
    // of the same name would make that choice ambiguous.
    if (FindDevice(ListCaptureDevices(false), *name) != nullptr) {
        throw UsageError("a capture device named '" + *name + "' already exists");
    }
    // A key that does not start with a number counts as 0, which merely keeps 0 from being given
    // out.
    std::set<int> used;
    for (const std::string &key : SyntheticKeys()) {
        used.insert(std::atoi(key.c_str()));
    }
    int number = 0;
    // Takes the lowest gap: with keys 0, 1 and 3 the new camera becomes 2. Numbers of deleted
    // cameras are therefore used again.
    while (used.count(number) != 0) {
        ++number;
    }
    if (tovrek::media::WriteSyntheticCamera(number, config) != ERROR_SUCCESS) {
        std::cerr << "tovrek-host synthetic add: the registry refused the description\n";
        return kExitFailure;
    }
    std::cout << "synthetic camera " << number << ": \"" << config.friendlyName << "\", "
              << config.scene << " " << config.width << "x" << config.height << " at "
              << config.frameRate << " fps";
    if (config.scene == "intruder") {
        std::cout << ", intruder from second " << config.enterSecond << " to "
                  << config.leaveSecond;
    }
    std::cout << "\n" << clipNote;
    // The result of AddCamera becomes the result of the command. The description written above
    // stays in the registry whatever that result is.
    if (parsed.Flag("add-camera")) {
        return AddCamera(*name, std::nullopt, {});
    }
    std::cout << "add it as a camera: tovrek-host cameras add --device \"" << config.friendlyName
              << "\"\n";
    return kExitOk;
}

}  // namespace

int SyntheticCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kSyntheticHelp;
        return kExitOk;
    }
    if (args.empty()) {
        throw UsageError("missing subcommand (list, add, delete)");
    }
    // A reference into the caller's arguments, valid for the whole call; the check for an empty
    // list above must come first.
    const std::string &sub = args[0];
    const Args rest(args.begin() + 1, args.end());
    // A renumbering killed before its picture directories moved is finished first, so that
    // no command sees a camera beside another camera's pictures.
    CompletePendingRenumber();
    if (sub == "add") {
        ParsedArgs parsed(rest, {"add-camera"},
                          {"name", "scene", "enter", "leave", "size", "rate", "file", "inputs"});
        parsed.ExpectPositional(0, 0);
        return SyntheticAdd(parsed);
    }
    if (sub == "list") {
        ParsedArgs(rest, {}, {}).ExpectPositional(0, 0);
        const std::vector<std::string> keys = SyntheticKeys();
        // An empty list is a normal answer, not a failure: the loop below does nothing and the
        // command succeeds.
        if (keys.empty()) {
            std::cout << "no synthetic camera is described\n";
        }
        for (const std::string &key : keys) {
            tovrek::media::SyntheticCameraConfig config;
            // Keys whose description cannot be read are passed over, and the remaining ones are
            // still listed.
            if (tovrek::media::ReadSyntheticCamera(key, &config)) {
                // Name and scene come from the registry, which other programs can write too, so
                // both are made printable again despite the checks made when adding.
                std::cout << key << "  \"" << PrintableDeviceName(config.friendlyName) << "\"  "
                          << PrintableDeviceName(config.scene) << " " << config.width << "x"
                          << config.height << " " << config.frameRate << " fps";
                if (config.scene == "intruder") {
                    std::cout << ", enter " << config.enterSecond << " s, leave "
                              << config.leaveSecond << " s";
                }
                std::cout << "  (@synthetic:" << key << ")\n";
            }
        }
        return kExitOk;
    }
    if (sub == "delete") {
        ParsedArgs parsed(rest, {}, {});
        parsed.ExpectPositional(1, 1);
        // The argument is converted to a number and back, so the text compared with the keys and
        // put into the registry path is plain decimal digits.
        const std::string key = std::to_string(
            ParseInteger(parsed.Positional()[0], "synthetic camera number", 0, INT32_MAX));
        // An unknown number is a usage error, kept apart from a registry refusal, which returns a
        // failure code below.
        const std::vector<std::string> keys = SyntheticKeys();
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            throw UsageError("no synthetic camera " + key + " is described");
        }
        const std::string path = std::string(tovrek::media::kSyntheticCamerasKey) + "\\" + key;
        // Removes the key with everything below it. Camera records that name this device are not
        // touched.
        if (RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS) {
            std::cerr << "tovrek-host synthetic delete: the registry refused\n";
            return kExitFailure;
        }
        std::cout << "deleted synthetic camera " << key
                  << " (cameras using it now report it disconnected)\n";
        return kExitOk;
    }
    throw UsageError("unknown subcommand '" + sub + "' (list, add, delete)");
}

}  // namespace tovrek::host
