// The module: object and lock counts, the module state, the class factory of CAM, and the four
// entry points with self-registration.
#include "server/module.h"

#include <atomic>
#include <memory>

#include "platform/com/registration.h"
#include "platform/com/typeinfo.h"
#include "server/cam_object.h"
#include "server/camera_server.h"

namespace tovrek::server {
namespace {

std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};
std::atomic<long> liveCameras{0};

// Declared in this order so that the unload below still finds the locks alive.
platform::RecursiveMutex callLock;
platform::RecursiveMutex stateLock;
std::unique_ptr<CameraServer> moduleState GUARDED_BY(stateLock);

// Unloading the library (dlclose, or the end of the process) destroys the module state.
struct ModuleLifetime {
    ~ModuleLifetime() { UnloadModuleState(); }
} moduleLifetime;

}  // namespace

void ObjectCreated() { ++liveObjects; }
void ObjectDestroyed() { --liveObjects; }
long LiveObjects() { return liveObjects.load(); }
void LockModule() { ++serverLocks; }
long ServerLocks() { return serverLocks.load(); }
void UnlockModule() { --serverLocks; }
void CameraCreated() { ++liveCameras; }
void CameraDestroyed() { --liveCameras; }
long LiveCameras() { return liveCameras.load(); }

CameraServer &ModuleState() {
    platform::RecursiveMutexLocker lock(stateLock);
    if (!moduleState) {
        moduleState = std::make_unique<CameraServer>();
    }
    return *moduleState;
}

void UnloadModuleState() {
    platform::RecursiveMutexLocker calls(callLock);
    std::unique_ptr<CameraServer> state;
    {
        platform::RecursiveMutexLocker lock(stateLock);
        state = std::move(moduleState);
    }
    state.reset();
}

platform::RecursiveMutex &CallLock() {
    return callLock;
}

}  // namespace tovrek::server

namespace tovrek::server {

namespace {

// The one class factory of the module. References to it count as server locks, so that the
// module stays loaded while the host holds the factory.
class CamClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        tovrek::server::LockModule();
        return 2;
    }
    ULONG Release() override {
        tovrek::server::UnlockModule();
        return 1;
    }
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // The module state exists before the first object, as it does from the module's load.
        tovrek::server::ModuleState();
        CAM *cam = new CAM;
        HRESULT hr = cam->QueryInterface(riid, object);
        cam->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? tovrek::server::LockModule() : tovrek::server::UnlockModule();
        return S_OK;
    }
};

CamClassFactory camClassFactory;

std::string ModulePath() { return platform::ModulePathOf(reinterpret_cast<void *>(&DllGetClassObject)); }

platform::InprocClassRegistration CamRegistration() {
    platform::InprocClassRegistration r;
    r.clsid = CLSID_CAM;
    r.description = "CAM Class";
    r.progId = kCamProgId;
    r.versionIndependentProgId = kCamVersionIndependentProgId;
    r.threadingModel = "Both";
    r.programmable = true;
    r.typeLibrary = &LIBID_TOVREKLib;
    r.modulePath = ModulePath();
    return r;
}

HRESULT CreateCam(IUnknown *outer, REFIID riid, void **object) {
    return camClassFactory.CreateInstance(outer, riid, object);
}

}  // namespace

}  // namespace tovrek::server

namespace tovrek::server {

const platform::LibraryDescription &TypeLibraryDescription() {
    // The type library compiled into the module, as the registration names it.
    static const platform::LibraryDescription library{
        LIBID_TOVREKLib,
        "TOVREKLib",
        1,
        0,
        "tovrek 1.0 Type Library",
        0,
        {CAM::ICAMDescription()},
        {{CLSID_CAM, "CAM", "CAM Class", IID_ICAM, CreateCam}},
    };
    return library;
}

}  // namespace tovrek::server

namespace tovrek::server {

namespace {

platform::TypeLibraryDescription TovrekTypeLibrary() {
    return platform::RegistrationOf(tovrek::server::TypeLibraryDescription());
}

std::string DirectoryOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (clsid != CLSID_CAM) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    tovrek::server::ModuleState();
    return camClassFactory.QueryInterface(riid, object);
}

HRESULT DllCanUnloadNow() {
    // Type information handed out runs the module's code as objects do.
    return tovrek::server::LiveObjects() == 0 && tovrek::server::LiveCameras() == 0 &&
                   tovrek::server::ServerLocks() == 0 && platform::LiveTypeLibraries() == 0
               ? S_OK
               : S_FALSE;
}

HRESULT DllRegisterServer() {
    const platform::InprocClassRegistration registration = CamRegistration();
    if (registration.modulePath.empty()) {
        return SELFREG_E_CLASS;
    }
    HRESULT hr = platform::RegisterInprocClass(registration);
    if (FAILED(hr)) {
        return hr;
    }
    hr = platform::RegisterTypeLib(TovrekTypeLibrary(), registration.modulePath,
                                   DirectoryOf(registration.modulePath));
    return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

HRESULT DllUnregisterServer() {
    HRESULT classResult = platform::UnregisterInprocClass(CamRegistration());
    HRESULT libraryResult = platform::UnRegisterTypeLib(TovrekTypeLibrary());
    if (FAILED(classResult)) {
        return classResult;
    }
    return FAILED(libraryResult) ? SELFREG_E_TYPELIB : S_OK;
}

}  // namespace tovrek::server
