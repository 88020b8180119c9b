// One camera's stored settings: the 1136-byte main record ("Binary1") and the 336-byte network
// camera record ("Binary2") under "CAM32\\<number>", with the per-camera named mutex that
// guards their load and save across threads and processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"
#include "system/os_version.h"
#include "system/settings_store.h"

namespace tovrek::server {

// The main record exactly as it is stored and sent to the remote-camera component.
struct CameraMainRecord {
    int32_t cameraNumber;
    char deviceDisplayName[260];
    char deviceFriendlyName[260];
    char cameraName[260];
    int32_t detectFps;
    int32_t matrixSize;
    int32_t noiseFactor;
    int32_t reserved796;
    int64_t captureRate;
    int32_t jpegQuality;
    int32_t deviceCount;
    int32_t frameX;
    int32_t frameY;
    int32_t frameWidth;
    int32_t frameHeight;
    int32_t enabled;
    int32_t leaveTime;
    int32_t leaveImmediate;
    int32_t leaveSound;
    int32_t enterTime;
    int32_t enterImmediate;
    int32_t enterSound;
    int32_t reserved860;
    int32_t reserved864;
    int32_t selectedInput;
    int32_t reserved872;
    char computerName[256];
    int32_t rotate180;
};
static_assert(sizeof(CameraMainRecord) == 1136);
static_assert(offsetof(CameraMainRecord, cameraNumber) == 0);
static_assert(offsetof(CameraMainRecord, deviceDisplayName) == 4);
static_assert(offsetof(CameraMainRecord, deviceFriendlyName) == 264);
static_assert(offsetof(CameraMainRecord, cameraName) == 524);
static_assert(offsetof(CameraMainRecord, detectFps) == 784);
static_assert(offsetof(CameraMainRecord, matrixSize) == 788);
static_assert(offsetof(CameraMainRecord, noiseFactor) == 792);
static_assert(offsetof(CameraMainRecord, reserved796) == 796);
static_assert(offsetof(CameraMainRecord, captureRate) == 800);
static_assert(offsetof(CameraMainRecord, jpegQuality) == 808);
static_assert(offsetof(CameraMainRecord, deviceCount) == 812);
static_assert(offsetof(CameraMainRecord, frameX) == 816);
static_assert(offsetof(CameraMainRecord, frameY) == 820);
static_assert(offsetof(CameraMainRecord, frameWidth) == 824);
static_assert(offsetof(CameraMainRecord, frameHeight) == 828);
static_assert(offsetof(CameraMainRecord, enabled) == 832);
static_assert(offsetof(CameraMainRecord, leaveTime) == 836);
static_assert(offsetof(CameraMainRecord, leaveImmediate) == 840);
static_assert(offsetof(CameraMainRecord, leaveSound) == 844);
static_assert(offsetof(CameraMainRecord, enterTime) == 848);
static_assert(offsetof(CameraMainRecord, enterImmediate) == 852);
static_assert(offsetof(CameraMainRecord, enterSound) == 856);
static_assert(offsetof(CameraMainRecord, reserved860) == 860);
static_assert(offsetof(CameraMainRecord, reserved864) == 864);
static_assert(offsetof(CameraMainRecord, selectedInput) == 868);
static_assert(offsetof(CameraMainRecord, reserved872) == 872);
static_assert(offsetof(CameraMainRecord, computerName) == 876);
static_assert(offsetof(CameraMainRecord, rotate180) == 1132);

// The network camera record. Nothing in the system reads its fields; it is kept as stored.
struct CameraIpRecord {
    int32_t reserved0;
    char ipUserName[32];
    char ipPassword[32];
    int32_t ipLoginRequired;
    char ipAddress[260];
    int32_t ipPort;
};
static_assert(sizeof(CameraIpRecord) == 336);
static_assert(offsetof(CameraIpRecord, ipUserName) == 4);
static_assert(offsetof(CameraIpRecord, ipPassword) == 36);
static_assert(offsetof(CameraIpRecord, ipLoginRequired) == 68);
static_assert(offsetof(CameraIpRecord, ipAddress) == 72);
static_assert(offsetof(CameraIpRecord, ipPort) == 332);

inline constexpr char kCameraRecordsKey[] = "CAM32";
inline constexpr char kCameraMainValue[] = "Binary1";
inline constexpr char kCameraIpValue[] = "Binary2";
// Beside the records of a camera of another computer: how that computer is reached over SSH.
inline constexpr char kCameraSshDestinationValue[] = "SshDestination";
inline constexpr size_t kMaxSshDestinationLength = 259;

// Owned by one thread at a time (the camera's, a dialog's, or a short-lived reader's). The
// records are plain memory; the named mutex only orders loads and saves between objects.
class CameraSettings {
public:
    // Defaults, camera number 0, and the mutex of number 0.
    CameraSettings();
    // Closes the mutex, then the version and the store go.
    ~CameraSettings();
    CameraSettings(const CameraSettings &) = delete;
    CameraSettings &operator=(const CameraSettings &) = delete;

    // Binds the object to another number: the record's number and the mutex named after it.
    void SetCameraNumber(int32_t number);
    int32_t GetCameraNumber() const { return main.cameraNumber; }
    // Both records back to the defaults of a new record; the camera number stays.
    void ResetToDefaults();

    // Both records from "CAM32\\<number>" under the camera's mutex; what is not stored (or does
    // not decrypt) keeps its previous contents. The wait for the mutex has no time-out: another
    // holder keeps it only for one load or save. The answer is kStored when the main record
    // was read (a missing IP record keeps its defaults, as records of older installations
    // lack it), kMissing when no main record is stored, kDamaged when either stored record is
    // damaged or not of its kind, kUnreadable when the registry failed; LoadProblem() then
    // names the value.
    system::RecordState LoadSettings();
    const std::string &LoadProblem() const { return loadProblem; }
    // Both records to "CAM32\\<number>" under the camera's mutex.
    // False when either record could not be stored.
    bool SaveSettings();
    // Removes "CAM32\\<number>" with both values; takes no mutex. 1 on success, else 0.
    int32_t DeleteSettings();

    // The main record as stored, 1136 bytes.
    const BYTE *MainRecordBytes(DWORD *size) const;
    const BYTE *IpRecordBytes(DWORD *size) const;

    // Text fields: getters read at most the field (a stored field without its NUL cannot make
    // them read further); setters keep at most the field's size - 1 characters and the NUL.
    std::string GetDeviceDisplayName() const;
    void SetDeviceDisplayName(const char *text);
    std::string GetDeviceFriendlyName() const;
    void SetDeviceFriendlyName(const char *text);
    std::string GetCameraName() const;
    void SetCameraName(const char *text);
    std::string GetComputerName() const;
    void SetComputerName(const char *text);

    // Number fields, as stored: the setup ranges are the dialog's business and the consumers
    // guard against values they cannot use.
    int32_t GetDetectFps() const { return main.detectFps; }
    void SetDetectFps(int32_t v) { main.detectFps = v; }
    int32_t GetMatrixSize() const { return main.matrixSize; }
    void SetMatrixSize(int32_t v) { main.matrixSize = v; }
    int32_t GetNoiseFactor() const { return main.noiseFactor; }
    void SetNoiseFactor(int32_t v) { main.noiseFactor = v; }
    int64_t GetCaptureRate() const { return main.captureRate; }
    void SetCaptureRate(int64_t v) { main.captureRate = v; }
    int32_t GetJpegQuality() const { return main.jpegQuality; }
    void SetJpegQuality(int32_t v) { main.jpegQuality = v; }
    int32_t GetDeviceCount() const { return main.deviceCount; }
    void SetDeviceCount(int32_t v) { main.deviceCount = v; }
    void GetFrameRect(int32_t *x, int32_t *y, int32_t *width, int32_t *height) const;
    void SetFrameRect(int32_t x, int32_t y, int32_t width, int32_t height);
    int32_t GetEnabled() const { return main.enabled; }
    void SetEnabled(int32_t v) { main.enabled = v; }
    int32_t GetLeaveTime() const { return main.leaveTime; }
    void SetLeaveTime(int32_t v) { main.leaveTime = v; }
    int32_t GetLeaveImmediate() const { return main.leaveImmediate; }
    void SetLeaveImmediate(int32_t v) { main.leaveImmediate = v; }
    int32_t GetLeaveSound() const { return main.leaveSound; }
    void SetLeaveSound(int32_t v) { main.leaveSound = v; }
    int32_t GetEnterTime() const { return main.enterTime; }
    void SetEnterTime(int32_t v) { main.enterTime = v; }
    int32_t GetEnterImmediate() const { return main.enterImmediate; }
    void SetEnterImmediate(int32_t v) { main.enterImmediate = v; }
    int32_t GetEnterSound() const { return main.enterSound; }
    void SetEnterSound(int32_t v) { main.enterSound = v; }
    int32_t GetSelectedInput() const { return main.selectedInput; }
    void SetSelectedInput(int32_t v) { main.selectedInput = v; }
    int32_t GetRotate180() const { return main.rotate180; }
    void SetRotate180(int32_t v) { main.rotate180 = v; }

    std::string GetIpUserName() const;
    void SetIpUserName(const char *text);
    std::string GetIpPassword() const;
    void SetIpPassword(const char *text);
    int32_t GetIpLoginRequired() const { return ip.ipLoginRequired; }
    void SetIpLoginRequired(int32_t v) { ip.ipLoginRequired = v; }
    std::string GetIpAddress() const;
    void SetIpAddress(const char *text);
    int32_t GetIpPort() const { return ip.ipPort; }
    void SetIpPort(int32_t v) { ip.ipPort = v; }

    // How the computer of a camera of another computer is reached over SSH (what found it: a
    // Host of ssh_config, user@host or ssh://user@host:port); empty for this computer's
    // cameras. Loaded and saved with the records as a value of its own beside them, so that the
    // main record's bytes stay what the other computer sent. A load of a record without one
    // empties it; a save of an empty one leaves what is stored.
    const std::string &GetSshDestination() const { return sshDestination; }
    void SetSshDestination(const std::string &destination) {
        sshDestination = destination.substr(0, kMaxSshDestinationLength);
    }

    const std::string &CameraMutexName() const { return cameraMutexName; }

    // Holds the camera's named mutex for a read-modify-write of its record (load, change,
    // save) so that no other process's save falls between them. The mutex is recursive, so
    // LoadSettings and SaveSettings inside take it again. Waited for as long as a load waits.
    class RecordLock {
    public:
        explicit RecordLock(const CameraSettings &settings);
        // The mutex of camera `number` without a record object.
        RecordLock(const system::OsVersion &version, int32_t number);
        ~RecordLock();
        RecordLock(const RecordLock &) = delete;
        RecordLock &operator=(const RecordLock &) = delete;
        // False when the mutex exists but another process kept it past the store's bound.
        bool Held() const { return held || !mutex.IsValid(); }

    private:
        void Take(const system::OsVersion &version, const std::string &name);
        platform::UniqueHandle mutex;
        bool held = false;
    };

private:
    void SetDefaults();
    void OpenCameraMutex();
    void CloseCameraMutex();
    std::string RecordSubkey() const;

    // Members in the order the record's object is built.
    system::SettingsStore store;
    CameraMainRecord main;
    CameraIpRecord ip;
    system::OsVersion osVersion;
    std::string cameraMutexName;
    platform::UniqueHandle cameraMutex;
    std::string loadProblem;
    std::string sshDestination;
};

}  // namespace tovrek::server
