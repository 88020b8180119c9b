// Creating the camera slave server for one command of a dialog.
#include "ui/common/camera_slave_session.h"

namespace tovrek::ui {

CameraSlaveSession::CameraSlaveSession() {
    // A thread already in the other apartment model keeps it (the call is then not counted and
    // must not be undone); creation still works there.
    comInitialised = SUCCEEDED(CoInitialize(nullptr));
    IUnknown *unknown = nullptr;
    HRESULT hr = CoCreateInstance(platform::CLSID_CameraSlave, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IUnknown, reinterpret_cast<void **>(&unknown));
    if (SUCCEEDED(hr) && unknown != nullptr) {
        hr = unknown->QueryInterface(platform::IID_ICameraSlave, reinterpret_cast<void **>(&slave));
        unknown->Release();
    }
    if (FAILED(hr) || slave == nullptr) {
        // A server that answers success without the interface is one that does not offer it.
        failure = FAILED(hr) ? hr : E_NOINTERFACE;
        if (slave != nullptr) {
            slave->Release();
            slave = nullptr;
        }
    }
}

void CameraSlaveSession::End() {
    if (slave != nullptr) {
        slave->Release();
        slave = nullptr;
    }
    if (comInitialised) {
        comInitialised = false;
        CoUninitialize();
    }
}

}  // namespace tovrek::ui
