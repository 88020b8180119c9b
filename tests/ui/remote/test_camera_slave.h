// A camera slave server put in place for one test: a class object this process registers for
// local-server creation, which the dialogs reach through the COM layer as they reach the real
// server. It answers by computer name and records every call with what the caller showed then.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/com/camera_slave.h"
#include "platform/com/single_interface_object.h"
#include "ui/common/wait_cursor.h"

namespace tovrek::test {

// Whether this thread has COM initialised now (asked the way a caller would, then undone).
inline bool ThreadHasCom() {
    const HRESULT hr = CoInitialize(nullptr);
    if (SUCCEEDED(hr)) {
        CoUninitialize();
    }
    return hr == S_FALSE;
}

struct SlaveCall {
    std::string method;
    std::string computer;
    LONG firstFreeNumber = -1;  // FindCameras only
    bool waitCursor = false;
    bool comInitialised = false;

    bool operator==(const SlaveCall &other) const {
        return method == other.method && computer == other.computer &&
               firstFreeNumber == other.firstFreeNumber;
    }
};

inline void PrintTo(const SlaveCall &call, std::ostream *out) {
    *out << call.method << "(" << call.computer;
    if (call.method == "FindCameras") {
        *out << ", " << call.firstFreeNumber;
    }
    *out << ")";
}

// What the server answers, and what it was asked.
struct SlaveScript {
    // The computers whose slave answers IsResponding, and those FindCameras answers done for.
    std::set<std::string> responding;
    std::set<std::string> finding;
    // Run by FindCameras before it answers (stores cameras as the real server does).
    std::function<void(const std::string &computer, LONG firstFreeNumber)> onFind;
    std::vector<SlaveCall> calls;
    std::atomic<int> liveObjects{0};

    void Record(const char *method, LPCSTR computer, LONG firstFreeNumber = -1) {
        calls.push_back({method, computer != nullptr ? computer : "<null>", firstFreeNumber,
                         ui::WaitCursorShown(), ThreadHasCom()});
    }
};

class TestSlave final : public platform::SingleInterfaceObject<platform::ICameraSlave> {
public:
    explicit TestSlave(SlaveScript &slaveScript)
        : SingleInterfaceObject(platform::IID_ICameraSlave), script(slaveScript) {
        ++script.liveObjects;
    }
    ~TestSlave() override { --script.liveObjects; }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT IsResponding(LPCSTR computerName, LONG *responding) override {
        script.Record("IsResponding", computerName);
        *responding = script.responding.count(computerName) != 0 ? 1 : 0;
        return S_OK;
    }
    HRESULT FindCameras(LPCSTR computerName, LONG firstFreeNumber, LONG *done) override {
        script.Record("FindCameras", computerName, firstFreeNumber);
        if (script.onFind) {
            script.onFind(computerName, firstFreeNumber);
        }
        *done = script.finding.count(computerName) != 0 ? 1 : 0;
        return S_OK;
    }
    HRESULT SetCameraSettings(LPCSTR computerName, const BYTE *, LONG length,
                              LONG *taken) override {
        script.Record("SetCameraSettings", computerName, length);
        *taken = 0;
        return S_OK;
    }

private:
    SlaveScript &script;
};

// An object that is not a camera slave: what a wrong class behind the identifier gives.
class NotASlave final : public platform::SingleInterfaceObject<IUnknown> {
public:
    NotASlave() : SingleInterfaceObject(IID_IUnknown) {}
};

// The class object; lives as long as the test and is registered while the registration lives.
class TestSlaveFactory : public IClassFactory {
public:
    explicit TestSlaveFactory(SlaveScript &slaveScript) : script(slaveScript) {}

    // What CreateInstance answers instead of an object; S_OK creates one.
    HRESULT creationResult = S_OK;
    // Whether the object created offers ICameraSlave.
    bool offersSlave = true;

    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        if (FAILED(creationResult)) {
            return creationResult;
        }
        IUnknown *created = offersSlave ? static_cast<IUnknown *>(new TestSlave(script))
                                        : static_cast<IUnknown *>(new NotASlave());
        const HRESULT hr = created->QueryInterface(riid, object);
        created->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    SlaveScript &script;
};

// Registers the factory for the camera slave's class until destroyed. COM is initialised only
// for the registration, so that the code under test starts on a thread without it.
class RegisteredSlave {
public:
    explicit RegisteredSlave(IClassFactory &factory) {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoRegisterClassObject(platform::CLSID_CameraSlave, &factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        CoUninitialize();
    }
    ~RegisteredSlave() { CoRevokeClassObject(cookie); }
    RegisteredSlave(const RegisteredSlave &) = delete;
    RegisteredSlave &operator=(const RegisteredSlave &) = delete;

private:
    DWORD cookie = 0;
};

}  // namespace tovrek::test
