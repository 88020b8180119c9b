// The camera slave object and its class factory: each call is one SSH run of a fixed
// 'tovrek-host slave-answer' command on the other computer.
#include "remote/camera_slave_object.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alarm/logs.h"
#include "platform/com/single_interface_object.h"
#include "remote/main_record.h"
#include "remote/slave_protocol.h"
#include "remote/ssh_runner.h"
#include "server/camera_server.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"

namespace tovrek::remote {

namespace {

std::atomic<LONG> objectsInUse{0};

void LogFailure(const std::string &host, const std::string &why) {
    alarm::ErrorLog log;
    log.Write(("Slave " + OneLine(host, 259) + ": " + why).c_str());
}

// Where a name given to the slave is reached. The setup windows give the computer name a
// camera record holds, which ssh may not know at all: a name equal to the computer name of
// cameras stored here is reached where those cameras were found (the pushed record's own camera
// first, then the lowest-numbered one). Any other name is the destination itself.
std::string ResolveDestination(const std::string &name, const server::CameraMainRecord *record) {
    if (name.empty()) {
        return name;
    }
    if (record != nullptr && FieldText(record->computerName) == name) {
        server::CameraSettings own;
        own.SetCameraNumber(record->cameraNumber);
        if (own.LoadSettings() == system::RecordState::kStored && own.GetComputerName() == name &&
            own.GetDeviceDisplayName() == FieldText(record->deviceDisplayName) &&
            !own.GetSshDestination().empty()) {
            return own.GetSshDestination();
        }
    }
    system::SettingsStore store;
    std::vector<int32_t> numbers;
    char key[MAX_PATH] = {};
    for (DWORD index = 0;
         store.EnumSubkeyStatus(server::kCameraRecordsKey, index, key) == ERROR_SUCCESS; ++index) {
        numbers.push_back(server::CameraNumberFromSubkeyName(key));
    }
    std::sort(numbers.begin(), numbers.end());
    for (int32_t number : numbers) {
        server::CameraSettings camera;
        camera.SetCameraNumber(number);
        if (camera.LoadSettings() == system::RecordState::kStored &&
            camera.GetComputerName() == name && !camera.GetSshDestination().empty()) {
            return camera.GetSshDestination();
        }
    }
    return name;
}

// "name" or "name (destination)" for the error log.
std::string Named(const std::string &name, const std::string &destination) {
    return destination == name ? name : name + " (" + destination + ")";
}

// One run of a fixed command with the answer read; false with the reason logged under `logged`.
bool AskSlave(const std::string &logged, const std::string &destinationText, const char *command,
              const std::string &input, int expectedExit, SlaveAnswer *answer,
              SshRun *ranOut = nullptr) {
    Destination destination;
    std::string why;
    if (!ParseDestination(destinationText, &destination, &why)) {
        LogFailure(logged, "not a destination ssh may be given (" + why + "); nothing was run");
        return false;
    }
    const std::chrono::milliseconds bound = SlaveRunBound();
    SshRun run = RunSsh(destination, platform::CameraSlaveCallerSetting("TOVREK_SLAVE_SSH_CONFIG"),
                        BoundedRemoteCommand(command, bound), input, bound, kAnswerLimit);
    const bool exitedAsExpected =
        run.outcome == SshRun::Outcome::kExited && run.exitStatus == expectedExit;
    if (run.outcome != SshRun::Outcome::kExited || (run.exitStatus != 0 && !exitedAsExpected)) {
        LogFailure(logged, RunFailureText(run, bound));
        return false;
    }
    if (!ParseAnswer(run.output, answer, &why)) {
        // A refusal of tovrek-host there comes as an answer with exit status 1; anything else
        // unreadable is said with what ssh said.
        const std::string failure = RunFailureText(run, bound);
        LogFailure(logged, failure.empty() ? why : failure);
        return false;
    }
    if (ranOut != nullptr) {
        *ranOut = std::move(run);
    }
    return true;
}

// The camera keys stored here and the cameras they hold, for numbering and for not adding a
// camera twice.
struct StoredHere {
    std::set<std::string> keys;
    std::set<int32_t> numbers;
    std::vector<std::pair<std::string, std::string>> devices;  // display name, computer name
};

bool ReadStoredHere(StoredHere *stored, bool withRecords, std::string *why) {
    system::SettingsStore store;
    char name[MAX_PATH] = {};
    for (DWORD index = 0;; ++index) {
        const LONG rc = store.EnumSubkeyStatus(server::kCameraRecordsKey, index, name);
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ||
            rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            return true;
        }
        if (rc != ERROR_SUCCESS) {
            *why = "the cameras stored here cannot be listed (registry error " +
                   std::to_string(rc) + "); nothing was stored";
            return false;
        }
        stored->keys.insert(name);
        const int32_t keyNumber = server::CameraNumberFromSubkeyName(name);
        stored->numbers.insert(keyNumber);
        if (!withRecords) {
            continue;
        }
        server::CameraSettings settings;
        settings.SetCameraNumber(keyNumber);
        const system::RecordState state = settings.LoadSettings();
        if (state == system::RecordState::kUnreadable) {
            *why = "the camera record " + settings.LoadProblem() +
                   " cannot be read; nothing was stored";
            return false;
        }
        if (state == system::RecordState::kStored) {
            stored->numbers.insert(settings.GetCameraNumber());
            stored->devices.emplace_back(settings.GetDeviceDisplayName(),
                                         settings.GetComputerName());
        }
    }
}

bool StoredAlready(const StoredHere &stored, const std::string &displayName,
                   const std::string &computerName) {
    return std::any_of(stored.devices.begin(), stored.devices.end(), [&](const auto &device) {
        return device.first == displayName &&
               ::strcasecmp(device.second.c_str(), computerName.c_str()) == 0;
    });
}

// Reference counting is atomic; the calls keep no state between them, so any thread may call.
class CameraSlave final : public platform::SingleInterfaceObject<platform::ICameraSlave> {
public:
    CameraSlave() : SingleInterfaceObject(platform::IID_ICameraSlave) { ++objectsInUse; }
    ~CameraSlave() override { --objectsInUse; }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }

    // Each call answers S_OK whenever its flag could be set: callers read only the flag, and a
    // proxy then carries the flag back whatever the outcome.
    HRESULT IsResponding(LPCSTR computerName, LONG *responding) override {
        if (responding == nullptr) {
            return E_POINTER;
        }
        *responding = 0;
        const std::string name = computerName != nullptr ? computerName : "";
        const std::string destination = ResolveDestination(name, nullptr);
        const std::string host = Named(name, destination);
        SlaveAnswer answer;
        if (!AskSlave(host, destination, kHelloCommand, std::string(), 0, &answer)) {
            return S_OK;
        }
        if (!answer.body.empty()) {
            LogFailure(host, "the answer to hello holds more than the greeting");
            return S_OK;
        }
        *responding = 1;
        return S_OK;
    }

    HRESULT FindCameras(LPCSTR computerName, LONG firstFreeNumber, LONG *done) override {
        if (done == nullptr) {
            return E_POINTER;
        }
        *done = 0;
        const std::string name = computerName != nullptr ? computerName : "";
        const std::string destination = ResolveDestination(name, nullptr);
        const std::string host = Named(name, destination);
        SlaveAnswer answer;
        if (!AskSlave(host, destination, kCamerasCommand, std::string(), 0, &answer)) {
            return S_OK;
        }
        std::vector<server::CameraMainRecord> records;
        for (const std::string &line : answer.body) {
            std::vector<uint8_t> bytes;
            server::CameraMainRecord record{};
            if (line.compare(0, 7, "camera ") != 0 || !Base64Decode(line.substr(7), &bytes) ||
                bytes.size() != sizeof record) {
                LogFailure(host, "the camera list holds a line that is not a camera record");
                return S_OK;
            }
            std::memcpy(&record, bytes.data(), sizeof record);
            const std::string display = FieldText(record.deviceDisplayName);
            if (display.empty() || !IsCleanText(display) ||
                !IsCleanText(FieldText(record.deviceFriendlyName)) ||
                !IsCleanText(FieldText(record.cameraName))) {
                LogFailure(host, "the camera list holds a record without a usable device or name");
                return S_OK;
            }
            // The other computer's word on its cameras is checked like a record typed here: a
            // local device of the same name would run it.
            server::CameraSettings answered;
            remote::CopyMainRecordInto(record, answered);
            if (std::string problem = remote::CameraRecordProblem(answered); !problem.empty()) {
                LogFailure(host, "the camera list's record of \"" + remote::OneLine(display) +
                                     "\" is refused (" + problem + "); nothing was stored");
                return S_OK;
            }
            records.push_back(record);
        }
        std::string why;
        if (!StoreFoundCameras(answer.computerName, destination, records,
                               std::max<LONG>(firstFreeNumber, 0), &why)) {
            LogFailure(host, why);
            return S_OK;
        }
        *done = 1;
        return S_OK;
    }

    HRESULT SetCameraSettings(LPCSTR computerName, const BYTE *record, LONG length,
                              LONG *taken) override {
        if (taken == nullptr) {
            return E_POINTER;
        }
        *taken = 0;
        const std::string name = computerName != nullptr ? computerName : "";
        if (record == nullptr || length != static_cast<LONG>(kMainRecordSize)) {
            LogFailure(name, "a record of " + std::to_string(record == nullptr ? 0 : length) +
                                 " bytes is not a camera's main record (" +
                                 std::to_string(kMainRecordSize) + "); nothing was sent");
            return S_OK;
        }
        const std::string input(reinterpret_cast<const char *>(record), kMainRecordSize);
        server::CameraMainRecord pushed{};
        std::memcpy(&pushed, record, sizeof pushed);
        const std::string destination = ResolveDestination(name, &pushed);
        const std::string host = Named(name, destination);
        SlaveAnswer answer;
        SshRun run;
        // Status 1 with an answer is a refusal, said in the answer.
        if (!AskSlave(host, destination, kStoreCommand, input, 1, &answer, &run)) {
            return S_OK;
        }
        const bool stored = run.exitStatus == 0 && answer.body.size() == 1 &&
                            answer.body[0].compare(0, 7, "stored ") == 0;
        if (!stored) {
            const std::string said =
                answer.body.empty() ? std::string("no reason given") : OneLine(answer.body[0]);
            LogFailure(host, "the record was not stored there: " + said);
            return S_OK;
        }
        *taken = 1;
        return S_OK;
    }

private:
    // Stores each found camera not stored here yet, numbered from the smallest free number at
    // or above firstFree, all in one transaction: a failure or a kill stores none of them.
    static bool StoreFoundCameras(const std::string &reportedName, const std::string &destination,
                                  const std::vector<server::CameraMainRecord> &records,
                                  int32_t firstFree, std::string *why) {
        StoredHere before;
        if (!ReadStoredHere(&before, true, why)) {
            return false;
        }
        std::vector<std::pair<int32_t, const server::CameraMainRecord *>> added;
        std::set<std::string> takenDevices;
        int64_t next = firstFree;
        for (const server::CameraMainRecord &record : records) {
            const std::string display = FieldText(record.deviceDisplayName);
            if (StoredAlready(before, display, reportedName) ||
                !takenDevices.insert(display).second) {
                continue;
            }
            while (next <= INT32_MAX && before.numbers.count(static_cast<int32_t>(next)) != 0) {
                ++next;
            }
            if (next > INT32_MAX) {
                *why = "no camera number is free at or above " + std::to_string(firstFree) +
                       "; nothing was stored";
                return false;
            }
            const auto number = static_cast<int32_t>(next++);
            added.emplace_back(number, &record);
            before.numbers.insert(number);
        }
        if (added.empty()) {
            return true;
        }
        // The new numbers' mutexes in ascending order (the order every holder of several keeps),
        // then the key tables with the transaction.
        const system::OsVersion version;
        std::vector<std::unique_ptr<server::CameraSettings::RecordLock>> locks;
        for (const auto &[number, record] : added) {
            locks.push_back(std::make_unique<server::CameraSettings::RecordLock>(version, number));
            if (!locks.back()->Held()) {
                *why = "camera " + std::to_string(number) +
                       "'s record is held by another process; nothing was stored";
                return false;
            }
        }
        system::SettingsStore store;
        system::SettingsStore::Transaction transaction(store);
        if (!transaction.Active()) {
            *why = "the settings store could not begin a transaction; nothing was stored";
            return false;
        }
        // Under the transaction no other writer can add a key: the same keys as before mean the
        // numbers are still free and no one stored these cameras meanwhile.
        StoredHere now;
        if (!ReadStoredHere(&now, false, why)) {
            return false;
        }
        if (now.keys != before.keys) {
            *why = "the cameras stored here changed meanwhile; nothing was stored, Find again";
            return false;
        }
        for (const auto &[number, record] : added) {
            server::CameraSettings settings;
            settings.SetCameraNumber(number);
            CopyMainRecordInto(*record, settings);
            settings.SetComputerName(reportedName.c_str());
            // The reported name may be nothing ssh knows: pushes go where the camera was found.
            settings.SetSshDestination(destination);
            if (!settings.SaveSettings()) {
                *why = "the settings store refused camera " + std::to_string(number) +
                       "; nothing was stored";
                return false;
            }
        }
        if (!transaction.Commit()) {
            *why = "the settings store refused the found cameras; nothing was stored";
            return false;
        }
        return true;
    }
};

class CameraSlaveFactory final : public platform::SingleInterfaceObject<IClassFactory> {
public:
    CameraSlaveFactory() : SingleInterfaceObject(IID_IClassFactory) {}
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto *slave = new CameraSlave();
        const HRESULT hr = slave->QueryInterface(riid, object);
        slave->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ++objectsInUse;
        } else {
            --objectsInUse;
        }
        return S_OK;
    }

private:
};

}  // namespace

HRESULT CreateCameraSlaveClassObject(REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    auto *factory = new CameraSlaveFactory();
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

LONG CameraSlaveObjectsInUse() {
    return objectsInUse.load();
}

}  // namespace tovrek::remote
