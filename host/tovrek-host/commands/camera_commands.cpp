// cameras: the camera records, here and on other computers.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "host/tovrek-host/common/synthetic_cameras.h"
#include "host/tovrek-host/run/control_channel.h"
#include "platform/com/camera_slave.h"
#include "platform/com/com_apartment.h"
#include "platform/com/com_base.h"
#include "platform/com/local_server.h"
#include "platform/media/network_cameras.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/registry/registry.h"
#include "remote/camera_slave_object.h"
#include "remote/ssh_runner.h"
#include "system/latin1_text.h"
#include "system/network_cameras_store.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

// Carries out the `cameras` subcommands on the stored camera records. CamerasCommand picks the
// branch; those that change something load the records, check the request in memory, store, and
// only then print the outcome and ask a running host to reload. Bad input leaves as a UsageError
// and a refused or unusable record as a StoreFailure. Calls to other computers go through a COM
// camera slave held by SlaveUse, with ErrorLogTail remembering the log's end beforehand so that a
// failed call can be explained.
const char kCamerasHelp[] =
    "usage: tovrek-host cameras list\n"
    "       tovrek-host cameras add --device NAME [--name TEXT] [FIELD=VALUE...]\n"
    "       tovrek-host cameras show N\n"
    "       tovrek-host cameras set [--force] N FIELD=VALUE...\n"
    "       tovrek-host cameras delete N\n"
    "       tovrek-host cameras check-remote [--port N] HOST\n"
    "       tovrek-host cameras find-remote [--first N] [--port N] HOST\n"
    "\n"
    "The stored cameras (encrypted records). A new camera gets the next number and the name\n"
    "\"Camera N\" unless --name is given; deleting a camera renumbers the others 0, 1, ...\n"
    "NAME is a device's friendly or display name as 'tovrek-host devices' shows it.\n"
    "A running host restarts its cameras after every change. A damaged record is reported\n"
    "(with its registry key) and never overwritten, unless 'set --force' replaces it with the\n"
    "defaults and the given fields. Each camera's pictures (Alarm/CamN) follow it when the\n"
    "cameras are renumbered; a deleted camera's go to Alarm/Deleted.\n"
    "\n"
    "Cameras of another computer (docs/remote.md): check-remote asks whether the computer\n"
    "HOST answers over SSH with a tovrek-host this one understands; find-remote stores its\n"
    "cameras here, numbered from N (default: the number of stored cameras), each camera once,\n"
    "with HOST as the way to reach them: 'set' on such a camera sends the record there, and\n"
    "'list' shows the computer. HOST is what ssh is given: a Host of ~/.ssh/config, a host\n"
    "name or an address, each with an optional user@, or ssh://[user@]host[:port]; --port N\n"
    "gives the port otherwise. A HOST starting with '-' or holding blanks, control characters\n"
    "or characters other than letters, digits, '.', '_' and '-' is refused.\n"
    "\n"
    "Fields (ranges of the camera setup):\n"
    "  name=TEXT                  the camera's name (not empty, at most 259 characters)\n"
    "  size=WIDTHxHEIGHT|device   capture size, or the device's own (a new camera takes the\n"
    "                             size its device is in). A present device is held to the\n"
    "                             sizes it lists, or to its range when it scales: the capture\n"
    "                             itself does not scale\n";

// Builds the number fields' help from the field table, so a field added there shows up here with
// its range. The 26-character column lines up with the fixed text for name and size above.
// snprintf cuts a line at 159 characters, newline included, so a field's meaning has to stay
// short.
std::string FieldsHelp() {
    std::string text;
    for (const CameraField &field : EditableNumberFields()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-26s %d to %d: %s\n",
                      (std::string(field.name) + "=N").c_str(), field.min, field.max,
                      field.meaning);
        text += line;
    }
    return text;
}

// Called after the store has succeeded. When the request does not get through, nothing is printed
// and the command still counts as done, because the records are already stored.
void TellRunningHost() {
    std::string reply;
    if (SendControlRequest("reload", &reply)) {
        std::cout << reply;
    }
}

// The lower bound refuses negative numbers and the upper bound makes the cast to int32_t lossless.
int32_t CameraNumberArgument(const std::string &text) {
    return static_cast<int32_t>(ParseInteger(text, "camera number", 0, INT32_MAX));
}

// The result refers into `cameras`, so the caller must keep that vector alive and unchanged for as
// long as it uses the camera.
const StoredCamera &RequireCamera(const std::vector<StoredCamera> &cameras, int32_t number) {
    const StoredCamera *camera = FindCamera(cameras, number);
    if (camera == nullptr) {
        throw UsageError("no camera " + std::to_string(number) +
                         " is stored ('tovrek-host cameras list' shows them)");
    }
    return *camera;
}

// Names the record by the problem text noted while loading, or by its registry path when there is
// none.
std::string DamagedText(const StoredCamera &camera) {
    return "the record of camera " + std::to_string(camera.settings->GetCameraNumber()) + " (" +
           (camera.problem.empty() ? CameraRecordPath(camera.key) : camera.problem) +
           ") is damaged: it does not decipher or is not a camera record";
}

// A camera the user names must be one the camera list can run: intact and alone with its
// number.
const StoredCamera &RequireIntactCamera(const std::vector<StoredCamera> &cameras, int32_t number) {
    // An unknown number is the user's mistake and throws UsageError inside RequireCamera; a known
    // number with an unusable record throws StoreFailure here, so the two cases stay distinct for
    // the caller.
    const StoredCamera &camera = RequireCamera(cameras, number);
    if (camera.state != system::RecordState::kStored) {
        throw StoreFailure(DamagedText(camera));
    }
    return camera;
}

std::string SizeText(int32_t width, int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Whether the assignments set a size of their own (not "device").
bool AssignsSize(const std::vector<std::string> &assignments) {
    // The last size assignment decides, as it does when the assignments are applied in order:
    // "size=640x480 size=device" gives false, the reverse order gives true.
    bool sized = false;
    for (const std::string &assignment : assignments) {
        // Splits at the first '='. For "size=640x480" the field is "size" and the value starts at
        // index 5. Without '=' the field is the whole text, and the start index equals its length,
        // so the value is empty instead of substr throwing.
        std::string field = assignment.substr(0, assignment.find('='));
        std::string value =
            assignment.substr(field.size() < assignment.size() ? field.size() + 1 : field.size());
        // Both halves are lower-cased, so "Size=DEVICE" counts as the device's own size too.
        std::transform(field.begin(), field.end(), field.begin(), ::tolower);
        std::transform(value.begin(), value.end(), value.begin(), ::tolower);
        if (field == "size") {
            sized = value != "device";
        }
    }
    return sized;
}

// The capture does not scale: a size the device does not take is refused by the device, the
// camera logs "Cannot set capture size" and runs at the device's own size, so the pictures are
// not what was asked. A present device is therefore held to its sizes, and the user is told
// which it has. Returns a note to print; throws UsageError for a size the device lacks.
std::string CheckSizeForDevice(const server::CameraSettings &settings,
                               const std::vector<CaptureDeviceInfo> &devices) {
    int32_t width = 0, height = 0;
    settings.GetFrameRect(nullptr, nullptr, &width, &height);
    const std::string wanted = SizeText(width, height);
    // Looked up by display name, while the messages show the friendly name. An absent device is no
    // error: its sizes cannot be known now, so the caller gets a note and may still store the
    // size.
    const CaptureDeviceInfo *device = FindDevice(devices, settings.GetDeviceDisplayName());
    if (device == nullptr) {
        return "note: the device " + PrintableDeviceName(settings.GetDeviceFriendlyName()) +
               " is not present, so " + wanted +
               " was not checked; a size the device lacks is not scaled: the camera logs "
               "\"Cannot set capture size\" and runs at the device's own size\n";
    }
    // An exact match with a listed size needs no note, even for a device that scales.
    for (const CaptureDeviceInfo::Size &size : device->sizes) {
        if (size.width == width && size.height == height) {
            return std::string();
        }
    }
    std::string listed;
    for (const CaptureDeviceInfo::Size &size : device->sizes) {
        listed += (listed.empty() ? "" : ", ") + SizeText(size.width, size.height);
    }
    const std::string name = PrintableDeviceName(device->friendlyName, true);
    if (device->anySize) {
        // The step counts from zero, not from the minimum. With a range of 160x120 to 1920x1080
        // and a step of 8, 648x480 is accepted, while 644x480 is refused because 644 % 8 is 4. The
        // step is a divisor here, so a device with anySize set must have a step of at least 1.
        const bool inRange = width >= device->minSize.width && width <= device->maxSize.width &&
                             height >= device->minSize.height && height <= device->maxSize.height &&
                             width % device->sizeStep == 0 && height % device->sizeStep == 0;
        const std::string range =
            SizeText(device->minSize.width, device->minSize.height) + " to " +
            SizeText(device->maxSize.width, device->maxSize.height) +
            (device->sizeStep > 1 ? " in steps of " + std::to_string(device->sizeStep) : "");
        // A size in range but not listed is allowed, and the note tells the user that the device
        // will scale to reach it.
        if (inRange) {
            return "note: " + wanted + " is not one of the sizes " + name + " lists (" + listed +
                   "); it takes any size from " + range +
                   " and scales its picture to it (the capture itself never scales)\n";
        }
        throw UsageError("the device " + name + " does not take " + wanted + ": its sizes are " +
                         listed + ", or any size from " + range);
    }
    // Reached when the device has only its listed sizes and the wanted one is not among them. An
    // empty list ends here too, so a present device that lists nothing refuses each explicit size.
    throw UsageError("the device " + name + " has no size " + wanted +
                     "; its sizes: " + (listed.empty() ? std::string("none listed") : listed) +
                     " (the capture does not scale; size=device keeps the device's own)");
}

// Connects once to the network camera behind `displayName` ("@network:N") so that the opens
// that follow in this process know its stream's size; a note when it could not.
std::string LearnNetworkCameraSize(const std::string &displayName) {
    // The caller must have checked the "@network:" prefix, which is cut off here unseen.
    int number = -1;
    const std::string digits = displayName.substr(std::strlen("@network:"));
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must fill the whole rest of the name: "@network:3" gives 3, while "@network:3x"
    // and "@network:" are given up without a note.
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return std::string();
    }
    system::SettingsStore store;
    std::vector<system::StoredNetworkCamera> definitions;
    if (!system::LoadNetworkCameras(store, &definitions)) {
        return std::string();
    }
    std::string note;
    // Definitions whose record is not intact are passed over, even if their number matches.
    for (system::StoredNetworkCamera &definition : definitions) {
        if (definition.config.number == number &&
            definition.state == system::RecordState::kStored) {
            std::string reason;
            // Only the failure produces text. On success the learned format shows up when the
            // caller lists the devices again.
            if (!tovrek::media::LearnNetworkCameraFormat(definition.config, &reason)) {
                note = "note: the camera did not answer (" + reason +
                       "), so its size is not known: it is added at 640x480 and its pictures "
                       "are scaled to that ('tovrek-host network check " +
                       std::to_string(number) + "' tells its size, 'cameras set' changes it)\n";
            }
        }
        // Done for each definition loaded, not just the matching one, which is why the loop does
        // not stop at a match.
        std::fill(definition.config.password.begin(), definition.config.password.end(), '\0');
    }
    return note;
}

// The size the device is in, so that a new camera never asks for one the device lacks; the
// device's own (0x0, filled in when it runs) when the size is not known.
void StoreOrFail(server::CameraSettings &settings, const std::string &what) {
    // Throws before the callers print their success lines or tell the running host, so neither
    // happens for a record that was not stored.
    if (!settings.SaveSettings()) {
        throw StoreFailure("the settings store refused " + what + " (" +
                           CameraRecordPath(std::to_string(settings.GetCameraNumber())) +
                           "); nothing was changed");
    }
}

}  // namespace

// Everything that can refuse the request comes before the store: device lookup, duplicate check,
// assignments and size check. `fill` may be empty; otherwise it gets the settings last, after the
// size check, so what it sets is stored unchecked by this function.
int AddCamera(const std::string &deviceName, const std::optional<std::string> &name,
              const std::vector<std::string> &assignments,
              const std::function<void(server::CameraSettings &)> &fill) {
    platform::ComApartment apartment;
    std::vector<CaptureDeviceInfo> devices = ListCaptureDevices(true);
    const CaptureDeviceInfo *device = FindDevice(devices, deviceName);
    if (device == nullptr) {
        throw UsageError("no capture device named '" + deviceName +
                         "' is present ('tovrek-host devices' lists them)");
    }
    std::string learnNote;
    if (device->displayName.rfind("@network:", 0) == 0) {
        // Listing never connects to a network camera, so it lists VGA until its stream is
        // known; the one being added is asked once, so that it is stored at its own size.
        const std::string displayName = device->displayName;
        learnNote = LearnNetworkCameraSize(displayName);
        // Replacing the vector invalidates `device`, which points into it. The display name was
        // therefore copied first, and the device is looked up again by it.
        devices = ListCaptureDevices(true);
        device = FindDevice(devices, displayName);
        if (device == nullptr) {
            throw UsageError("the capture device '" + PrintableDeviceName(displayName) +
                             "' went away");
        }
    }
    const std::vector<StoredCamera> cameras = LoadStoredCameras();
    const std::string computer = LocalComputerName();
    // One device may serve only one camera on a computer, so a second add is refused and the
    // message names the camera that has it.
    if (const StoredCamera *existing =
            FindCameraWithDevice(cameras, device->displayName, computer)) {
        throw UsageError("the device " + device->displayName + " is already camera " +
                         std::to_string(existing->settings->GetCameraNumber()) + " (\"" +
                         system::Latin1ToUtf8(existing->settings->GetCameraName()) + "\")");
    }
    server::CameraSettings settings;
    // Number and name are both derived from the list loaded above, so a camera stored by another
    // process after that load is not taken into account.
    settings.SetCameraNumber(NextCameraNumber(cameras));
    settings.SetDeviceFriendlyName(device->friendlyName.c_str());
    settings.SetDeviceDisplayName(device->displayName.c_str());
    settings.SetCameraName(NextCameraName(cameras).c_str());
    // A legacy driver is added switched off, as the camera list does, so that a device also
    // listed through its modern driver is not used twice.
    settings.SetEnabled(device->modernDriver ? 1 : 0);
    settings.SetComputerName(computer.c_str());
    // Sets the starting size before the assignments run, so that a size= given by the user
    // replaces it.
    TakeDeviceSize(settings, *device);
    // --name goes through the same parser as the assignments and so meets the same checks. It is
    // applied first, so a name= among the assignments wins over it.
    if (name) {
        ApplyFieldAssignment(settings, "name=" + *name);
    }
    for (const std::string &assignment : assignments) {
        ApplyFieldAssignment(settings, assignment);
    }
    // Only a size the user chose is checked; the size taken from the device itself needs no check.
    const std::string sizeNote =
        AssignsSize(assignments) ? CheckSizeForDevice(settings, devices) : std::string();
    if (fill) {
        fill(settings);
    }
    StoreOrFail(settings, "the new camera");
    // The notes are held back until the store has succeeded, so a refused camera prints no remark
    // about how it was added.
    std::cout << learnNote << sizeNote;
    std::cout << "added camera " << settings.GetCameraNumber() << " \""
              << system::Latin1ToUtf8(settings.GetCameraName()) << "\" for "
              << system::Latin1ToUtf8(device->friendlyName) << " (" << device->displayName << ")\n";
    if (!device->modernDriver) {
        std::cout << "the device has a legacy driver: the camera is disabled "
                     "(tovrek-host cameras set "
                  << settings.GetCameraNumber() << " enabled=1)\n";
    }
    TellRunningHost();
    return kExitOk;
}

namespace {

// The camera slave as the dialogs create it. Where no server program serves the class, this
// process registers the class object itself and serves it, so that the commands work where the
// program is not installed. Created and released on the constructing thread.
class SlaveUse {
public:
    // Tries to create the slave, falls back to serving the class from this process, then asks for
    // the slave interface. Each stage runs only if the one before allows it, and `hr` keeps the
    // result that Get and Result report.
    SlaveUse() {
        ComPtr<IUnknown> unknown;
        hr = CoCreateInstance(platform::CLSID_CameraSlave, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_IUnknown, unknown.PutVoid());
        // Only an unregistered class leads to the fallback. Other errors come from a server that
        // is registered but failing, and they stay in `hr` to be reported.
        if (hr == REGDB_E_CLASSNOTREG) {
            ComPtr<IUnknown> classObject;
            if (SUCCEEDED(
                    remote::CreateCameraSlaveClassObject(IID_IUnknown, classObject.PutVoid())) &&
                SUCCEEDED(CoRegisterClassObject(platform::CLSID_CameraSlave, classObject.Get(),
                                                CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                                &cookie))) {
                // The same call as before, which can now find the class object registered a moment
                // ago. If registering failed, this is skipped and `hr` still says that the class
                // is not registered.
                hr = CoCreateInstance(platform::CLSID_CameraSlave, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IUnknown, unknown.PutVoid());
            }
        }
        if (SUCCEEDED(hr)) {
            hr = unknown.As(platform::IID_ICameraSlave, &slave);
        }
    }
    // The slave is released before its class object is revoked. A cookie of 0 means that this
    // process registered nothing, so there is nothing to revoke.
    ~SlaveUse() {
        slave.Reset();
        if (cookie != 0) {
            CoRevokeClassObject(cookie);
        }
    }
    // A copy would hold the same cookie and revoke the registration a second time.
    SlaveUse(const SlaveUse &) = delete;
    SlaveUse &operator=(const SlaveUse &) = delete;

    // Null unless the interface was obtained; the caller then explains the failure from Result().
    platform::ICameraSlave *Get() const { return SUCCEEDED(hr) ? slave.Get() : nullptr; }
    HRESULT Result() const { return hr; }

private:
    HRESULT hr = E_FAIL;
    DWORD cookie = 0;
    ComPtr<platform::ICameraSlave> slave;
};

// The lines the slave adds to the error log during one command, to say why it failed.
class ErrorLogTail {
public:
    // Must be constructed before the slave is called, because it marks where the old log lines
    // end. Opening at the end makes tellg the file's size. A log that does not exist yet starts at
    // 0, so each line written to it later counts as new.
    ErrorLogTail() {
        system::SettingsStore store;
        const std::string root = store.InstallRoot();
        if (!root.empty()) {
            path = root + "/Data/Error.log";
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            start = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        }
    }
    void PrintNewLines(std::ostream &out) const {
        std::ifstream in(path, std::ios::binary);
        // An empty path means that no install root was known. In that case, or when the log cannot
        // be opened, nothing is printed, so missing details do not hide the failure itself.
        if (path.empty() || !in || !in.seekg(start)) {
            return;
        }
        std::string line;
        while (std::getline(in, line)) {
            // The log is read in binary mode so that the byte offset holds, which leaves the '\r'
            // of a CRLF line end to be removed here.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Other parts of the program may write to the same log meanwhile, so only lines
            // holding "Slave " are passed on.
            if (line.find("Slave ") != std::string::npos) {
                out << "error log: " << line << "\n";
            }
        }
    }

private:
    std::string path;
    std::streamoff start = 0;
};

// A run bound the slave would not take is said now, not replaced by the default unseen.
void CheckSlaveTimeoutSetting() {
    const char *value = std::getenv("TOVREK_SLAVE_TIMEOUT");
    std::chrono::milliseconds bound{};
    // An unset or empty variable passes, so only a value that is present and does not parse stops
    // the command.
    if (value != nullptr && *value != '\0' && !remote::ParseRunBound(value, &bound)) {
        throw UsageError("TOVREK_SLAVE_TIMEOUT=" + std::string(value) + " is not 1 to " +
                         std::to_string(remote::kMaxRunBoundSeconds) + " seconds");
    }
}

// Why a call of the slave brought no answer at all (the slave's own failures are in the error
// log): a call is given up after the bound of calls to a local server.
std::string CallFailureText(HRESULT hr) {
    if (hr == platform::RPC_E_TIMEOUT) {
        const DWORD ms = platform::LocalServerCallTimeoutMilliseconds();
        // Whole seconds are shown as such: 30000 gives "30 s", 2500 gives "2500 ms".
        return "the camera slave gave no answer within " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
               ", the bound of a call to it (RPC_E_TIMEOUT); the call was given up";
    }
    if (hr == platform::RPC_E_DISCONNECTED) {
        return "the camera slave ended during the call (RPC_E_DISCONNECTED)";
    }
    if (hr == platform::RPC_E_INVALID_DATA) {
        return "the camera slave answered with a malformed message (RPC_E_INVALID_DATA)";
    }
    char text[64];
    // Results without a text of their own are shown as eight hex digits, E_FAIL as 0x80004005.
    // HRESULT is signed, hence the cast for %X.
    std::snprintf(text, sizeof text, "the call to the camera slave failed (0x%08X)",
                  static_cast<unsigned>(hr));
    return text;
}

// Asks the computer whether it responds and, with `find`, has the slave store its cameras here.
// The call returns no list of what was added, so the records are loaded before and after and
// compared by key.
int RemoteCamerasCommand(bool find, const std::string &hostName, std::optional<int32_t> first) {
    CheckSlaveTimeoutSetting();
    platform::ComApartment apartment;
    // Created before the slave, so that the lines it logs during the calls lie after the
    // remembered end.
    const ErrorLogTail log;
    const std::vector<StoredCamera> before =
        find ? LoadStoredCameras() : std::vector<StoredCamera>();
    // Both stay 0 when a call fails or is not made, so 0 can be read below as "no".
    LONG responding = 0;
    LONG done = 0;
    std::string callFailure;
    {
        // The inner block ends the use of the slave before the records are loaded again and the
        // running host is told.
        SlaveUse use;
        platform::ICameraSlave *slave = use.Get();
        if (slave == nullptr) {
            std::cerr << "tovrek-host cameras: the camera slave cannot be created: "
                      << platform::CameraSlaveFailureName(use.Result()) << "\n";
            return kExitFailure;
        }
        HRESULT hr = slave->IsResponding(hostName.c_str(), &responding);
        // The search runs only after the computer has responded. Without --first the numbering
        // starts at the count of records here: with three stored, at 3.
        if (SUCCEEDED(hr) && responding != 0 && find) {
            hr = slave->FindCameras(hostName.c_str(),
                                    first.value_or(static_cast<int32_t>(before.size())), &done);
        }
        if (FAILED(hr)) {
            callFailure = CallFailureText(hr);
        }
    }
    // One outcome covers a failed call and a slave that answered "no". Only the first has a
    // callFailure text; for the second the reason can come from the log lines.
    if (responding == 0 || (find && done == 0)) {
        std::cout << "Slave not responding\n";
        if (!callFailure.empty()) {
            std::cout << callFailure << "\n";
        }
        log.PrintNewLines(std::cout);
        return kExitFailure;
    }
    if (!find) {
        std::cout << "Slave responding\n";
        return kExitOk;
    }
    std::set<std::string> known;
    for (const StoredCamera &camera : before) {
        known.insert(camera.key);
    }
    int added = 0;
    for (const StoredCamera &camera : LoadStoredCameras()) {
        // A record counts as added if its key is new and it is intact. With keys 0 and 1 before
        // and 0 to 3 after, 3 being damaged, only 2 is printed.
        if (known.count(camera.key) == 0 && camera.state == system::RecordState::kStored) {
            std::cout << "added " << CameraListLine(*camera.settings) << "  on "
                      << camera.settings->GetComputerName() << "\n";
            ++added;
        }
    }
    // The search succeeded but stored nothing new, so this is no failure, and the running host has
    // nothing to reload.
    if (added == 0) {
        std::cout << "no camera added: every camera of " << hostName << " is stored already\n";
        return kExitOk;
    }
    TellRunningHost();
    return kExitOk;
}

// A camera of another computer runs there: its changed record goes there as the setup window
// sends it, to where the camera was found.
bool IsOtherComputers(const server::CameraSettings &settings) {
    // A record without a computer name counts as local. Names are compared ignoring case, so
    // "Desk" and "DESK" are the same computer.
    const std::string owner = settings.GetComputerName();
    return !owner.empty() && ::strcasecmp(owner.c_str(), LocalComputerName().c_str()) != 0;
}

// Sends a record that is already stored here. A failure returns kExitFailure but does not undo the
// local change, and the message says both.
int PushToOwner(const server::CameraSettings &settings) {
    CheckSlaveTimeoutSetting();
    platform::ComApartment apartment;
    const ErrorLogTail log;
    const std::string owner = settings.GetComputerName();
    const std::string where =
        owner + (settings.GetSshDestination().empty() ? std::string()
                                                      : " (" + settings.GetSshDestination() + ")");
    LONG taken = 0;
    std::string failure;
    {
        SlaveUse use;
        platform::ICameraSlave *slave = use.Get();
        if (slave == nullptr) {
            failure = std::string("the camera slave cannot be created: ") +
                      platform::CameraSlaveFailureName(use.Result());
        } else {
            DWORD length = 0;
            // The record is sent as raw bytes with its length, not field by field.
            const BYTE *record = settings.MainRecordBytes(&length);
            const HRESULT hr =
                slave->SetCameraSettings(owner.c_str(), record, static_cast<LONG>(length), &taken);
            if (FAILED(hr)) {
                failure = CallFailureText(hr);
            }
        }
    }
    // `taken` decides, not the HRESULT: a call may succeed and still report that the record was
    // not accepted. `failure` is empty then, and only the log lines can add a reason.
    if (taken == 0) {
        std::cout << "not sent: camera " << settings.GetCameraNumber() << " is changed here, but "
                  << where << " did not take the change"
                  << (failure.empty() ? std::string() : ": " + failure) << "\n";
        log.PrintNewLines(std::cout);
        return kExitFailure;
    }
    std::cout << "sent to " << where << "\n";
    return kExitOk;
}

// An empty store is a normal state and exits with success. Otherwise the exit code follows
// PrintCameraLines, so a list that prints can still end in failure.
int CamerasList() {
    const std::vector<StoredCamera> cameras = LoadStoredCameras();
    if (cameras.empty()) {
        std::cout << "no camera is configured; add one with 'tovrek-host cameras add --device "
                     "NAME' ('tovrek-host devices' lists the devices)\n";
        return kExitOk;
    }
    return PrintCameraLines(std::cout, cameras) ? kExitOk : kExitFailure;
}

}  // namespace

// Help and a missing subcommand are dealt with before the store is touched. After that the pending
// renumbering is completed, and each branch parses `rest`, the arguments after the subcommand,
// with its own set of flags and options.
int CamerasCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kCamerasHelp << FieldsHelp();
        return kExitOk;
    }
    if (args.empty()) {
        throw UsageError(
            "missing subcommand (list, add, show, set, delete, check-remote, find-remote)");
    }
    const std::string &sub = args[0];
    const Args rest(args.begin() + 1, args.end());
    // A renumbering killed before its picture directories moved is finished first, so that
    // no command sees a camera beside another camera's pictures.
    CompletePendingRenumber();
    if (sub == "list") {
        ParsedArgs(rest, {}, {}).ExpectPositional(0, 0);
        return CamerasList();
    }
    if (sub == "add") {
        ParsedArgs parsed(rest, {}, {"device", "name"});
        if (!parsed.Value("device") || parsed.Value("device")->empty()) {
            throw UsageError("--device NAME is required");
        }
        // The positional arguments are the FIELD=VALUE assignments; no number is given because the
        // new camera is assigned one.
        return AddCamera(*parsed.Value("device"), parsed.Value("name"), parsed.Positional());
    }
    if (sub == "show") {
        ParsedArgs parsed(rest, {}, {});
        parsed.ExpectPositional(1, 1);
        const std::vector<StoredCamera> cameras = LoadStoredCameras();
        // The list needs its own variable here, since `camera` refers into it until the end of the
        // branch.
        const StoredCamera &camera =
            RequireIntactCamera(cameras, CameraNumberArgument(parsed.Positional()[0]));
        std::cout << DescribeCamera(*camera.settings);
        if (!camera.sameNumberAs.empty()) {
            std::cout << "  note: " << CameraRecordPath(camera.sameNumberAs)
                      << " holds the same camera number; only that one runs\n";
        }
        return kExitOk;
    }
    if (sub == "set") {
        ParsedArgs parsed(rest, {"force"}, {});
        // At least one assignment is required besides the number, so a bare "set 3" is refused and
        // does not rewrite the record unchanged.
        if (parsed.Positional().size() < 2) {
            throw UsageError("expected a camera number and FIELD=VALUE...");
        }
        const int32_t number = CameraNumberArgument(parsed.Positional()[0]);
        const std::vector<StoredCamera> cameras = LoadStoredCameras();
        const StoredCamera &found = RequireCamera(cameras, number);
        // Only a record stored under its own number, and alone with it, may be changed. A camera
        // numbered 4 but stored under key 2, or a number held by two records, is refused, because
        // it would be unclear which record the change belongs to.
        if (found.key != std::to_string(number) || !found.sameNumberAs.empty()) {
            throw StoreFailure("camera " + std::to_string(number) + " is stored under " +
                               CameraRecordPath(found.key) +
                               (found.sameNumberAs.empty()
                                    ? std::string()
                                    : " and " + CameraRecordPath(found.sameNumberAs)) +
                               ", not under its own number alone; nothing was changed");
        }
        // Read, change and store under the camera's mutex: a concurrent 'set' of another
        // field, or the running camera saving its device count, is never lost.
        server::CameraSettings &stored = *found.settings;
        std::optional<server::CameraSettings::RecordLock> lock(std::in_place, stored);
        if (!lock->Held()) {
            throw StoreFailure("camera " + std::to_string(number) +
                               "'s record is held by another process (stopped?); nothing was "
                               "changed");
        }
        // Declared outside the switch because `settings` may point to it until the end of the
        // branch.
        server::CameraSettings fresh;
        server::CameraSettings *settings = &stored;
        // The list above was loaded before the lock was held, so the record is read again here,
        // and this second result is the one that counts.
        switch (stored.LoadSettings()) {
            case system::RecordState::kStored:
                break;
            case system::RecordState::kMissing:
                throw StoreFailure("camera " + std::to_string(number) +
                                   " was deleted meanwhile; nothing was changed");
            case system::RecordState::kUnreadable:
                throw StoreFailure("cannot read " + stored.LoadProblem() + "; nothing was changed");
            case system::RecordState::kDamaged:
                // Without --force a damaged record stays untouched, and the message names both
                // ways out.
                if (!parsed.Flag("force")) {
                    throw StoreFailure(DamagedText(found) +
                                       "; it was left as it is. 'tovrek-host cameras set --force " +
                                       std::to_string(number) +
                                       " FIELD=VALUE...' replaces it with the defaults and the "
                                       "given fields; 'tovrek-host cameras delete " +
                                       std::to_string(number) + "' removes it");
                }
                // Nothing of the damaged record is carried over. Apart from the number, each field
                // keeps its default unless an assignment below sets it.
                fresh.SetCameraNumber(number);
                settings = &fresh;
                break;
        }
        const std::vector<std::string> assignments(parsed.Positional().begin() + 1,
                                                   parsed.Positional().end());
        // The assignments change only memory, so one that throws, even after others were applied,
        // leaves the stored record as it was.
        for (const std::string &assignment : assignments) {
            ApplyFieldAssignment(*settings, assignment);
        }
        std::string sizeNote;
        // The devices are listed only when a size was given, so changing another field works
        // without looking at them.
        if (AssignsSize(assignments)) {
            platform::ComApartment apartment;
            sizeNote = CheckSizeForDevice(*settings, ListCaptureDevices(true));
        }
        StoreOrFail(*settings, "camera " + std::to_string(number));
        std::cout << sizeNote;
        std::cout << "camera " << number
                  << (settings == &fresh ? " replaced by the defaults and the given fields\n"
                                         : " updated\n");
        // The running host reloads the record under the same mutex while it answers.
        lock.reset();
        TellRunningHost();
        // Decided from the settings after the change, and after the local store. If the owner does
        // not take the record, the command ends in failure although the camera is changed here.
        return IsOtherComputers(*settings) ? PushToOwner(*settings) : kExitOk;
    }
    if (sub == "delete") {
        ParsedArgs parsed(rest, {}, {});
        parsed.ExpectPositional(1, 1);
        const int32_t number = CameraNumberArgument(parsed.Positional()[0]);
        // Called only for its exception on an unknown number. The list is a temporary, so the
        // returned reference must not be kept.
        RequireCamera(LoadStoredCameras(), number);
        // Works on the store as it is now, so it can still find the camera gone although the check
        // above passed.
        if (!DeleteAndRenumber(number)) {
            throw StoreFailure("camera " + std::to_string(number) + " was deleted meanwhile");
        }
        std::cout << "deleted camera " << number << "; the others are numbered 0.."
                  << static_cast<int>(LoadStoredCameras().size()) - 1 << "\n";
        TellRunningHost();
        return kExitOk;
    }
    if (sub == "check-remote" || sub == "find-remote") {
        const bool find = sub == "find-remote";
        // --first is accepted for find-remote only, since check-remote stores nothing that would
        // need a number.
        ParsedArgs parsed(
            rest, {},
            find ? std::set<std::string>{"first", "port"} : std::set<std::string>{"port"});
        parsed.ExpectPositional(1, 1);
        std::optional<int32_t> first;
        // Left unset without --first, so that RemoteCamerasCommand can fill in the count of stored
        // cameras.
        if (auto value = parsed.Value("first")) {
            first = static_cast<int32_t>(ParseInteger(*value, "--first", 0, INT32_MAX));
        }
        // Refused here with the reason, before anything runs: ssh is given the destination
        // after "--", but a leading '-' or a blank is never meant.
        std::string destination = parsed.Positional()[0];
        std::string why;
        remote::Destination parsedDestination;
        // With --port the host and port are joined into one destination, which replaces the text
        // the user gave. Without it the text is only checked: the parsed parts are dropped, and it
        // is passed on as typed.
        if (auto port = parsed.Value("port")) {
            const int number = static_cast<int>(ParseInteger(*port, "--port", 1, 65535));
            std::string combined;
            if (!remote::DestinationWithPort(destination, number, &combined, &why)) {
                throw UsageError("HOST '" + remote::OneLine(destination) + "' with --port: " + why);
            }
            destination = combined;
        } else if (!remote::ParseDestination(destination, &parsedDestination, &why)) {
            throw UsageError("HOST '" + remote::OneLine(destination) +
                             "' is not a destination ssh may be given: " + why);
        }
        return RemoteCamerasCommand(find, destination, first);
    }
    throw UsageError("unknown subcommand '" + sub +
                     "' (list, add, show, set, delete, check-remote, find-remote)");
}

}  // namespace tovrek::host
