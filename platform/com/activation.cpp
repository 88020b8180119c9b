// Object creation: built-in classes first, then in-process servers found through
// HKEY_CLASSES_ROOT "CLSID\\{...}\\InprocServer32" and loaded with dlopen; unloading of servers
// that say they can go.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/com/com_internal.h"
#include "platform/com/single_interface_object.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::platform::win32 {

namespace {

// One entry stands for one successful dlopen. The two function pointers lead into the library's
// code, so they are good only until its handle is closed, which is why CoFreeUnusedLibraries
// erases the entry along with the dlclose.
struct LoadedLibrary {
    std::string path;
    void *handle;
    DllGetClassObjectFunction getClassObject;
    DllCanUnloadNowFunction canUnloadNow;  // null: the library stays loaded
};

// The in-process servers this process loaded. The mutex is held while a library hands out a
// class object, so that CoFreeUnusedLibraries cannot unload it between its DllCanUnloadNow and
// the reference the class object takes on its module (librariesLock). Recursive because a
// DllGetClassObject may itself create objects.
struct LibraryTable {
    RecursiveMutex librariesLock;
    std::vector<LoadedLibrary> libraries GUARDED_BY(librariesLock);
};

// Plain statics, so that a copy of this layer inside a module that is unloaded frees them. The
// libraries themselves stay loaded until the process ends, as on the system.
LibraryTable &Libraries() {
    static LibraryTable table;
    return table;
}

struct ProviderTable {
    Mutex providersLock;
    std::vector<BuiltinClassProvider> providers GUARDED_BY(providersLock);
};

ProviderTable &Providers() {
    static ProviderTable table;
    return table;
}

// Copies the list under the lock and lets callers run the providers without it. A provider that
// itself creates objects or registers another provider comes back to providersLock, which must be
// free by then. A provider added meanwhile is seen from the next snapshot on.
std::vector<BuiltinClassProvider> ProvidersSnapshot() {
    ProviderTable &table = Providers();
    MutexLocker lock(table.providersLock);
    return table.providers;
}

// A class factory over a built-in provider, for CoGetClassObject.
class BuiltinClassFactory final : public SingleInterfaceObject<IClassFactory> {
public:
    BuiltinClassFactory(REFCLSID classId, BuiltinClassProvider classProvider)
        : SingleInterfaceObject(IID_IClassFactory), clsid(classId), provider(classProvider) {}

    // Clears the result before the provider runs, so a provider that fails without writing still
    // leaves the caller a null pointer.
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        return provider(clsid, outer, riid, object);
    }
    // Keeps no count: CoFreeUnusedLibraries looks only at the library table, and built-in
    // providers are not in it.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    CLSID clsid;
    BuiltinClassProvider provider;
};

// Class objects registered by this process with CoRegisterClassObject.
struct RegisteredClass {
    DWORD cookie;
    CLSID clsid;
    IUnknown *classObject;  // one reference held until revoked
    DWORD clsContext;
};

struct RegisteredClassTable {
    Mutex classesLock;
    std::vector<RegisteredClass> classes GUARDED_BY(classesLock);
    // Starts at 1, so that the 0 which CoRegisterClassObject stores before its later checks does
    // not look like a first registration.
    DWORD nextCookie GUARDED_BY(classesLock) = 1;
};

RegisteredClassTable &RegisteredClasses() {
    static RegisteredClassTable table;
    return table;
}

// The registered class object of clsid for a context, with a reference of its own; null when
// none is registered.
IUnknown *RegisteredClassObject(REFCLSID clsid, DWORD clsContext) {
    RegisteredClassTable &table = RegisteredClasses();
    MutexLocker lock(table.classesLock);
    for (const RegisteredClass &entry : table.classes) {
        // One shared context bit is enough. An entry registered for CLSCTX_LOCAL_SERVER is found
        // by a request for in-process or local server, but not by one for in-process alone.
        if (entry.clsid == clsid && (entry.clsContext & clsContext) != 0) {
            // Taken while the lock is held: once it is dropped, CoRevokeClassObject on another
            // thread may release the table's reference, which could be the last.
            entry.classObject->AddRef();
            return entry.classObject;
        }
    }
    return nullptr;
}

// Finds the library by its exact path string or opens and records it. The pointer handed back
// leads into the vector, so it holds only until the next entry is added or erased.
HRESULT LoadLibraryOf(LibraryTable &table, const std::string &path, LoadedLibrary **loaded)
    REQUIRES(table.librariesLock) {
    for (LoadedLibrary &library : table.libraries) {
        if (library.path == path) {
            *loaded = &library;
            return S_OK;
        }
    }
    // RTLD_NOW makes an unresolved function fail here instead of at some later call into the
    // server. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded later; dlsym on
    // the handle still finds them.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Tells a file that exists but cannot be loaded, for example for want of a dependency,
        // from one that is not there.
        return ::access(path.c_str(), F_OK) == 0 ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    auto canUnloadNow =
        reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
    table.libraries.push_back(LoadedLibrary{path, handle, getClassObject, canUnloadNow});
    *loaded = &table.libraries.back();
    return S_OK;
}

HRESULT GetInprocClassObject(REFCLSID clsid, REFIID riid, void **object) {
    std::string path =
        com_internal::ReadClassesRootDefault("CLSID\\" + GuidToString(clsid) + "\\InprocServer32");
    // Empty covers a missing key as well as a default value that is absent, empty or not a string.
    // REGDB_E_CLASSNOTREG is the one answer after which the callers go on to a local server.
    if (path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    LibraryTable &table = Libraries();
    RecursiveMutexLocker lock(table.librariesLock);
    LoadedLibrary *library = nullptr;
    HRESULT hr = LoadLibraryOf(table, path, &library);
    if (FAILED(hr)) {
        return hr;
    }
    // The entry is not used once this call is under way: a nested creation may load another
    // library and so move the vector's elements.
    return library->getClassObject(clsid, riid, object);
}

}  // namespace

}  // namespace tovrek::platform::win32

namespace tovrek::platform::com_internal {

std::string ReadClassesRootDefault(const std::string &subKey) {
    UniqueHkey key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, key.Out()) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::string text;
    DWORD type = 0;
    DWORD size = 0;
    // The first query only asks for type and size. REG_EXPAND_SZ is accepted, but its text is
    // returned as stored, with no variables expanded.
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // The extra zero byte ends the text even when the stored value has no terminator of its
        // own: a value of 5 bytes gets a buffer of 6. If the second query fails, the result stays
        // empty.
        std::vector<char> buffer(size + 1, '\0');
        if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type,
                             reinterpret_cast<BYTE *>(buffer.data()), &size) == ERROR_SUCCESS) {
            text.assign(buffer.data());
        }
    }
    return text;
}

}  // namespace tovrek::platform::com_internal

namespace tovrek::platform::win32 {

void CoRegisterBuiltinClassProvider(BuiltinClassProvider provider) {
    if (provider == nullptr) {
        return;
    }
    ProviderTable &table = Providers();
    MutexLocker lock(table.providersLock);
    // Registering the same provider again changes nothing. The order of first registration is the
    // order in which providers are asked.
    if (std::find(table.providers.begin(), table.providers.end(), provider) ==
        table.providers.end()) {
        table.providers.push_back(provider);
    }
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!com_internal::ThreadMayUseCom()) {
        return CO_E_NOTINITIALIZED;
    }
    for (BuiltinClassProvider provider : ProvidersSnapshot()) {
        // Probe whether the provider knows the class before handing out a factory for it.
        IUnknown *probe = nullptr;
        // The probe creates a real object and drops it again. Only CLASS_E_CLASSNOTAVAILABLE means
        // the class is unknown; after any other failure the factory is still handed out, and its
        // CreateInstance asks the provider again.
        HRESULT hr = provider(clsid, nullptr, IID_IUnknown, reinterpret_cast<void **>(&probe));
        if (hr == CLASS_E_CLASSNOTAVAILABLE) {
            continue;
        }
        if (probe != nullptr) {
            probe->Release();
        }
        auto *factory = new BuiltinClassFactory(clsid, provider);
        hr = factory->QueryInterface(riid, object);
        // Gives up the creator's reference. What the caller holds is the one QueryInterface took,
        // and if that failed the factory goes away here.
        factory->Release();
        return hr;
    }
    if (IUnknown *registered = RegisteredClassObject(clsid, clsContext)) {
        HRESULT hr = registered->QueryInterface(riid, object);
        registered->Release();
        return hr;
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if ((clsContext & CLSCTX_INPROC_SERVER) != 0) {
        hr = GetInprocClassObject(clsid, riid, object);
    }
    // Other in-process failures are final: with both contexts asked for, a registered library
    // whose file is missing gives CO_E_DLLNOTFOUND and no local server is tried.
    if (hr == REGDB_E_CLASSNOTREG && (clsContext & CLSCTX_LOCAL_SERVER) != 0) {
        hr = com_internal::GetLocalServerClassObject(clsid, riid, object);
    }
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD clsContext, REFIID riid,
                         void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!com_internal::ThreadMayUseCom()) {
        return CO_E_NOTINITIALIZED;
    }
    for (BuiltinClassProvider provider : ProvidersSnapshot()) {
        HRESULT hr = provider(clsid, outer, riid, object);
        // The first provider that knows the class decides, even with an error; a refusal to
        // aggregate, say, does not pass the request on to the registry.
        if (hr != CLASS_E_CLASSNOTAVAILABLE) {
            return hr;
        }
        *object = nullptr;
    }
    IClassFactory *factory = nullptr;
    HRESULT hr = REGDB_E_CLASSNOTREG;
    // An object registered by this process takes precedence over the registry. If it has no
    // IClassFactory, that error is returned and no server is looked up.
    if (IUnknown *registered = RegisteredClassObject(clsid, clsContext)) {
        hr = registered->QueryInterface(IID_IClassFactory, reinterpret_cast<void **>(&factory));
        registered->Release();
    } else {
        if ((clsContext & CLSCTX_INPROC_SERVER) != 0) {
            hr =
                GetInprocClassObject(clsid, IID_IClassFactory, reinterpret_cast<void **>(&factory));
        }
        // A server program needs no factory of ours: the object is created in the server.
        if (hr == REGDB_E_CLASSNOTREG && (clsContext & CLSCTX_LOCAL_SERVER) != 0) {
            return com_internal::CreateLocalServerInstance(clsid, outer, riid, object);
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    LibraryTable &table = Libraries();
    RecursiveMutexLocker lock(table.librariesLock);
    for (auto it = table.libraries.begin(); it != table.libraries.end();) {
        // Asked under librariesLock, so no class object can be handed out by GetInprocClassObject
        // between the answer and the dlclose. Anything but S_OK keeps the library. One that is
        // unloaded is opened afresh by the next request for its path.
        if (it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
            ::dlclose(it->handle);
            it = table.libraries.erase(it);
        } else {
            ++it;
        }
    }
}

// The unnamed fourth parameter is ignored, so an entry serves any number of requests until it is
// revoked.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *classObject, DWORD clsContext, DWORD,
                              LPDWORD cookie) {
    if (classObject == nullptr || cookie == nullptr) {
        return E_INVALIDARG;
    }
    *cookie = 0;
    if (!com_internal::ThreadMayUseCom()) {
        return CO_E_NOTINITIALIZED;
    }
    RegisteredClassTable &table = RegisteredClasses();
    MutexLocker lock(table.classesLock);
    for (const RegisteredClass &entry : table.classes) {
        // Refuses only overlapping contexts: one class may have separate objects for in-process
        // and local use, and a request naming both gets the one registered first. Check and
        // insertion share one lock, so two threads cannot both pass.
        if (entry.clsid == clsid && (entry.clsContext & clsContext) != 0) {
            return CO_E_OBJISREG;
        }
    }
    // The table's own reference, given back by CoRevokeClassObject.
    classObject->AddRef();
    *cookie = table.nextCookie++;
    table.classes.push_back(RegisteredClass{*cookie, clsid, classObject, clsContext});
    return S_OK;
}

}  // namespace tovrek::platform::win32

namespace tovrek::platform::com_internal {

// An id appears at most once, since CoRegisterClassObject refuses a second entry of the same class
// that shares the local server context.
std::vector<CLSID> LocalServerClassIds() {
    RegisteredClassTable &table = RegisteredClasses();
    MutexLocker lock(table.classesLock);
    std::vector<CLSID> classes;
    for (const RegisteredClass &entry : table.classes) {
        if ((entry.clsContext & CLSCTX_LOCAL_SERVER) != 0) {
            classes.push_back(entry.clsid);
        }
    }
    return classes;
}

// The caller owns the returned reference and must release it; null when the class has no local
// server registration.
IUnknown *LocalServerClassObject(REFCLSID clsid) {
    return RegisteredClassObject(clsid, CLSCTX_LOCAL_SERVER);
}

}  // namespace tovrek::platform::com_internal

namespace tovrek::platform::win32 {

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown *revoked = nullptr;
    {
        RegisteredClassTable &table = RegisteredClasses();
        MutexLocker lock(table.classesLock);
        auto it =
            std::find_if(table.classes.begin(), table.classes.end(),
                         [cookie](const RegisteredClass &entry) { return entry.cookie == cookie; });
        // Also the answer to a second revoke with the same cookie, as the first one erased the
        // entry.
        if (it == table.classes.end()) {
            return E_INVALIDARG;
        }
        revoked = it->classObject;
        table.classes.erase(it);
    }
    // Released outside the table's lock: the last release may run code that registers again.
    revoked->Release();
    return S_OK;
}

}  // namespace tovrek::platform::win32
