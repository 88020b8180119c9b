// Object creation through built-in providers and through in-process servers found in the
// registry, and unloading of servers that can go.
#include <dlfcn.h>

#include <thread>

#include "platform/com/com_base.h"
#include "platform/com/registration.h"
#include "tests/platform/com/test_server.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// RTLD_NOLOAD finds a library only if it is already loaded and never loads it. A handle found this
// way still counts as a reference, so it is closed again; otherwise the check itself would keep
// the library loaded.
bool IsLoaded(const char *path) {
    void *handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);
    return true;
}

// Writes the server's path as the unnamed value of the class's InprocServer32 key. Registering the
// same class again replaces the path, which lets one test go through several servers. A failed
// assertion leaves only this helper, not the calling test.
void RegisterServer(REFCLSID clsid, const std::string &path) {
    HKEY key = nullptr;
    const std::string name = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, name.c_str(), &key), ERROR_SUCCESS);
    // The size of a REG_SZ value counts the terminating NUL, hence the 1 added.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                             static_cast<DWORD>(path.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Runs each test in a single-threaded apartment on the test's own thread. Pointers local to a test
// body are released before TearDown, so while COM is still initialized.
class Activation : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // S_OK and not S_FALSE: the latter would mean that this thread was already initialized,
        // such as by an earlier test that did not undo it.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, after first dropping servers no longer in use, so that the next
        // test can start with the library unloaded.
        CoFreeUnusedLibraries();
        CoUninitialize();
        IsolatedTest::TearDown();
    }
};

TEST_F(Activation, LoadsTheRegisteredServerAndUnloadsItWhenItIsUnused) {
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    // Without this, a library left over from an earlier test would make the later check for
    // loading pass by itself.
    ASSERT_FALSE(IsLoaded(TEST_SERVER_PATH));

    ComPtr<test::ITestCounter> counter;
    ASSERT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                               test::IID_ITestCounter, counter.PutVoid()),
              S_OK);
    EXPECT_TRUE(IsLoaded(TEST_SERVER_PATH));
    ASSERT_EQ(counter->Add(5), S_OK);
    LONG value = 0;
    counter->Get(&value);
    EXPECT_EQ(value, 5);

    // A second object comes from the same loaded library.
    ComPtr<test::ITestCounter> second;
    ASSERT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_ALL, test::IID_ITestCounter,
                               second.PutVoid()),
              S_OK);
    // 0 and not 5: the two objects share the library but not their count.
    second->Get(&value);
    EXPECT_EQ(value, 0);

    // Both objects are still alive, so this call must leave the library alone. Only after both
    // resets may the same call unload it.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(TEST_SERVER_PATH)) << "unloaded while objects live";
    counter.Reset();
    second.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(TEST_SERVER_PATH));
}

TEST_F(Activation, AClassFactoryKeepsItsServerLoaded) {
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(test::CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    // No object exists yet, so the factory alone has to hold the library here.
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(TEST_SERVER_PATH));
    ComPtr<test::ITestCounter> counter;
    EXPECT_EQ(factory->CreateInstance(nullptr, test::IID_ITestCounter, counter.PutVoid()), S_OK);
    // The same pointer is used again on purpose: the last check holds only if this failed call
    // leaves it empty, since a counter still held would keep the server loaded.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, counter.PutVoid()),
              E_NOINTERFACE);
    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(TEST_SERVER_PATH));
}

TEST_F(Activation, FailuresAnswerTheSystemsResults) {
    ComPtr<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.PutVoid()),
              REGDB_E_CLASSNOTREG);
    // The class is still unregistered, so E_POINTER also shows that the missing output pointer is
    // noticed before the class is looked up.
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               nullptr),
              E_POINTER);

    RegisterServer(test::CLSID_TestCounter, platformDir + "/missing/libnothing.so");
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.PutVoid()),
              CO_E_DLLNOTFOUND);

    // A library that is found but does not work as a server gives another result than a missing
    // one, and it must not stay loaded after the failure.
    RegisterServer(test::CLSID_TestCounter, TEST_NO_ENTRY_PATH);
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.PutVoid()),
              CO_E_ERRORINDLL);
    EXPECT_FALSE(IsLoaded(TEST_NO_ENTRY_PATH));

    // A registered server is only asked for in-process contexts, and asked only for its class.
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               object.PutVoid()),
              REGDB_E_CLASSNOTREG);
    // The outer object is merely a non-null address with no object of that type behind it, so the
    // call has to be refused before anything is called through it.
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, reinterpret_cast<IUnknown *>(&object),
                               CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
              CLASS_E_NOAGGREGATION);
    // The failed calls above wrote through this one pointer, and none may leave anything in it.
    EXPECT_EQ(object.Get(), nullptr);
}

TEST_F(Activation, AThreadWithoutComIsRefusedUnlessTheProcessHasAMultithreadedApartment) {
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    // Creates and releases an object on a thread that never initializes COM itself. The result is
    // read only after the join, so the two threads do not race for it.
    auto createOnFreshThread = [] {
        HRESULT hr = E_FAIL;
        std::thread([&hr] {
            IUnknown *object = nullptr;
            hr = CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, reinterpret_cast<void **>(&object));
            if (object != nullptr) {
                object->Release();
            }
        }).join();
        return hr;
    };
    // The fixture's apartment belongs to the test's thread alone and does not cover the new one.
    // This has to be checked before the multithreaded apartment exists.
    EXPECT_EQ(createOnFreshThread(), CO_E_NOTINITIALIZED);

    // No CoUninitialize matches this call, so the apartment stays once the thread has ended, and a
    // thread that has not initialized COM then counts as part of it.
    std::thread multithreaded(
        [] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); });
    multithreaded.join();
    // The apartment outlives its thread here, as it does on the system until it is undone.
    EXPECT_EQ(createOnFreshThread(), S_OK);
}

// A built-in class of this process, registered by its layer.
// {3C9E0F52-A7B1-4D86-9E24-51F8B6D03A7C}
constexpr CLSID kBuiltin = {
    0x3C9E0F52, 0xA7B1, 0x4D86, {0x9E, 0x24, 0x51, 0xF8, 0xB6, 0xD0, 0x3A, 0x7C}};

int builtinCreated = 0;

// CLASS_E_CLASSNOTAVAILABLE says that the class is not this provider's, and the search goes on to
// the registry. E_NOINTERFACE for its own class reaches the caller instead.
HRESULT BuiltinProvider(REFCLSID clsid, IUnknown *outer, REFIID riid, void **object) {
    if (clsid != kBuiltin) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    struct Thing final : IUnknown {
        // Starts at 1 for the provider's own reference. The count is not atomic, which is enough
        // for an object used on one thread.
        ULONG refs = 1;
        HRESULT QueryInterface(REFIID iid, void **out) override {
            if (iid != IID_IUnknown) {
                *out = nullptr;
                return E_NOINTERFACE;
            }
            *out = this;
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override {
            // The count is copied because the member is gone once the object has deleted itself.
            ULONG left = --refs;
            if (left == 0) {
                delete this;
            }
            return left;
        }
    };
    ++builtinCreated;
    auto *thing = new Thing;
    // On success the count goes from 1 to 2 and the Release below brings it back to 1, the
    // caller's reference. On failure that Release takes it from 1 to 0 and frees the object.
    HRESULT hr = thing->QueryInterface(riid, object);
    thing->Release();
    return hr;
}

TEST_F(Activation, BuiltinClassesComeFirstAndOthersFallThroughToTheRegistry) {
    CoRegisterBuiltinClassProvider(BuiltinProvider);
    // The second registration of the same provider must do no harm: one creation still makes one
    // object.
    CoRegisterBuiltinClassProvider(BuiltinProvider);
    builtinCreated = 0;
    ComPtr<IUnknown> object;
    ASSERT_EQ(
        CoCreateInstance(kBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
        S_OK);
    EXPECT_EQ(builtinCreated, 1);
    EXPECT_EQ(CoCreateInstance(kBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                               object.PutVoid()),
              E_NOINTERFACE);

    ComPtr<IClassFactory> factory;
    // The provider's object knows only IID_IUnknown, so this factory cannot be that object. It has
    // to be supplied around the provider, and creating through it must work as well.
    ASSERT_EQ(CoGetClassObject(kBuiltin, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.PutVoid()),
              S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid()), S_OK);

    // The provider is still registered and turns this class down, so the creation below succeeds
    // only if the registry is asked next.
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    ComPtr<test::ITestCounter> counter;
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                               test::IID_ITestCounter, counter.PutVoid()),
              S_OK);
}

TEST(TaskMemory, BlocksCrossOwners) {
    auto *block = static_cast<char *>(CoTaskMemAlloc(16));
    ASSERT_NE(block, nullptr);
    // Exactly 16 characters: the literal's NUL is not copied, so the block is full to its last
    // byte.
    std::memcpy(block, "0123456789abcdef", 16);
    // Growing from 16 to 4096 bytes may move the block, so only the returned pointer is used from
    // here on. The first 16 bytes must survive the move.
    block = static_cast<char *>(CoTaskMemRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
}

TEST_F(Activation, AClassObjectRegisteredByTheProcessServesLocalServerCreationUntilRevoked) {
    RegisterServer(test::CLSID_TestCounter, TEST_SERVER_PATH);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(test::CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    ComPtr<test::ITestCounter> counter;
    // The registry entry names an in-process server, which does not answer a request for a local
    // one.
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER,
                               test::IID_ITestCounter, counter.PutVoid()),
              REGDB_E_CLASSNOTREG);

    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(test::CLSID_TestCounter, factory.Get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    DWORD second = 0;
    // A class already registered for this context is refused, and the cookie stays 0, so there is
    // nothing more to revoke.
    EXPECT_EQ(CoRegisterClassObject(test::CLSID_TestCounter, factory.Get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    EXPECT_EQ(second, 0u);
    ASSERT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER,
                               test::IID_ITestCounter, counter.PutVoid()),
              S_OK);
    EXPECT_EQ(counter->Add(2), S_OK);
    ComPtr<IClassFactory> found;
    EXPECT_EQ(CoGetClassObject(test::CLSID_TestCounter, CLSCTX_LOCAL_SERVER, nullptr,
                               IID_IClassFactory, found.PutVoid()),
              S_OK);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The first revoke used up the cookie, so a second one is an error and not a silent success.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // A new pointer, as the counter created before the revoke is still held: revoking stops new
    // creations and the lookup finds nothing.
    ComPtr<test::ITestCounter> afterRevoke;
    EXPECT_EQ(CoCreateInstance(test::CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER,
                               test::IID_ITestCounter, afterRevoke.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace tovrek::platform
