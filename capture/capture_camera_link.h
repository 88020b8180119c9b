// What the capture graph reads and writes of its camera: the settings fields it uses and the
// one camera operation it calls. The camera (a higher layer) implements it.
#pragma once

#include <cstdint>
#include <string>

namespace tovrek::capture {

// The capture format's rectangle; width 0 means "take the device's own size".
struct CaptureRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CaptureRect &) const = default;
};

// Called on the camera's thread only, never on the streaming thread.
class CaptureCameraLink {
public:
    virtual int32_t GetDeviceCount() = 0;
    virtual void SetDeviceCount(int32_t count) = 0;
    // Frames per 10,000,000 units of 100 ns; 0 only when stored so.
    virtual int64_t GetCaptureRate() = 0;
    virtual CaptureRect GetFrameRect() = 0;
    virtual void SetFrameRect(const CaptureRect &rect) = 0;
    virtual int32_t GetSelectedInput() = 0;
    virtual void SetSelectedInput(int32_t index) = 0;
    // Also the title of the camera's preview window.
    virtual std::string GetCameraName() = 0;
    virtual void SetEnabled(int32_t enabled) = 0;
    // Copies the camera's settings into its detector (frame rectangle among them).
    virtual void ApplySettingsToDetector() = 0;

protected:
    ~CaptureCameraLink() = default;
};

}  // namespace tovrek::capture
