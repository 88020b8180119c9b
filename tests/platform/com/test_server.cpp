// The test server library: exports DllGetClassObject and DllCanUnloadNow like a real module.
#include <atomic>

#include "tests/platform/com/test_server.h"

namespace tovrek::test {

namespace {

// Keeps a counter object behind a static class factory and tells the host when the library may go.
// DllGetClassObject hands out the factory, whose CreateInstance makes the counters. Two atomic
// totals link the parts: one follows counters through construction and destruction, the other sums
// factory references and explicit locks. DllCanUnloadNow agrees only when both are zero.
std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

class Counter final : public ITestCounter {
public:
    Counter() { ++liveObjects; }
    ~Counter() { --liveObjects; }
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_ITestCounter) {
            *object = static_cast<ITestCounter *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override {
        // The new count is kept in a local because the member is gone once the object deletes
        // itself.
        ULONG left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT Add(LONG amount) override {
        value += amount;
        return S_OK;
    }
    HRESULT Get(LONG *out) override {
        *out = value;
        return S_OK;
    }

private:
    // Starts at one for the creator, which must release it after handing out its own reference.
    std::atomic<ULONG> references{1};
    LONG value = 0;
};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static; a reference to it keeps the library as a lock does.
    ULONG AddRef() override { return static_cast<ULONG>(++serverLocks); }
    ULONG Release() override { return static_cast<ULONG>(--serverLocks); }
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto *counter = new Counter;
        HRESULT hr = counter->QueryInterface(riid, object);
        // Drops the creator's reference. After a successful query the caller holds the only one;
        // after a failed query this destroys the counter, and the live total falls back.
        counter->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? ++serverLocks : --serverLocks;
        return S_OK;
    }
};

Factory factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void **object) {
    if (clsid != CLSID_TestCounter) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // A successful query raises serverLocks, so DllCanUnloadNow answers S_FALSE until the caller
    // releases the factory.
    return factory.QueryInterface(riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE;
}

}  // namespace tovrek::test
