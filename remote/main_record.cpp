// Reading a travelling main record into settings.
#include "remote/main_record.h"

#include <algorithm>

namespace tovrek::remote {

bool IsCleanText(const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

void CopyMainRecordInto(const server::CameraMainRecord &record, server::CameraSettings &settings) {
    settings.SetDeviceDisplayName(FieldText(record.deviceDisplayName).c_str());
    settings.SetDeviceFriendlyName(FieldText(record.deviceFriendlyName).c_str());
    settings.SetCameraName(FieldText(record.cameraName).c_str());
    settings.SetDetectFps(record.detectFps);
    settings.SetMatrixSize(record.matrixSize);
    settings.SetNoiseFactor(record.noiseFactor);
    settings.SetCaptureRate(record.captureRate);
    settings.SetJpegQuality(record.jpegQuality);
    settings.SetDeviceCount(record.deviceCount);
    settings.SetFrameRect(record.frameX, record.frameY, record.frameWidth, record.frameHeight);
    settings.SetEnabled(record.enabled);
    settings.SetLeaveTime(record.leaveTime);
    settings.SetLeaveImmediate(record.leaveImmediate);
    settings.SetLeaveSound(record.leaveSound);
    settings.SetEnterTime(record.enterTime);
    settings.SetEnterImmediate(record.enterImmediate);
    settings.SetEnterSound(record.enterSound);
    settings.SetSelectedInput(record.selectedInput);
    settings.SetRotate180(record.rotate180);
}

}  // namespace tovrek::remote
