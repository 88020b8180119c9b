// CAM: the COM object through which the host drives the cameras. Created on the host's thread;
// every method runs there, one call at a time.
#pragma once

#include <atomic>

#include "platform/com/typeinfo.h"
#include "server/camera_restart.h"
#include "server/icam.h"

namespace tovrek::server {

class CAM final : public ICAM, public ICAMCameraRestart {
public:
    CAM();
    CAM(const CAM &) = delete;
    CAM &operator=(const CAM &) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch, answered from the type information of ICAM in the module's type library.
    HRESULT GetTypeInfoCount(UINT *count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo **info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, LCID locale,
                          DISPID *ids) override;
    HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS *params,
                   VARIANT *result, EXCEPINFO *exception, UINT *argumentError) override;

    // ICAM
    HRESULT Edit() override;
    HRESULT Preview(LONG on) override;
    HRESULT Check(LONG *result) override;
    HRESULT StartDetect(LONG on) override;
    HRESULT ResetDetect() override;
    HRESULT OnCheckCamConnected(LPSTR name, LONG *present) override;

    // ICAMCameraRestart
    HRESULT RestartCamera(LONG number, LONG wishes, LONG *result) override;

    // ICAM as the type library describes it: its methods in vtable order with their DISPIDs,
    // parameters and help strings, each calling through the ICAM vtable.
    static platform::InterfaceDescription ICAMDescription();

private:
    // Destroyed through Release only. The last CAM of the module stops and destroys the cameras
    // still in the list before it goes.
    ~CAM();

    std::atomic<ULONG> references{1};
    const platform::TypeInfoDispatch dispatch;
};

}  // namespace tovrek::server

namespace tovrek::server {
// The module's type library TOVREKLib: ICAM and the creatable class CAM. What the module
// registers and what CAM hands out both come from it.
const platform::LibraryDescription &TypeLibraryDescription();
}  // namespace tovrek::server
