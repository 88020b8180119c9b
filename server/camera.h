// Camera: one running or edited camera, joining its stored settings, its capture graph and its
// detector, and turning the preview and detection wishes into starting and stopping capture.
#pragma once

#include <cstdint>
#include <memory>

#include "alarm/motion_detector.h"
#include "capture/capture_graph.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"

namespace tovrek::server {

// Created, driven and destroyed on one thread (the host's, or a dialog's). Frames reach the
// detector on the graph's streaming thread and never touch the camera's own fields.
class Camera final : public capture::CaptureCameraLink {
public:
    // Defaults for camera number 0, the device table enumerated, and COM initialised on the
    // creating thread for the apartment model.
    Camera();
    // The same for camera `number` from the start: the defaults' loading never touches camera
    // 0's directories (applying settings clears a camera's pending pictures and messages), so
    // a camera can be made while camera 0 runs.
    explicit Camera(int32_t number);
    // Capture torn down first (the graph stops before the detector goes), then COM undone, then
    // the store, the detector and the settings go, in this order.
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Settings (the record itself is reached through Settings()).
    void SetCameraNumber(int32_t number) { settings.SetCameraNumber(number); }
    // Reloads the record and hands it to the detector.
    system::RecordState LoadSettings();
    // False when the record could not be stored.
    bool SaveSettings();
    // Removes the camera's "CAM32" subkey; takes no mutex. 1 on success, else 0.
    int32_t DeleteSettings();

    // The wishes. Capture starts with the first wish and stops only when the last is withdrawn.
    int32_t SetPreview(int32_t on);
    int32_t SetDetect(int32_t on);
    // SetDetect(1) for a camera restarted while the system stays armed: armed without a leave
    // time (MotionDetector::SetDetectingArmed).
    int32_t SetDetectArmed();
    // Returns the capture graph's running flag.
    int32_t UpdateCapture(int32_t on);

    // Copies the record into the detector, only while the camera is enabled. Values the
    // detector cannot work with (a grid outside 1..64 cells a side, a rate below 1) are brought
    // into range on the way; the record keeps what is stored.
    void ApplySettingsToDetector() override;

    bool IsInAlarm() const;
    // In the enter time or the alarm of an episode.
    bool InEpisode() const;
    // The detector re-reads the system mode and sets its alarm state from it.
    void ResetAlarm();

    CameraSettings &Settings() { return settings; }
    const CameraSettings &Settings() const { return settings; }
    capture::CaptureGraph &Capture() { return *capture; }
    alarm::MotionDetector &Detector() { return detector; }

    // CaptureCameraLink: what the capture graph reads and writes of the record.
    int32_t GetDeviceCount() override;
    void SetDeviceCount(int32_t count) override;
    int64_t GetCaptureRate() override;
    capture::CaptureRect GetFrameRect() override;
    void SetFrameRect(const capture::CaptureRect &rect) override;
    int32_t GetSelectedInput() override;
    void SetSelectedInput(int32_t index) override;
    std::string GetCameraName() override;
    void SetEnabled(int32_t enabled) override;

private:
    // Counts the camera for the module from before its first member until after its last.
    struct LiveCameraToken {
        LiveCameraToken();
        ~LiveCameraToken();
    };

    LiveCameraToken token;
    CameraSettings settings;
    alarm::MotionDetector detector;
    system::SettingsStore store;
    std::unique_ptr<capture::CaptureGraph> capture;
    bool comInitialised = false;
};

}  // namespace tovrek::server
