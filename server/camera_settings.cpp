// The camera record: defaults, the per-camera mutex, and loading, saving and deleting the two
// stored values.
#include "server/camera_settings.h"

#include <cstring>

#include "platform/kernel/kernel.h"
#include "system/object_names.h"
#include "system/rights.h"

namespace tovrek::server {

namespace {

// Copies at most N - 1 characters and then writes the NUL, so the field ends up terminated
// whatever the length of the text. A 40-character user name put in the 32-byte ipUserName keeps
// its first 31.
template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    // A null text counts as empty, so passing null to a setter clears the field.
    if (text == nullptr) {
        text = "";
    }
    size_t length = ::strnlen(text, N - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// The bound is N, not N - 1, because a record read from the store may fill a field to its last
// byte. 32 non-zero bytes in ipUserName give a 32-character string.
template <size_t N>
std::string ReadText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// Holds a named mutex for one load or save. A null handle (the mutex could not be opened or
// created) is not waited on, nor is a holder that keeps it past the store's bound (a stopped
// process): the record is then used without the lock.
class CameraMutexHold {
public:
    CameraMutexHold(system::SettingsStore &store, HANDLE recordMutex, const std::string &name)
        : mutex(recordMutex) {
        if (mutex != nullptr) {
            held = store.WaitForRecordMutex(mutex, name.c_str());
        }
    }
    ~CameraMutexHold() {
        // Only a wait that succeeded is undone, since ReleaseMutex fails for a thread that does
        // not own the mutex.
        if (held) {
            ReleaseMutex(mutex);
        }
    }
    CameraMutexHold(const CameraMutexHold &) = delete;
    CameraMutexHold &operator=(const CameraMutexHold &) = delete;

private:
    // Borrowed from the CameraSettings object, which closes it; this class only waits on it and
    // releases it.
    HANDLE mutex;
    bool held = false;
};

}  // namespace

// The defaults come first because the mutex name is built from main.cameraNumber, which holds no
// defined value until SetDefaults has zeroed the record.
CameraSettings::CameraSettings() {
    SetDefaults();
    OpenCameraMutex();
}

void CameraSettings::ResetToDefaults() {
    // SetDefaults zeroes the number with the rest of the record. Restoring it keeps the record in
    // step with the mutex, which stays open under that number's name.
    const int32_t number = main.cameraNumber;
    SetDefaults();
    main.cameraNumber = number;
    sshDestination.clear();
}

void CameraSettings::SetDefaults() {
    // Zeroing the whole records gives the reserved fields and the unused text bytes a defined
    // value too, as every byte is stored by SaveSettings.
    std::memset(&main, 0, sizeof main);
    std::memset(&ip, 0, sizeof ip);
    main.detectFps = 5;
    main.matrixSize = 16;
    main.noiseFactor = 4;
    main.captureRate = 100000;
    main.jpegQuality = 55;
    main.frameWidth = 352;
    main.frameHeight = 288;
    main.enabled = 1;
    main.leaveTime = 30;
    main.leaveSound = 1;
    main.enterTime = 30;
    main.enterSound = 1;
    CopyText(ip.ipAddress, "127.0.0.1");
    ip.ipPort = 81;
}

CameraSettings::~CameraSettings() {
    CloseCameraMutex();
}

void CameraSettings::OpenCameraMutex() {
    cameraMutexName =
        system::SharedObjectName(osVersion, system::kCameraMutexPattern, main.cameraNumber);
    cameraMutex.Reset(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, cameraMutexName.c_str()));
    if (!cameraMutex.IsValid()) {
        // Another process may create the mutex after the open above failed; CreateMutexA then
        // returns a handle to that existing one. FALSE leaves it unowned, so ownership is gained
        // only by waiting.
        cameraMutex.Reset(CreateMutexA(nullptr, FALSE, cameraMutexName.c_str()));
    }
    if (cameraMutex.IsValid()) {
        // Failing to share it only keeps other users' processes out; the lock still works.
        system::SecureSharedObject(osVersion, cameraMutex.Get());
    }
}

void CameraSettings::CloseCameraMutex() {
    cameraMutex.Reset();
}

// The number is set before the reopening, which derives the name from it. The other fields still
// hold the previous camera's values until LoadSettings is called.
void CameraSettings::SetCameraNumber(int32_t number) {
    main.cameraNumber = number;
    CloseCameraMutex();
    OpenCameraMutex();
}

std::string CameraSettings::RecordSubkey() const {
    return std::string(kCameraRecordsKey) + "\\" + std::to_string(main.cameraNumber);
}

system::RecordState CameraSettings::LoadSettings() {
    // Built before the reads, because reading the main record overwrites main, cameraNumber
    // included.
    const std::string subkey = RecordSubkey();
    const std::string where = std::string(system::kSettingsRootKey) + subkey + "\\";
    CameraMutexHold hold(store, cameraMutex.Get(), cameraMutexName);
    // Exact lengths: a blob of another record kind that deciphers must not become this camera.
    const system::RecordState mainState =
        store.ReadRecord(subkey.c_str(), kCameraMainValue, &main, sizeof main);
    const system::RecordState ipState =
        store.ReadRecord(subkey.c_str(), kCameraIpValue, &ip, sizeof ip);
    loadProblem.clear();
    // An unreadable value outranks a damaged one, whichever record it is in. With Binary1 damaged
    // and Binary2 unreadable, the first pass skips the main record and returns kUnreadable naming
    // Binary2. Both early returns leave sshDestination as it was.
    for (system::RecordState bad :
         {system::RecordState::kUnreadable, system::RecordState::kDamaged}) {
        if (mainState == bad) {
            loadProblem = where + kCameraMainValue;
            return bad;
        }
        if (ipState == bad) {
            loadProblem = where + kCameraIpValue;
            return bad;
        }
    }
    // A missing main record does not end the load: the destination below is still read, and
    // kMissing is returned at the end.
    if (mainState == system::RecordState::kMissing) {
        loadProblem = where + kCameraMainValue;
    }
    char destination[kMaxSshDestinationLength] = {};
    const DWORD length =
        store.ReadBlob(subkey.c_str(), kCameraSshDestinationValue, destination, sizeof destination);
    // The value is saved without a NUL, so one of the full 259 bytes leaves none in the buffer;
    // the length bounds the scan.
    sshDestination.assign(destination, ::strnlen(destination, length));
    return mainState;
}

bool CameraSettings::SaveSettings() {
    const std::string subkey = RecordSubkey();
    CameraMutexHold hold(store, cameraMutex.Get(), cameraMutexName);
    // Each write is tried even when an earlier one failed, as the results are combined only at the
    // end. A false return can therefore leave some of the values stored.
    const bool mainStored = store.WriteBlob(subkey.c_str(), kCameraMainValue, &main, sizeof main);
    const bool ipStored = store.WriteBlob(subkey.c_str(), kCameraIpValue, &ip, sizeof ip);
    const bool destinationStored =
        sshDestination.empty() ||
        store.WriteBlob(subkey.c_str(), kCameraSshDestinationValue, sshDestination.data(),
                        static_cast<DWORD>(sshDestination.size()));
    return mainStored && ipStored && destinationStored;
}

CameraSettings::RecordLock::RecordLock(const CameraSettings &settings) {
    // A handle of its own: the settings object may be renumbered while the lock is held.
    Take(settings.osVersion, settings.cameraMutexName);
}

// Uses the same name pattern as OpenCameraMutex, so it contends with the loads and saves of any
// CameraSettings object bound to that number.
CameraSettings::RecordLock::RecordLock(const system::OsVersion &version, int32_t number) {
    Take(version, system::SharedObjectName(version, system::kCameraMutexPattern, number));
}

// There are three outcomes. A successful wait sets held. A wait that gives up leaves held false
// with a valid handle, so Held() is false. If no mutex could be had, held is also false but Held()
// answers true, and the destructor has nothing to release.
void CameraSettings::RecordLock::Take(const system::OsVersion &version, const std::string &name) {
    mutex.Reset(system::OpenOrCreateSharedMutex(version, name));
    if (mutex.IsValid()) {
        // A command's read-modify-write: it may wait for a holder, but not for ever on a stopped
        // one; without the lock the caller refuses to change the record (Held()).
        system::SettingsStore recordStore;
        held = recordStore.WaitForRecordMutex(mutex.Get(), name.c_str());
    }
}

// This body runs before the mutex member closes its handle, so the release still has a valid one.
// It must run on the thread that took the lock, because a mutex belongs to the thread that waited
// for it.
CameraSettings::RecordLock::~RecordLock() {
    if (held) {
        ReleaseMutex(mutex.Get());
    }
}

// Only the stored copy goes; the records in memory stay, so a later SaveSettings would write them
// again.
int32_t CameraSettings::DeleteSettings() {
    return store.DeleteSubkey(kCameraRecordsKey, std::to_string(main.cameraNumber).c_str()) ? 1 : 0;
}

// The pointer looks straight into this object: later setters or loads change the bytes behind it,
// and it is valid only as long as the object lives. A null size is allowed.
const BYTE *CameraSettings::MainRecordBytes(DWORD *size) const {
    if (size != nullptr) {
        *size = sizeof main;
    }
    return reinterpret_cast<const BYTE *>(&main);
}

const BYTE *CameraSettings::IpRecordBytes(DWORD *size) const {
    if (size != nullptr) {
        *size = sizeof ip;
    }
    return reinterpret_cast<const BYTE *>(&ip);
}

std::string CameraSettings::GetDeviceDisplayName() const {
    return ReadText(main.deviceDisplayName);
}
void CameraSettings::SetDeviceDisplayName(const char *text) {
    CopyText(main.deviceDisplayName, text);
}
std::string CameraSettings::GetDeviceFriendlyName() const {
    return ReadText(main.deviceFriendlyName);
}
void CameraSettings::SetDeviceFriendlyName(const char *text) {
    CopyText(main.deviceFriendlyName, text);
}
std::string CameraSettings::GetCameraName() const {
    return ReadText(main.cameraName);
}
void CameraSettings::SetCameraName(const char *text) {
    CopyText(main.cameraName, text);
}
std::string CameraSettings::GetComputerName() const {
    return ReadText(main.computerName);
}
void CameraSettings::SetComputerName(const char *text) {
    CopyText(main.computerName, text);
}
std::string CameraSettings::GetIpUserName() const {
    return ReadText(ip.ipUserName);
}
void CameraSettings::SetIpUserName(const char *text) {
    CopyText(ip.ipUserName, text);
}
std::string CameraSettings::GetIpPassword() const {
    return ReadText(ip.ipPassword);
}
void CameraSettings::SetIpPassword(const char *text) {
    CopyText(ip.ipPassword, text);
}
std::string CameraSettings::GetIpAddress() const {
    return ReadText(ip.ipAddress);
}
void CameraSettings::SetIpAddress(const char *text) {
    CopyText(ip.ipAddress, text);
}

// Each out pointer may be null, so a caller can ask for just the parts it needs.
void CameraSettings::GetFrameRect(int32_t *x, int32_t *y, int32_t *width, int32_t *height) const {
    if (x != nullptr) {
        *x = main.frameX;
    }
    if (y != nullptr) {
        *y = main.frameY;
    }
    if (width != nullptr) {
        *width = main.frameWidth;
    }
    if (height != nullptr) {
        *height = main.frameHeight;
    }
}

// The values are taken unchecked and change only the record in memory; SaveSettings stores them.
void CameraSettings::SetFrameRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    main.frameX = x;
    main.frameY = y;
    main.frameWidth = width;
    main.frameHeight = height;
}

}  // namespace tovrek::server
