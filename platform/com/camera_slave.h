// ICameraSlave: the product's local server through which the cameras of other computers are
// set up, as far as the setup dialogs call it.
#pragma once

#include <string>

#include "platform/com/com_base.h"

namespace tovrek::platform {

// {3A8F5E21-C7D4-4B90-8E16-D2F479B0A653}
inline constexpr CLSID CLSID_CameraSlave = {
    0x3A8F5E21, 0xC7D4, 0x4B90, {0x8E, 0x16, 0xD2, 0xF4, 0x79, 0xB0, 0xA6, 0x53}};
// {71B4C9E8-2F63-4D1A-95C7-E8A3064BD25F}
inline constexpr IID IID_ICameraSlave = {
    0x71B4C9E8, 0x2F63, 0x4D1A, {0x95, 0xC7, 0xE8, 0xA3, 0x06, 0x4B, 0xD2, 0x5F}};

// Four entries the dialogs never call sit between IUnknown and the methods used. Only the out
// flags count; the caller sets each to 0 before the call.
struct ICameraSlave : public IUnknown {
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT IsResponding(LPCSTR computerName, LONG *responding) = 0;
    virtual HRESULT FindCameras(LPCSTR computerName, LONG firstFreeNumber, LONG *done) = 0;
    virtual HRESULT SetCameraSettings(LPCSTR computerName, const BYTE *record, LONG length,
                                      LONG *taken) = 0;
};

// The caller's settings the slave's work depends on besides the arguments. A server program
// started by one command serves the user's later ones too, so its own environment is the first
// caller's: the proxy carries the caller's values with each call instead.
inline constexpr const char *kCameraSlaveCallerSettings[] = {"TOVREK_SLAVE_SSH_CONFIG",
                                                             "TOVREK_SLAVE_TIMEOUT"};

// One of kCameraSlaveCallerSettings as the caller of the slave call this thread carries out has
// it: carried with the call when it came from another process, this process's environment
// otherwise. Empty when unset.
std::string CameraSlaveCallerSetting(const char *name);

// The name the windows (and the command line after them) show when the slave cannot be created:
// "E_NOINTERFACE", "CLASS_E_NOAGGREGATION", "REGDB_E_CLASSNOTREG" or "Unkown fault".
inline const char *CameraSlaveFailureName(HRESULT hr) {
    switch (hr) {
        case E_NOINTERFACE:
            return "E_NOINTERFACE";
        case CLASS_E_NOAGGREGATION:
            return "CLASS_E_NOAGGREGATION";
        case REGDB_E_CLASSNOTREG:
            return "REGDB_E_CLASSNOTREG";
        default:
            return "Unkown fault";
    }
}

}  // namespace tovrek::platform
