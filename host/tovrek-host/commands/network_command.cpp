// network: the network cameras (RTSP, HTTP MJPEG streams, HTTP JPEG pictures) this computer
// takes as capture devices: adding, listing, deleting and checking their definitions.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "platform/com/com_apartment.h"
#include "platform/media/network_cameras.h"
#include "server/camera_settings.h"
#include "system/network_cameras_store.h"

namespace tovrek::host {
namespace {

// Manages the stored definitions of network cameras from the command line. NetworkCommand picks
// the subcommand, has ParsedArgs check its options and hands over to a handler that opens the
// settings store and loads the definitions through LoadOrFail. Adding validates the arguments
// first, then the name against the present capture devices, and only then reads a password and
// stores. Listing and adding share PrintDefinition, which shows whether a password is set but not
// its text. Checking changes nothing in the store: it probes the camera and reports what came
// back. Bad arguments and store errors leave the handlers as exceptions.
const char kNetworkHelp[] =
    "usage: tovrek-host network list\n"
    "       tovrek-host network add --name NAME --url URL [--user USER] [--password-stdin]\n"
    "                               [--transport tcp|udp] [--add-camera]\n"
    "       tovrek-host network delete N\n"
    "       tovrek-host network check N [--timeout SECONDS]\n"
    "\n"
    "Network cameras are capture devices reached over the network: an RTSP stream (H.264 or\n"
    "H.265), an HTTP MJPEG stream, or a JPEG picture fetched over HTTP at the camera's rate.\n"
    "  --name NAME        the device's friendly name (must not be taken by another device)\n"
    "  --url URL          rtsp://, rtsps://, http:// or https://, without user or password\n"
    "  --user USER        the user the camera asks for\n"
    "  --password-stdin   read the password from the first line of standard input; it is\n"
    "                     stored enciphered and shown as (set), never printed\n"
    "  --transport T      RTSP over tcp (default) or udp\n"
    "  --add-camera       also add a camera record for it (as 'cameras add --device NAME')\n"
    "  --timeout SECONDS  check: how long to wait for the first frame, 1 to 120 (default 20)\n";

// The display name under which a camera record refers to a definition: number 3 gives
// "@network:3". NetworkDelete compares it with stored cameras' device display names, so changing
// the form would cut existing camera records off from that check.
std::string Moniker(int number) {
    return "@network:" + std::to_string(number);
}

// The cast to unsigned char matters where char is signed: the first byte of a UTF-8 "é", 0xC3,
// would otherwise compare as -61, fall below 0x20 and be taken for a control character. Tab,
// carriage return and DEL (0x7f) do count as control characters; an empty text has none.
bool HasControlCharacter(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The first line of standard input, without its line end; echo off and a prompt when it is a
// terminal. Read byte by byte up to the limit, so that nothing after the line is taken from a
// caller that goes on using the stream.
std::string ReadPasswordLine() {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    // quiet becomes true only after both the old settings were fetched and echo was switched off,
    // so the restore further down never writes the zeroed struct to the terminal.
    termios saved{};
    bool quiet = false;
    if (terminal) {
        // The prompt goes to standard error and is flushed at once, because the read below
        // bypasses the C++ streams and would not flush it.
        std::cerr << "password: " << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios noEcho = saved;
            noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho) == 0;
        }
    }
    std::string line;
    bool tooLong = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        // A signal that interrupts the read is no end of input, so the same byte is asked for
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of input ends the line as a newline does, so a password piped without a final
        // newline is accepted.
        if (got <= 0 || c == '\n') {
            break;
        }
        // The line may grow one byte past the limit to leave room for a carriage return. With a
        // limit of 4, "abcd" plus CR and newline holds 5 bytes here and passes once the CR is
        // dropped; "abcde" also holds 5 but is refused by the second length check; a sixth byte
        // that is not the newline stops the loop.
        if (line.size() > system::kMaxNetworkPasswordLength) {
            tooLong = true;
            break;
        }
        line.push_back(c);
    }
    // The terminal gets its settings back before any of the checks below can throw; otherwise a
    // refused password would leave the user's shell without echo. TCSAFLUSH also discards typed
    // input that was not read, such as the rest of an overlong line.
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // The Enter that ended the password was not echoed, so the cursor is still on the prompt's
    // line.
    if (terminal) {
        std::cerr << "\n";
    }
    if (tooLong) {
        throw UsageError("the password is longer than " +
                         std::to_string(system::kMaxNetworkPasswordLength) + " bytes");
    }
    // Input with CR LF line ends leaves the CR behind. Just one is dropped: a second would stay in
    // the line and be refused as a control character.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > system::kMaxNetworkPasswordLength) {
        throw UsageError("the password is longer than " +
                         std::to_string(system::kMaxNetworkPasswordLength) + " bytes");
    }
    // Tested after the CR is gone, so a bare CR LF counts as empty too. An empty password is what
    // PrintDefinition shows as (none), so giving the option must yield at least one byte.
    if (line.empty()) {
        throw UsageError("--password-stdin: standard input held no password");
    }
    if (HasControlCharacter(line)) {
        throw UsageError("the password holds a control character");
    }
    return line;
}

// Turns a failed load into a StoreFailure, so that callers can take an empty list to mean that
// nothing is defined. NetworkAdd depends on this, as it derives the new number from the list.
std::vector<system::StoredNetworkCamera> LoadOrFail(system::SettingsStore &store) {
    std::vector<system::StoredNetworkCamera> cameras;
    if (!LoadNetworkCameras(store, &cameras)) {
        throw StoreFailure("the settings store cannot be read (" +
                           std::string(system::kSettingsRootKey) + system::kNetworkCamerasKey +
                           ")");
    }
    return cameras;
}

// Returns a pointer into the caller's vector, valid as long as that vector lives unchanged, or
// null when no entry has the number. The record's state is not looked at, so a damaged definition
// is found as well and can be deleted.
const system::StoredNetworkCamera *FindDefinition(
    const std::vector<system::StoredNetworkCamera> &cameras, int number) {
    for (const system::StoredNetworkCamera &camera : cameras) {
        if (camera.config.number == number) {
            return &camera;
        }
    }
    return nullptr;
}

// Prints one line per definition. Of a damaged record only the number is used, since its other
// fields cannot be relied on; the number is what the delete command needs.
void PrintDefinition(std::ostream &out, const system::StoredNetworkCamera &camera) {
    const tovrek::media::NetworkCameraConfig &config = camera.config;
    out << config.number << "  ";
    if (camera.state != system::RecordState::kStored) {
        out << "damaged record ('tovrek-host network delete " << config.number << "' removes it)\n";
        return;
    }
    out << "\"" << PrintableDeviceName(config.name) << "\"  " << tovrek::media::ShownUrl(config.url)
        << "  user "
        << (config.user.empty() ? std::string("(none)") : PrintableDeviceName(config.user))
        << ", password " << (config.password.empty() ? "(none)" : "(set)");
    const std::string scheme = config.url.substr(0, config.url.find(':'));
    if (scheme == "rtsp" || scheme == "rtsps") {
        out << ", " << config.transport;
    }
    out << "  (" << Moniker(config.number) << ")\n";
}

// Stores a definition and, with --add-camera, a camera record that uses it. The checks run from
// cheap to costly: the arguments, the listing of present devices, then the password and the store.
// A refusal before AddNetworkCamera therefore leaves the store without a new definition.
int NetworkAdd(const ParsedArgs &parsed) {
    const std::optional<std::string> name = parsed.Value("name");
    if (!name || name->empty()) {
        throw UsageError("--name NAME is required");
    }
    if (name->size() > system::kMaxNetworkNameLength) {
        throw UsageError("--name is at most " + std::to_string(system::kMaxNetworkNameLength) +
                         " characters");
    }
    if (!IsCleanDeviceName(*name)) {
        throw UsageError("--name must be UTF-8 text without control characters, got '" +
                         PrintableDeviceName(*name) + "'");
    }
    const std::optional<std::string> url = parsed.Value("url");
    if (!url) {
        throw UsageError("--url URL is required");
    }
    // The reason never repeats the URL: a refused one may carry a password.
    system::NetworkUrlParts parts;
    std::string reason;
    // On success parts holds the pieces of the URL; the scheme decides about the transport and the
    // certificate note, and host and port go into the camera record.
    if (!system::CheckNetworkCameraUrl(*url, &parts, &reason)) {
        throw UsageError("--url: " + reason);
    }
    tovrek::media::NetworkCameraConfig config;
    config.name = *name;
    config.url = *url;
    config.user = parsed.Value("user").value_or("");
    if (config.user.size() > system::kMaxNetworkUserLength) {
        throw UsageError("--user is at most " + std::to_string(system::kMaxNetworkUserLength) +
                         " characters");
    }
    if (HasControlCharacter(config.user)) {
        throw UsageError("--user holds a control character");
    }
    const bool rtsp = parts.scheme == "rtsp" || parts.scheme == "rtsps";
    // Without the option config keeps its default transport. The value is checked before the
    // scheme, so a mistyped transport on an HTTP camera is reported as a bad value first.
    if (auto transport = parsed.Value("transport")) {
        if (*transport != "tcp" && *transport != "udp") {
            throw UsageError("--transport must be tcp or udp, got '" +
                             PrintableDeviceName(*transport) + "'");
        }
        if (!rtsp) {
            throw UsageError("--transport is for RTSP cameras only");
        }
        config.transport = *transport;
    }
    platform::ComApartment apartment;
    // Cameras are added by device name ('cameras add --device NAME'), so two devices of one name
    // could not be told apart there. The listed devices are a temporary that ends with this
    // condition; the pointer found in it may be compared with null but not kept.
    if (FindDevice(ListCaptureDevices(false), *name) != nullptr) {
        throw UsageError("a capture device named '" + PrintableDeviceName(*name) +
                         "' already exists");
    }
    // Read last, so that a command line refused above never swallows the caller's input.
    if (parsed.Flag("password-stdin")) {
        config.password = ReadPasswordLine();
    }
    system::SettingsStore store;
    const std::vector<system::StoredNetworkCamera> cameras = LoadOrFail(store);
    // The number comes from the list loaded just before, so that load has to come first. It must
    // be set before AddNetworkCamera, which stores the config as it stands.
    config.number = system::NextNetworkCameraNumber(store, cameras);
    if (!system::AddNetworkCamera(store, config)) {
        std::fill(config.password.begin(), config.password.end(), '\0');
        throw StoreFailure("the settings store refused the definition");
    }
    system::StoredNetworkCamera added;
    // The printing and the login test below work on this copy, because the password in config is
    // overwritten with zero bytes right after it is taken.
    added.config = config;
    std::fill(config.password.begin(), config.password.end(), '\0');
    std::cout << "network camera ";
    PrintDefinition(std::cout, added);
    if (parts.scheme == "rtsps") {
        std::cout << "note: this build does not check an rtsps:// camera's certificate: the "
                     "login and pictures are hidden from listeners on the network, but not "
                     "from an impostor answering in the camera's place\n";
    }
    if (parsed.Flag("add-camera")) {
        // The camera record's IP record carries where the camera is for tools that read it;
        // the password stays in the definition alone.
        const bool hasLogin = !added.config.user.empty() || !added.config.password.empty();
        const std::string user = added.config.user;
        const std::string host = parts.host;
        const int port = parts.port;
        // The definition is already stored at this point, and nothing here takes it back if adding
        // the camera fails. The result of AddCamera becomes the result of the command.
        return AddCamera(*name, std::nullopt, {}, [&](server::CameraSettings &settings) {
            settings.SetIpAddress(
                host.size() < sizeof(server::CameraIpRecord::ipAddress) ? host.c_str() : "");
            settings.SetIpPort(port);
            settings.SetIpUserName(
                user.size() < sizeof(server::CameraIpRecord::ipUserName) ? user.c_str() : "");
            settings.SetIpPassword("");
            settings.SetIpLoginRequired(hasLogin ? 1 : 0);
        });
    }
    std::cout << "add it as a camera: tovrek-host cameras add --device \""
              << PrintableDeviceName(*name) << "\"\n";
    return kExitOk;
}

int NetworkList() {
    system::SettingsStore store;
    const std::vector<system::StoredNetworkCamera> cameras = LoadOrFail(store);
    if (cameras.empty()) {
        std::cout << "no network camera is defined\n";
    }
    for (const system::StoredNetworkCamera &camera : cameras) {
        PrintDefinition(std::cout, camera);
    }
    return kExitOk;
}

int NetworkDelete(const ParsedArgs &parsed) {
    // The upper bound of INT32_MAX keeps the cast to int from changing the number. Positional()[0]
    // exists because NetworkCommand has already demanded exactly one argument.
    const int number = static_cast<int>(
        ParseInteger(parsed.Positional()[0], "network camera number", 0, INT32_MAX));
    system::SettingsStore store;
    const std::vector<system::StoredNetworkCamera> cameras = LoadOrFail(store);
    if (FindDefinition(cameras, number) == nullptr) {
        throw UsageError("no network camera " + std::to_string(number) + " is defined");
    }
    if (!system::DeleteNetworkCamera(store, number)) {
        throw StoreFailure("the settings store refused to delete network camera " +
                           std::to_string(number));
    }
    std::cout << "deleted network camera " << number << "\n";
    // Runs after the deletion and changes no camera record: it names the cameras whose device was
    // this definition, so that the user can remove them.
    for (const StoredCamera &camera : LoadStoredCameras()) {
        if (camera.settings->GetDeviceDisplayName() == Moniker(number)) {
            std::cout << "camera " << camera.settings->GetCameraNumber()
                      << " used it and now reports it disconnected ('tovrek-host cameras delete "
                      << camera.settings->GetCameraNumber() << "' removes it)\n";
        }
    }
    return kExitOk;
}

int NetworkCheck(const ParsedArgs &parsed) {
    const int number = static_cast<int>(
        ParseInteger(parsed.Positional()[0], "network camera number", 0, INT32_MAX));
    // The default goes through the same parser as a typed value, so the range of 1 to 120 seconds
    // holds for both.
    const int timeoutSeconds =
        static_cast<int>(ParseInteger(parsed.Value("timeout").value_or("20"), "--timeout", 1, 120));
    system::SettingsStore store;
    std::vector<system::StoredNetworkCamera> cameras = LoadOrFail(store);
    auto camera = std::find_if(cameras.begin(), cameras.end(), [number](const auto &stored) {
        return stored.config.number == number;
    });
    if (camera == cameras.end()) {
        throw UsageError("no network camera " + std::to_string(number) + " is defined");
    }
    if (camera->state != system::RecordState::kStored) {
        std::cerr << "tovrek-host network check: the definition of network camera " << number
                  << " is damaged\n";
        return kExitFailure;
    }
    // std::endl flushes the line before the probe, which may wait for the whole timeout without
    // printing anything.
    std::cout << "checking network camera " << number << " ("
              << tovrek::media::ShownUrl(camera->config.url) << ")" << std::endl;
    const tovrek::media::NetworkProbe probe =
        tovrek::media::ProbeNetworkCamera(camera->config, std::chrono::seconds(timeoutSeconds));
    // The probe needs the password, so the loaded ones are overwritten only after it. This loop
    // covers the whole list, not just the camera checked, and runs before the result is looked at,
    // so a failed probe does not skip it.
    for (system::StoredNetworkCamera &stored : cameras) {
        std::fill(stored.config.password.begin(), stored.config.password.end(), '\0');
    }
    if (!probe.ok) {
        std::cerr << "tovrek-host network check: " << probe.error << "\n";
        return kExitFailure;
    }
    // The text "unknown" stays when the probe gives no positive rate; a rate of 24.996 is shown as
    // "25.00 fps".
    char rate[32] = "unknown";
    if (probe.frameRate > 0) {
        std::snprintf(rate, sizeof rate, "%.2f fps", probe.frameRate);
    }
    char first[32];
    // Seconds are turned into whole milliseconds: 0.4567 is shown as "457 ms".
    std::snprintf(first, sizeof first, "%.0f ms", probe.firstFrameSeconds * 1000);
    std::cout << "codec: " << PrintableDeviceName(probe.codec) << "\nsize: " << probe.width << "x"
              << probe.height << "\nrate: " << rate << "\nfirst frame after: " << first << "\n";
    return kExitOk;
}

}  // namespace

int NetworkCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kNetworkHelp;
        return kExitOk;
    }
    if (args.empty()) {
        throw UsageError("missing subcommand (list, add, delete, check)");
    }
    const std::string &sub = args[0];
    // Stepping past the first argument relies on the empty case having been refused above.
    const Args rest(args.begin() + 1, args.end());
    CompletePendingRenumber();
    if (sub == "add") {
        ParsedArgs parsed(rest, {"add-camera", "password-stdin"},
                          {"name", "url", "user", "transport"});
        // Not repeated: a URL typed without --url may carry a password.
        if (!parsed.Positional().empty()) {
            throw UsageError("unexpected argument (the URL goes after --url)");
        }
        return NetworkAdd(parsed);
    }
    if (sub == "list") {
        // A temporary is enough here: list takes no options or arguments, so the parsed result
        // serves just to refuse any that were given.
        ParsedArgs(rest, {}, {}).ExpectPositional(0, 0);
        return NetworkList();
    }
    if (sub == "delete") {
        ParsedArgs parsed(rest, {}, {});
        parsed.ExpectPositional(1, 1);
        return NetworkDelete(parsed);
    }
    if (sub == "check") {
        ParsedArgs parsed(rest, {}, {"timeout"});
        parsed.ExpectPositional(1, 1);
        return NetworkCheck(parsed);
    }
    throw UsageError("unknown subcommand '" + sub + "' (list, add, delete, check)");
}

}  // namespace tovrek::host
