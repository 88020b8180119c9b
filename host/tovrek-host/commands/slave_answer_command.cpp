// slave-answer: what this computer answers a camera slave on another computer over SSH.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/device_listing.h"
#include "host/tovrek-host/run/control_channel.h"
#include "platform/com/com_apartment.h"
#include "platform/com/com_base.h"
#include "remote/main_record.h"
#include "remote/slave_protocol.h"
#include "remote/ssh_runner.h"

namespace tovrek::host {
namespace {

// Answers the three requests that another computer's camera slave makes over SSH, writing each
// answer to standard output through FormatAnswer. The cameras request sends the stored records of
// this computer and makes up unsaved ones for devices that have none. The store request takes one
// such record back: it reads it, checks it, and either changes the matching camera under its lock
// or adds a new one. Refusals and store failures on that path are exceptions that
// SlaveAnswerCommand turns into an answer, so the other side gets a reason as well as a failing
// exit code.
const char kSlaveAnswerHelp[] =
    "usage: tovrek-host slave-answer hello|cameras|store\n"
    "\n"
    "For machines, not people: what this computer answers the camera slave of another\n"
    "computer that set up its cameras over SSH (see docs/remote.md). The other side runs one of\n"
    "the three commands as it stands; nothing it sends is a command line.\n"
    "  hello     the protocol version and this computer's name\n"
    "  cameras   this computer's cameras: the stored ones, and a new record for each present\n"
    "            device without one (nothing is stored)\n"
    "  store     a camera's 1136-byte main record on standard input, checked as 'cameras set'\n"
    "            checks its fields, stored for the camera with that device (added when the\n"
    "            device is present but has no camera yet); a running host restarts it\n";

// A record without a computer name was made before names were recorded: it is this computer's.
bool IsThisComputers(const server::CameraSettings &settings, const std::string &computerName) {
    // Names are compared without regard to ASCII case, so "DESK" and "desk" are the same computer.
    // StorePushedRecord applies the same rule to a pushed record's owner.
    const std::string stored = settings.GetComputerName();
    return stored.empty() || ::strcasecmp(stored.c_str(), computerName.c_str()) == 0;
}

// Finds the first intact record of this computer for a device, passing over records that are not
// kStored or that share a number with another. The result points into the vector, so the caller
// must keep that alive while using it. Null means the device counts as having no camera.
const StoredCamera *ThisComputersCamera(const std::vector<StoredCamera> &cameras,
                                        const std::string &displayName,
                                        const std::string &computerName) {
    for (const StoredCamera &camera : cameras) {
        if (camera.state == system::RecordState::kStored && camera.sameNumberAs.empty() &&
            camera.settings->GetDeviceDisplayName() == displayName &&
            IsThisComputers(*camera.settings, computerName)) {
            return &camera;
        }
    }
    return nullptr;
}

std::string RecordLine(const server::CameraSettings &settings) {
    DWORD size = 0;
    const BYTE *bytes = settings.MainRecordBytes(&size);
    return "camera " + remote::Base64Encode(bytes, size);
}

// Builds the complete list before printing anything, so an exception on the way leaves no partial
// answer on standard output.
int AnswerCameras(const std::string &computerName) {
    CompletePendingRenumber();
    const std::vector<StoredCamera> cameras = LoadStoredCameras();
    std::vector<std::string> body;
    std::vector<std::string> namesInUse;
    for (const StoredCamera &camera : cameras) {
        // Names are collected from all loaded records, including those left out of the answer,
        // because a made-up "Camera N" must not repeat any of them.
        namesInUse.push_back(camera.settings->GetCameraName());
        if (camera.state == system::RecordState::kStored && camera.sameNumberAs.empty() &&
            IsThisComputers(*camera.settings, computerName)) {
            body.push_back(RecordLine(*camera.settings));
        }
    }
    platform::ComApartment apartment;
    for (const CaptureDeviceInfo &device : ListCaptureDevices(false)) {
        // A device whose name is empty or not clean is left out, as the display name is the key by
        // which a later store request finds the device again. One that already has a camera was
        // answered from its stored record above.
        if (!IsCleanDeviceName(device.displayName) || device.displayName.empty() ||
            ThisComputersCamera(cameras, device.displayName, computerName) != nullptr) {
            continue;
        }
        // As the camera list's Find makes it: the defaults, the first free "Camera N", a legacy
        // driver switched off so that a device listed twice is not used twice.
        server::CameraSettings settings;
        settings.ResetToDefaults();
        settings.SetDeviceFriendlyName(device.friendlyName.c_str());
        settings.SetDeviceDisplayName(device.displayName.c_str());
        // With "Camera 1" and "Camera 3" in use, the first new device becomes "Camera 2" and the
        // next "Camera 4". Adding each chosen name to namesInUse is what keeps two new devices
        // apart. The loop ends because the list of names is finite.
        for (int n = 1;; ++n) {
            const std::string candidate = "Camera " + std::to_string(n);
            bool taken = false;
            for (const std::string &name : namesInUse) {
                taken = taken || name == candidate;
            }
            if (!taken) {
                settings.SetCameraName(candidate.c_str());
                namesInUse.push_back(candidate);
                break;
            }
        }
        settings.SetEnabled(device.modernDriver ? 1 : 0);
        settings.SetComputerName(computerName.c_str());
        body.push_back(RecordLine(settings));
    }
    std::cout << remote::FormatAnswer(computerName, body);
    return kExitOk;
}

// Marks a pushed record that cannot be taken. Its text reaches the other computer as the reason,
// so it should make sense there. A UsageError is a separate type that the store branch does not
// catch.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads to the end of input, not just to the expected size, so that a record with extra bytes is
// noticed; the sender has to close its side for the read to finish. It returns exactly
// kMainRecordSize bytes or throws.
std::string ReadRecordFromInput() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Refusal(std::string("cannot read the record: ") + std::strerror(errno));
        }
        bytes.append(buffer, static_cast<size_t>(got));
        // One byte too many settles the matter, so an endless input cannot fill the memory: bytes
        // grows past the limit by at most one buffer.
        if (bytes.size() > remote::kMainRecordSize) {
            break;
        }
    }
    if (bytes.size() != remote::kMainRecordSize) {
        // Reading stopped early, so the full length of an oversized input is not known. A record
        // of 1136 bytes with one newline after it has 1137 and is reported as "more than 1136"; a
        // short one is reported with its exact size.
        throw Refusal("a record of " +
                      (bytes.size() > remote::kMainRecordSize
                           ? std::string("more than ") + std::to_string(bytes.size() - 1)
                           : std::to_string(bytes.size())) +
                      " bytes is not a camera's main record (" +
                      std::to_string(remote::kMainRecordSize) + ")");
    }
    return bytes;
}

// The checks 'cameras set' makes of each field, on every field of the record it takes.
void CheckPushedRecord(const server::CameraMainRecord &record,
                       const server::CameraSettings &pushed) {
    // strnlen returns the size of the field when it finds no zero byte in it: a four-byte field
    // holding "abcd" gives 4 and is refused, while "abc" with its zero gives 3. The four fields
    // are read as text later, which needs that zero.
    if (::strnlen(record.deviceDisplayName, sizeof record.deviceDisplayName) ==
            sizeof record.deviceDisplayName ||
        ::strnlen(record.deviceFriendlyName, sizeof record.deviceFriendlyName) ==
            sizeof record.deviceFriendlyName ||
        ::strnlen(record.cameraName, sizeof record.cameraName) == sizeof record.cameraName ||
        ::strnlen(record.computerName, sizeof record.computerName) == sizeof record.computerName) {
        throw Refusal("a text field of the record has no end");
    }
    const std::string display = remote::FieldText(record.deviceDisplayName);
    if (display.empty() || !remote::IsCleanText(display)) {
        throw Refusal("the record names no usable device");
    }
    // The name as stored (Latin-1), not as a terminal types it; every number in its range.
    if (std::string problem = remote::CameraRecordProblem(pushed); !problem.empty()) {
        throw Refusal(problem);
    }
}

// What a push may change: what the setup dialog edits. The device, the computer, the number, the
// running camera's device count and the network camera record stay this computer's.
void TakePushedFields(const server::CameraSettings &pushed, server::CameraSettings &target) {
    target.SetCameraName(pushed.GetCameraName().c_str());
    // Each table entry pairs a getter with a setter, so a number field added to
    // EditableNumberFields is taken over here without a change. The values are not checked at this
    // point; CheckPushedRecord must have run before.
    for (const CameraField &field : EditableNumberFields()) {
        (target.*field.set)((pushed.*field.get)());
    }
    int32_t x = 0, y = 0, width = 0, height = 0;
    // The frame is four values behind one call and does not fit the table's pairs of one getter
    // and one setter.
    pushed.GetFrameRect(&x, &y, &width, &height);
    target.SetFrameRect(x, y, width, height);
    target.SetSelectedInput(pushed.GetSelectedInput());
    target.SetCaptureRate(pushed.GetCaptureRate());
}

// Returns the number of the camera that was changed or added and throws when nothing was stored.
// The whole record is read and checked before the store is touched.
int32_t StorePushedRecord(const std::string &computerName) {
    const std::string bytes = ReadRecordFromInput();
    server::CameraMainRecord record{};
    // The copy relies on ReadRecordFromInput having refused any other length.
    std::memcpy(&record, bytes.data(), sizeof record);
    server::CameraSettings pushed;
    remote::CopyMainRecordInto(record, pushed);
    CheckPushedRecord(record, pushed);
    const std::string display = remote::FieldText(record.deviceDisplayName);
    // Pushes go where the camera was found, which may since lead to another computer: a record
    // of another computer's camera never changes one of this computer's with the same device.
    const std::string owner = remote::FieldText(record.computerName);
    // An empty owner is accepted, in line with IsThisComputers, which counts a record without a
    // computer name as local.
    if (!owner.empty() && ::strcasecmp(owner.c_str(), computerName.c_str()) != 0) {
        throw Refusal("the record is of a camera of " + remote::OneLine(owner) + ", not of " +
                      computerName);
    }

    CompletePendingRenumber();
    const std::vector<StoredCamera> cameras = LoadStoredCameras();
    if (const StoredCamera *found = ThisComputersCamera(cameras, display, computerName)) {
        const int32_t number = found->settings->GetCameraNumber();
        // A record stored under key "7" that says it is camera 3 is refused: the number is what
        // the answer reports and what the camera is known by, so both must agree before anything
        // is changed.
        if (found->key != std::to_string(number)) {
            throw Refusal("camera " + std::to_string(number) + " is stored under " +
                          CameraRecordPath(found->key) + ", not under its own number");
        }
        // Read, change and store under the camera's mutex, as 'cameras set' does: the running
        // camera's own saves are never lost between them.
        server::CameraSettings &stored = *found->settings;
        // Held until the function returns, which covers the reload, the change and the save.
        server::CameraSettings::RecordLock lock(stored);
        if (!lock.Held()) {
            throw Refusal("camera " + std::to_string(number) +
                          "'s record is held by another process");
        }
        // The list was loaded before the lock was held, so the record may have changed or gone
        // since. Loading again brings in its latest values, and comparing the device catches a
        // number that now belongs to another device.
        if (stored.LoadSettings() != system::RecordState::kStored ||
            stored.GetDeviceDisplayName() != display) {
            throw Refusal("camera " + std::to_string(number) + " changed meanwhile");
        }
        TakePushedFields(pushed, stored);
        if (!stored.SaveSettings()) {
            throw Refusal("the settings store refused camera " + std::to_string(number));
        }
        return number;
    }
    platform::ComApartment apartment;
    // Kept in a named vector because device points into it until the new record is filled.
    const std::vector<CaptureDeviceInfo> devices = ListCaptureDevices(false);
    const CaptureDeviceInfo *device = nullptr;
    for (const CaptureDeviceInfo &candidate : devices) {
        if (candidate.displayName == display) {
            device = &candidate;
        }
    }
    if (device == nullptr) {
        throw Refusal("the device " + remote::OneLine(display) + " is not on " + computerName);
    }
    // A device found by the other side before it had a camera here: it becomes one now, as
    // 'cameras add' would add it.
    server::CameraSettings settings;
    // The number and the names come from this computer's own list and devices, not from the push:
    // the record that AnswerCameras made up for this device was never given a number here.
    settings.SetCameraNumber(NextCameraNumber(cameras));
    settings.SetDeviceFriendlyName(device->friendlyName.c_str());
    settings.SetDeviceDisplayName(device->displayName.c_str());
    settings.SetComputerName(computerName.c_str());
    TakePushedFields(pushed, settings);
    if (!settings.SaveSettings()) {
        throw Refusal("the settings store refused the new camera " +
                      std::to_string(settings.GetCameraNumber()));
    }
    return settings.GetCameraNumber();
}

}  // namespace

int SlaveAnswerCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kSlaveAnswerHelp;
        return kExitOk;
    }
    if (args.size() != 1) {
        throw UsageError("expected one of hello, cameras, store");
    }
    const std::string computerName = LocalComputerName();
    // Checked before the request is looked at, since each answer carries the name. Without a
    // usable one nothing goes to standard output and the message goes to standard error.
    if (!remote::IsReportableComputerName(computerName)) {
        std::cerr << "tovrek-host slave-answer: this computer has no usable name\n";
        return kExitFailure;
    }
    const std::string &what = args[0];
    if (what == "hello") {
        std::cout << remote::FormatAnswer(computerName, {});
        return kExitOk;
    }
    if (what == "cameras") {
        return AnswerCameras(computerName);
    }
    if (what == "store") {
        // The -1 is not printed: both handlers return, so the code after them runs with the stored
        // number.
        int32_t number = -1;
        try {
            number = StorePushedRecord(computerName);
        } catch (const Refusal &refusal) {
            // The refusal goes to standard output, where the other side reads its answer, and the
            // exit code reports the failure too. OneLine keeps a reason with line breaks from
            // spreading over several lines of the answer.
            std::cout << remote::FormatAnswer(computerName,
                                              {"refused " + remote::OneLine(refusal.what())});
            return kExitFailure;
        } catch (const StoreFailure &failure) {
            std::cout << remote::FormatAnswer(computerName,
                                              {"refused " + remote::OneLine(failure.what())});
            return kExitFailure;
        }
        // A running host restarts its cameras from the stored records; its reply is not part
        // of the answer.
        std::string reply;
        // Sent after StorePushedRecord has returned, when the record is saved and its lock
        // released. The result is ignored on purpose: with no host running the record is stored
        // all the same, and the answer stays "stored" with the number.
        SendControlRequest("reload", &reply);
        std::cout << remote::FormatAnswer(computerName, {"stored " + std::to_string(number)});
        return kExitOk;
    }
    throw UsageError("unknown answer '" + what + "' (hello, cameras, store)");
}

}  // namespace tovrek::host
