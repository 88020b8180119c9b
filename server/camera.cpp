// The camera's lifecycle: construction and destruction order, the two wishes, and the settings
// it hands to its detector.
#include "server/camera.h"

#include <algorithm>

#include "platform/com/com_base.h"
#include "server/module.h"

namespace tovrek::server {

Camera::LiveCameraToken::LiveCameraToken() {
    tovrek::server::CameraCreated();
}
Camera::LiveCameraToken::~LiveCameraToken() {
    tovrek::server::CameraDestroyed();
}

Camera::Camera() : Camera(0) {}

Camera::Camera(int32_t number) : capture(std::make_unique<capture::CaptureGraph>(*this, detector)) {
    if (number != 0) {
        settings.SetCameraNumber(number);
    }
    capture->EnumerateDevices();
    LoadSettings();
    // A thread already in the other apartment model refuses; that is not an error, only the
    // matching CoUninitialize is then skipped.
    comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

Camera::~Camera() {
    // Stops the graph, tears down the stream, releases the base, the device and the slots, so
    // that no frame reaches the detector any more.
    capture.reset();
    if (comInitialised) {
        CoUninitialize();
    }
    CoFreeUnusedLibraries();
}

system::RecordState Camera::LoadSettings() {
    const system::RecordState state = settings.LoadSettings();
    ApplySettingsToDetector();
    return state;
}

bool Camera::SaveSettings() {
    return settings.SaveSettings();
}

int32_t Camera::DeleteSettings() {
    return store.DeleteSubkey(kCameraRecordsKey, std::to_string(settings.GetCameraNumber()).c_str())
               ? 1
               : 0;
}

int32_t Camera::SetPreview(int32_t on) {
    capture->previewWanted = on;
    UpdateCapture(on);
    return on;
}

int32_t Camera::SetDetect(int32_t on) {
    capture->detectWanted = on;
    UpdateCapture(on);
    detector.SetDetecting(on);
    return on;
}

int32_t Camera::SetDetectArmed() {
    capture->detectWanted = 1;
    UpdateCapture(1);
    detector.SetDetectingArmed();
    return 1;
}

int32_t Camera::UpdateCapture(int32_t on) {
    if (capture->running == 0 && on != 0) {
        // Selecting the device builds and runs the graph, since a wish is set. The wish is
        // recorded even when that fails (the capture graph has logged why): the next attempt
        // comes only after the camera went back to idle.
        capture->SelectDeviceByName(settings.GetDeviceDisplayName().c_str());
        capture->running = on;
    }
    if (capture->running != 0 && capture->detectWanted == 0 && capture->previewWanted == 0 &&
        on == 0) {
        capture->StopGraph();
        capture->running = 0;
    }
    return capture->running;
}

void Camera::ApplySettingsToDetector() {
    if (settings.GetEnabled() == 0) {
        return;
    }
    detector.SetCameraNumber(static_cast<uint32_t>(settings.GetCameraNumber()));
    detector.SetEnterTime(static_cast<uint32_t>(settings.GetEnterTime()));
    detector.SetEnterImmediate(settings.GetEnterImmediate());
    detector.SetEnterSound(settings.GetEnterSound());
    detector.SetLeaveTime(static_cast<uint32_t>(settings.GetLeaveTime()));
    detector.SetLeaveImmediate(settings.GetLeaveImmediate());
    detector.SetLeaveSound(settings.GetLeaveSound());
    // After the number: the directories are named after it.
    detector.PrepareDirectories(store.InstallRoot().c_str());
    // A stored grid of 0 (or a negative one) would divide by zero, one above 64 overrun the
    // cell arrays; a rate of 0 would divide by zero.
    detector.SetMatrixSize(
        alarm::ClampMatrixSize(static_cast<uint32_t>(std::max(settings.GetMatrixSize(), 1))));
    detector.SetCameraName(settings.GetCameraName().c_str());
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    settings.GetFrameRect(&x, &y, &width, &height);
    detector.SetFrameRect(x, y, width, height);
    detector.SetJpegQuality(static_cast<uint32_t>(settings.GetJpegQuality()));
    detector.SetNoiseFactor(static_cast<uint32_t>(settings.GetNoiseFactor()));
    detector.SetDetectFps(
        alarm::ClampDetectFps(static_cast<uint32_t>(std::max(settings.GetDetectFps(), 1))));
    detector.SetRotate(settings.GetRotate180());
}

bool Camera::IsInAlarm() const {
    return detector.AlarmActive() != 0;
}

bool Camera::InEpisode() const {
    return detector.FirstPictureNoted() != 0 || detector.AlarmActive() != 0;
}

void Camera::ResetAlarm() {
    detector.ResetAlarmState();
}

int32_t Camera::GetDeviceCount() {
    return settings.GetDeviceCount();
}
void Camera::SetDeviceCount(int32_t count) {
    settings.SetDeviceCount(count);
}
int64_t Camera::GetCaptureRate() {
    return settings.GetCaptureRate();
}

capture::CaptureRect Camera::GetFrameRect() {
    capture::CaptureRect rect;
    settings.GetFrameRect(&rect.x, &rect.y, &rect.width, &rect.height);
    return rect;
}

void Camera::SetFrameRect(const capture::CaptureRect &rect) {
    settings.SetFrameRect(rect.x, rect.y, rect.width, rect.height);
}

int32_t Camera::GetSelectedInput() {
    return settings.GetSelectedInput();
}
void Camera::SetSelectedInput(int32_t index) {
    settings.SetSelectedInput(index);
}
std::string Camera::GetCameraName() {
    return settings.GetCameraName();
}
void Camera::SetEnabled(int32_t enabled) {
    settings.SetEnabled(enabled);
}

}  // namespace tovrek::server
