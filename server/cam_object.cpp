// The CAM object: reference counting, the dispatch face, and the ICAM methods with their access
// gate in front of the camera server.
#include "server/cam_object.h"

#include "capture/capture_graph.h"
#include "server/camera_server.h"
#include "server/module.h"

namespace tovrek::server {

using tovrek::server::CallLock;
using tovrek::server::ModuleState;

// Gives COM clients one camera server, by vtable or by name through IDispatch. An object holds
// little itself, a reference count and a dispatch helper; the cameras live in the server that
// ModuleState returns, so what one object does shows through the others. Methods that use this
// server take the recursive CallLock first and then ask its access gate. Calls by name go through
// the table in ICAMDescription and end in the same methods. Construction and destruction are
// reported to the module, and the last object clears cameras that are left over.
CAM::CAM() : dispatch(tovrek::server::TypeLibraryDescription(), IID_ICAM) {
    tovrek::server::ObjectCreated();
}

CAM::~CAM() {
    {
        // One lock covers both the count and the clearing, and the block releases it before
        // ObjectDestroyed. Since that call comes afterwards, this object is still counted here,
        // and a count of 1 means it is the last.
        platform::RecursiveMutexLocker lock(CallLock());
        // The host should have emptied the list; if it did not, the cameras must not outlive
        // the last object that can stop them, or run on in an unloaded module.
        if (tovrek::server::LiveObjects() == 1 && !ModuleState().Cameras().empty()) {
            ModuleState().DestroyAllCameras();
        }
    }
    tovrek::server::ObjectDestroyed();
}

HRESULT CAM::QueryInterface(REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // The object has more than one interface, so IUnknown needs one fixed answer: COM clients
    // compare IUnknown pointers to learn whether two references mean the same object.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ICAM) {
        *object = static_cast<ICAM *>(this);
        AddRef();
        return S_OK;
    }
    // RestartCamera is not in the table of ICAMDescription, so clients reach it through this
    // interface and not by name.
    if (riid == IID_ICAMCameraRestart) {
        *object = static_cast<ICAMCameraRestart *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CAM::AddRef() { return ++references; }

ULONG CAM::Release() {
    // The count is copied first because delete this ends the life of the member; the return below
    // must not read it.
    ULONG left = --references;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CAM::GetTypeInfoCount(UINT *count) {
    return dispatch.GetTypeInfoCount(count);
}

HRESULT CAM::GetTypeInfo(UINT index, LCID, ITypeInfo **info) {
    return dispatch.GetTypeInfo(index, info);
}

HRESULT CAM::GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, LCID, DISPID *ids) {
    return dispatch.GetIDsOfNames(riid, names, nameCount, ids);
}

// The cast settles which address is handed over. The table entries turn their void pointer
// straight back into an ICAM, and in a class with several bases the ICAM part may lie at another
// address than the CAM itself.
HRESULT CAM::Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS *params,
                    VARIANT *result, EXCEPINFO *exception, UINT *argumentError) {
    return dispatch.Invoke(static_cast<ICAM *>(this), member, riid, flags, params, result,
                           exception, argumentError);
}

platform::InterfaceDescription CAM::ICAMDescription() {
    // Each entry calls through the ICAM vtable, so a dispatched call is the full method.
    return {IID_ICAM,
            "ICAM",
            "ICAM Interface",
            {
                {"Edit",
                 DISPID_CAM_EDIT,
                 {},
                 {},
                 VT_EMPTY,
                 [](void *self, VARIANT *, VARIANT *) { return static_cast<ICAM *>(self)->Edit(); },
                 "method Edit"},
                {"Preview",
                 DISPID_CAM_PREVIEW,
                 {VT_I4},
                 {"var"},
                 VT_EMPTY,
                 [](void *self, VARIANT *args, VARIANT *) {
                     // Reading lVal has to go with the VT_I4 declared above, as pszVal goes with
                     // VT_LPSTR in OnCheckCamConnected. Changing one without the other would read
                     // the wrong member of the VARIANT.
                     return static_cast<ICAM *>(self)->Preview(args[0].lVal);
                 },
                 "method Preview"},
                {"Check",
                 DISPID_CAM_CHECK,
                 {},
                 {},
                 VT_I4,
                 [](void *self, VARIANT *, VARIANT *result) {
                     // Starts at 0 because Check writes nothing when the gate refuses; a caller by
                     // name then gets 0.
                     LONG value = 0;
                     HRESULT hr = static_cast<ICAM *>(self)->Check(&value);
                     result->vt = VT_I4;
                     result->lVal = value;
                     return hr;
                 },
                 "method Check"},
                {"StartDetect",
                 DISPID_CAM_STARTDETECT,
                 {VT_I4},
                 {"var"},
                 VT_EMPTY,
                 [](void *self, VARIANT *args, VARIANT *) {
                     return static_cast<ICAM *>(self)->StartDetect(args[0].lVal);
                 },
                 "method StartDetect"},
                {"ResetDetect",
                 DISPID_CAM_RESETDETECT,
                 {},
                 {},
                 VT_EMPTY,
                 [](void *self, VARIANT *, VARIANT *) {
                     return static_cast<ICAM *>(self)->ResetDetect();
                 },
                 "method ResetDetect"},
                {"OnCheckCamConnected",
                 DISPID_CAM_ONCHECKCAMCONNECTED,
                 {VT_LPSTR},
                 {"name"},
                 VT_I4,
                 [](void *self, VARIANT *args, VARIANT *result) {
                     LONG value = 0;
                     HRESULT hr =
                         static_cast<ICAM *>(self)->OnCheckCamConnected(args[0].pszVal, &value);
                     result->vt = VT_I4;
                     result->lVal = value;
                     return hr;
                 },
                 "method OnCheckCamConnected"},
            }};
}

HRESULT CAM::Edit() {
    // Held to the end of the method, the dialog included, so calls from other threads that need
    // this lock wait. It has to be recursive, since StartDetect and Preview below take it again.
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    // A refused gate shows no dialog and still returns S_OK, so the caller cannot tell it from a
    // finished edit.
    if (!server.PassesAccessGate()) {
        return S_OK;
    }
    // Both states are read before anything is stopped, because the restart below depends on what
    // was running when the call came in.
    const int32_t detectWasOn = server.DetectOn();
    const int32_t previewWasOn = server.PreviewOn();
    // Through the object's own interface, so that each step is the full method.
    ICAM *self = this;
    if (detectWasOn != 0) {
        self->StartDetect(0);
    }
    if (previewWasOn != 0) {
        self->Preview(0);
    }
    CoFreeUnusedLibraries();
    std::unique_ptr<CameraListDialogRunner> dialog = server.RunCameraListDialog();
    CoFreeUnusedLibraries();
    // The first of these rebuilds the list from the registry, so the dialog's changes count.
    if (detectWasOn != 0) {
        self->StartDetect(1);
    }
    if (previewWasOn != 0) {
        self->Preview(1);
    }
    // The runner is kept through the restart and released here, with the lock still held.
    dialog.reset();
    return S_OK;
}

HRESULT CAM::Preview(LONG on) {
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    if (server.PassesAccessGate()) {
        server.Preview(on);
    }
    return S_OK;
}

HRESULT CAM::Check(LONG *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    if (server.PassesAccessGate()) {
        *result = server.Check();
    }
    return S_OK;
}

HRESULT CAM::StartDetect(LONG on) {
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    // The gate is asked on each call, so the steps that Edit makes through this method are checked
    // again.
    if (server.PassesAccessGate()) {
        server.StartDetect(on);
    }
    return S_OK;
}

HRESULT CAM::ResetDetect() {
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    if (server.PassesAccessGate()) {
        server.ResetDetect();
    }
    return S_OK;
}

// Takes neither the lock nor the gate: it asks the capture side about a device and does not touch
// the camera server.
HRESULT CAM::OnCheckCamConnected(LPSTR name, LONG *present) {
    if (present == nullptr) {
        return E_POINTER;
    }
    // A null name names no device.
    *present = name != nullptr && capture::IsDevicePresent(name) ? 1 : 0;
    return S_OK;
}

HRESULT CAM::RestartCamera(LONG number, LONG wishes, LONG *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    platform::RecursiveMutexLocker lock(CallLock());
    CameraServer &server = ModuleState();
    *result = kRestartNotRunning;
    // The result was set before this test, so a refused gate reads as a camera that is not
    // running, and the caller finds a defined value either way.
    if (server.PassesAccessGate()) {
        *result = server.RestartCamera(number, wishes);
    }
    return S_OK;
}

}  // namespace tovrek::server
