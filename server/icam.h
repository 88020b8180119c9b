// The camera server's one class, CAM, and its dual interface ICAM, as the host sees them.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::server {

// {6F1D2C84-3B7A-4E59-9C20-5A8E7B13D4F6}
constexpr CLSID CLSID_CAM = {
    0x6F1D2C84, 0x3B7A, 0x4E59, {0x9C, 0x20, 0x5A, 0x8E, 0x7B, 0x13, 0xD4, 0xF6}};
// {9E43B0D7-1A5C-4F82-B6D9-7C2E58A0F314}
constexpr IID IID_ICAM = {
    0x9E43B0D7, 0x1A5C, 0x4F82, {0xB6, 0xD9, 0x7C, 0x2E, 0x58, 0xA0, 0xF3, 0x14}};
// {2C7E9A15-84D3-4B6F-A1E8-39D05F6B72C4}
constexpr GUID LIBID_TOVREKLib = {
    0x2C7E9A15, 0x84D3, 0x4B6F, {0xA1, 0xE8, 0x39, 0xD0, 0x5F, 0x6B, 0x72, 0xC4}};

inline constexpr char kCamProgId[] = "Tovrek.CAM.1";
inline constexpr char kCamVersionIndependentProgId[] = "Tovrek.CAM";

// Dispatch identifiers of the ICAM methods.
constexpr DISPID DISPID_CAM_EDIT = 1;
constexpr DISPID DISPID_CAM_PREVIEW = 2;
constexpr DISPID DISPID_CAM_CHECK = 3;
constexpr DISPID DISPID_CAM_STARTDETECT = 4;
constexpr DISPID DISPID_CAM_RESETDETECT = 5;
constexpr DISPID DISPID_CAM_ONCHECKCAMCONNECTED = 6;

// Slots 7 to 12 follow IUnknown (0-2) and IDispatch (3-6). Every method answers S_OK; results
// travel through the out values. Calls come one at a time from the host's thread.
struct ICAM : public IDispatch {
    // Stops preview and detection, runs the camera list dialog, restarts what was running.
    virtual HRESULT Edit() = 0;
    // on: 0 switches live capture of all cameras off, anything else on.
    virtual HRESULT Preview(LONG on) = 0;
    // 1 when every running camera is present and out of alarm, or, with nothing running, no
    // camera is enabled; 0 otherwise.
    virtual HRESULT Check(LONG *result) = 0;
    virtual HRESULT StartDetect(LONG on) = 0;
    // Every running camera re-reads the system mode and resets its alarm state.
    virtual HRESULT ResetDetect() = 0;
    // 1 when a video input device with this friendly name is present.
    virtual HRESULT OnCheckCamConnected(LPSTR name, LONG *present) = 0;
};

}  // namespace tovrek::server
