// The deliverable module libtovrek.so: its exports, self-registration, and a host stand-in in
// another process that creates CAM through the registry and calls it through the vtable and
// through IDispatch::Invoke.
#include <dlfcn.h>

#include <cstdio>

#include "platform/kernel/kernel.h"
#include "platform/media/synthetic_cameras.h"
#include "server/icam.h"
#include "tests/platform/com/registry_dump.h"
#include "tests/server/server_fixture.h"

namespace tovrek::server {
namespace {

using tovrek::test::ChildProcess;

// Loads the module and runs one of its entry points. The module stays resident, as it does in a
// host: the platform layers linked into it keep process-lifetime state that unloading would
// strand (see the host test below).
HRESULT CallModuleEntry(const char *entry) {
    // RTLD_NOW resolves the module's function references at once, so a missing one fails here with
    // a dlerror text and not in the middle of a call. RTLD_LOCAL keeps its symbols out of the
    // lookups of libraries loaded later. With RTLD_NODELETE the dlclose below gives back the
    // handle but leaves the code mapped.
    void *module = ::dlopen(TOVREK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) {
        ADD_FAILURE() << ::dlerror();
        return E_FAIL;
    }
    auto function = reinterpret_cast<DllRegisterServerFunction>(::dlsym(module, entry));
    HRESULT hr = function != nullptr ? function() : E_FAIL;
    ::dlclose(module);
    return hr;
}

class ModuleTest : public tovrek::test::ServerTest {};

TEST_F(ModuleTest, ExportsOnlyItsFourEntryPoints) {
    void *module = ::dlopen(TOVREK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    for (const char *entry : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                              "DllUnregisterServer"}) {
        EXPECT_NE(::dlsym(module, entry), nullptr) << entry;
    }
    // The last name is the mangled form of tovrek::server::CameraServer::Preview(int), so the
    // check covers C++ methods as well as plain functions.
    for (const char *hidden : {"IsDevicePresent", "CoCreateInstance", "RegOpenKeyExA",
                               "_ZN6tovrek6server12CameraServer7PreviewEi"}) {
        EXPECT_EQ(::dlsym(module, hidden), nullptr) << hidden;
    }
    ::dlclose(module);
}

TEST_F(ModuleTest, RegistrationWritesAndRemovesExactlyTheKeys) {
    char resolved[4096];
    // Registration records the module's resolved path, so the expected text is built from realpath
    // as well; a symbolic link or a relative build path would otherwise not match.
    ASSERT_NE(::realpath(TOVREK_MODULE_PATH, resolved), nullptr);
    const std::string path = resolved;
    const std::string directory = path.substr(0, path.rfind('/'));

    ASSERT_EQ(CallModuleEntry("DllRegisterServer"), S_OK);
    const std::string c = "CLSID\\{6F1D2C84-3B7A-4E59-9C20-5A8E7B13D4F6}";
    const std::string clsid = "{6F1D2C84-3B7A-4E59-9C20-5A8E7B13D4F6}";
    const std::string libid = "{2C7E9A15-84D3-4B6F-A1E8-39D05F6B72C4}";
    const std::string t = "TypeLib\\" + libid + "\\1.0";
    const std::string i = "Interface\\{9E43B0D7-1A5C-4F82-B6D9-7C2E58A0F314}";
    const std::string marshaler = "{00020424-0000-0000-C000-000000000046}";
    // An entry without a bar is a key, key|=text is its default value and key|name=text is a named
    // one. Comparing the whole set finds a surplus key as well as a missing one.
    const std::set<std::string> expected = {
        "Tovrek.CAM.1", "Tovrek.CAM.1|=CAM Class", "Tovrek.CAM.1\\CLSID",
        "Tovrek.CAM.1\\CLSID|=" + clsid,
        "Tovrek.CAM", "Tovrek.CAM|=CAM Class", "Tovrek.CAM\\CLSID", "Tovrek.CAM\\CLSID|=" + clsid,
        "Tovrek.CAM\\CurVer", "Tovrek.CAM\\CurVer|=Tovrek.CAM.1",
        "CLSID", c, c + "|=CAM Class", c + "\\ProgID", c + "\\ProgID|=Tovrek.CAM.1",
        c + "\\VersionIndependentProgID", c + "\\VersionIndependentProgID|=Tovrek.CAM",
        c + "\\Programmable", c + "\\InprocServer32", c + "\\InprocServer32|=" + path,
        c + "\\InprocServer32|ThreadingModel=Both", c + "\\TypeLib", c + "\\TypeLib|=" + libid,
        "TypeLib", "TypeLib\\" + libid, t, t + "|=tovrek 1.0 Type Library", t + "\\0",
        t + "\\0\\linux64", t + "\\0\\linux64|=" + path, t + "\\FLAGS", t + "\\FLAGS|=0",
        t + "\\HELPDIR", t + "\\HELPDIR|=" + directory,
        "Interface", i, i + "|=ICAM", i + "\\ProxyStubClsid", i + "\\ProxyStubClsid|=" + marshaler,
        i + "\\ProxyStubClsid32", i + "\\ProxyStubClsid32|=" + marshaler, i + "\\TypeLib",
        i + "\\TypeLib|=" + libid, i + "\\TypeLib|Version=1.0"};
    EXPECT_EQ(tovrek::test::DumpClassesRoot(), expected);

    ASSERT_EQ(CallModuleEntry("DllUnregisterServer"), S_OK);
    // The three shared parent keys stay, since classes of other servers may live under them; the
    // entries below them and both ProgIDs are gone.
    EXPECT_EQ(tovrek::test::DumpClassesRoot(),
              (std::set<std::string>{"CLSID", "TypeLib", "Interface"}));
}

// Fetches a method by its position, as a separately compiled client would: the object's first word
// points to a table of function pointers. The object itself must then be passed by hand as the
// first argument. Slots 0 to 2 belong to IUnknown and 3 to 6 to IDispatch, so the interface's own
// methods begin at 7.
template <typename Signature>
Signature Slot(ICAM *cam, int slot) {
    void **vtable = *reinterpret_cast<void ***>(cam);
    return reinterpret_cast<Signature>(vtable[slot]);
}

// Takes the arguments in their written order and owns them: they are cleared after the call
// whatever it returns, so a caller must not use or free a VARIANT it has passed in. They go by
// position, without named arguments.
HRESULT InvokeMethod(IDispatch *dispatch, DISPID id, std::vector<VARIANT> args, VARIANT *result) {
    std::reverse(args.begin(), args.end());  // the last argument first
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr,
                      static_cast<UINT>(args.size()), 0};
    HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  result, nullptr, nullptr);
    // Invoke leaves the arguments to its caller. Clearing them frees the string that TextArg
    // allocated, which would otherwise leak.
    for (VARIANT &arg : args) {
        VariantClear(&arg);
    }
    return hr;
}

VARIANT LongArg(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

VARIANT TextArg(const char16_t *text) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(text);
    return x;
}

// The host: creates CAM through the registry and drives it; prints what it sees.
TOVREK_CHILD(Host) {
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) {
        return 2;
    }
    ICAM *cam = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_CAM, nullptr, CLSCTX_INPROC_SERVER, IID_ICAM,
                                  reinterpret_cast<void **>(&cam));
    std::printf("create %08X\n", static_cast<unsigned>(hr));
    if (FAILED(hr)) {
        return 3;
    }
    // Through the vtable slots: 3 GetTypeInfoCount, 8 Preview, 9 Check, 12 OnCheckCamConnected.
    UINT typeInfos = 9;
    // The variable starts at 9, and present and check start at -1, values that differ from the
    // expected output, so the printed lines show whether the calls really wrote their results.
    Slot<HRESULT (*)(ICAM *, UINT *)>(cam, 3)(cam, &typeInfos);
    std::printf("typeinfos %u\n", typeInfos);
    LONG present = -1;
    Slot<HRESULT (*)(ICAM *, LPSTR, LONG *)>(cam, 12)(cam, const_cast<char *>("Synthetic Porch"),
                                                      &present);
    std::printf("present %d\n", static_cast<int>(present));
    hr = Slot<HRESULT (*)(ICAM *, LONG)>(cam, 8)(cam, 1);
    LONG check = -1;
    Slot<HRESULT (*)(ICAM *, LONG *)>(cam, 9)(cam, &check);
    std::printf("preview %08X check %d\n", static_cast<unsigned>(hr), static_cast<int>(check));

    // Through IDispatch, by name.
    IDispatch *dispatch = nullptr;
    cam->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&dispatch));
    // The lower-case spelling checks that names are matched without regard to case; the expected
    // DISPID is 4. The name is a local array because GetIDsOfNames takes non-const strings.
    OLECHAR name[] = u"startdetect";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    hr = InvokeMethod(dispatch, id, {LongArg(1)}, nullptr);
    std::printf("startdetect id %d %08X\n", static_cast<int>(id), static_cast<unsigned>(hr));
    VARIANT result;
    VariantInit(&result);
    // The expected output is 3 1: type 3 is VT_I4, and the value is 1 because wishes are set. A
    // VT_I4 owns no memory, so the result can be reused below without clearing.
    InvokeMethod(dispatch, DISPID_CAM_CHECK, {}, &result);
    std::printf("invoke check %d %d\n", result.vt, static_cast<int>(result.lVal));
    InvokeMethod(dispatch, DISPID_CAM_ONCHECKCAMCONNECTED, {TextArg(u"Synthetic Porch")}, &result);
    std::printf("invoke present %d\n", static_cast<int>(result.lVal));
    InvokeMethod(dispatch, DISPID_CAM_ONCHECKCAMCONNECTED, {TextArg(u"Nobody")}, &result);
    std::printf("invoke absent %d\n", static_cast<int>(result.lVal));
    // Preview called without its argument must fail with 8002000E, which is DISP_E_BADPARAMCOUNT,
    // and not run with a made-up value.
    hr = InvokeMethod(dispatch, DISPID_CAM_PREVIEW, {}, nullptr);
    std::printf("bad count %08X\n", static_cast<unsigned>(hr));

    // Through the type information: names to DISPIDs, then a call on the object.
    ITypeInfo *info = nullptr;
    hr = dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
    OLECHAR method[] = u"OnCheckCamConnected";
    OLECHAR parameter[] = u"name";
    // The first entry names the method and the one after it names a parameter of that method. The
    // expected ids are 6 for the method and 0 for its first parameter.
    LPOLESTR byName[] = {method, parameter};
    MEMBERID ids[2] = {};
    if (SUCCEEDED(hr)) {
        hr = info->GetIDsOfNames(byName, 2, ids);
    }
    std::vector<VARIANT> porch{TextArg(u"Synthetic Porch")};
    DISPPARAMS params{porch.data(), nullptr, 1, 0};
    VariantInit(&result);
    if (SUCCEEDED(hr)) {
        hr = info->Invoke(cam, ids[0], DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
    // This call does not go through InvokeMethod, so the string has to be freed here.
    VariantClear(&porch[0]);
    std::printf("typeinfo %08X ids %d %d present %d\n", static_cast<unsigned>(hr),
                static_cast<int>(ids[0]), static_cast<int>(ids[1]), static_cast<int>(result.lVal));

    // Both wishes off: the list is emptied, then the last references go.
    Slot<HRESULT (*)(ICAM *, LONG)>(cam, 8)(cam, 0);
    InvokeMethod(dispatch, DISPID_CAM_STARTDETECT, {LongArg(0)}, nullptr);
    dispatch->Release();
    cam->Release();
    // The type information runs the module's code: the module stays while it is held.
    CoFreeUnusedLibraries();
    // RTLD_NOLOAD loads nothing: it returns a handle if the module is already in the process and
    // null if not. Such a handle counts as a reference, so it must be closed or the module could
    // not be unloaded afterwards.
    void *still = ::dlopen(TOVREK_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    std::printf("loaded while held %d\n", still != nullptr ? 1 : 0);
    if (still != nullptr) {
        ::dlclose(still);
    }
    if (info != nullptr) {
        info->Release();
    }
    // With the type information released, nothing in the host holds the module any more, so this
    // second call can unload it.
    CoFreeUnusedLibraries();
    still = ::dlopen(TOVREK_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    std::printf("unloaded %d\n", still == nullptr ? 1 : 0);
    CoUninitialize();
    return 0;
}

TEST_F(ModuleTest, AHostInAnotherProcessDrivesCamThroughTheRegistry) {
    ASSERT_EQ(CallModuleEntry("DllRegisterServer"), S_OK);
    tovrek::media::SyntheticCameraConfig synthetic;
    synthetic.friendlyName = "Synthetic Porch";
    ASSERT_EQ(tovrek::media::WriteSyntheticCamera(0, synthetic), ERROR_SUCCESS);
    tovrek::test::StoreCamera({1, "Porch", "Synthetic Porch", "@synthetic:0"});
    // A manual-reset event, created unsignalled before the host starts. The handle held here keeps
    // it alive when the child exits, and it stays set until it is reset, so the check after the
    // run can still see the signal.
    HANDLE previewEvent = CreateEventA(nullptr, TRUE, FALSE, "Global\\KORVAIsPreviewEvent");
    ASSERT_NE(previewEvent, nullptr);

    // The host unloads the module; the registry, kernel and window tables linked into it are
    // process-lifetime singletons that are not freed on unload, which the leak checker of the
    // sanitizer build would report for the child. The module's own objects are checked for
    // leaks by the in-process tests.
    const char *sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    // Afterwards the pointer is just tested for null, so that a variable that was unset becomes
    // unset again and not empty.
    const std::string savedOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ::setenv("ASAN_OPTIONS", (savedOptions + ":detect_leaks=0").c_str(), 1);
    ChildProcess host = ChildProcess::Start("Host");
    if (sanitizerOptions != nullptr) {
        ::setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    const std::string output = host.ReadAllOutput(60000);
    EXPECT_EQ(host.Wait(60000), 0) << output;
    EXPECT_EQ(output,
              "create 00000000\n"
              "typeinfos 1\n"
              "present 1\n"
              "preview 00000000 check 1\n"
              "startdetect id 4 00000000\n"
              "invoke check 3 1\n"
              "invoke present 1\n"
              "invoke absent 0\n"
              "bad count 8002000E\n"
              "typeinfo 00000000 ids 6 0 present 1\n"
              "loaded while held 1\n"
              "unloaded 1\n");
    EXPECT_EQ(WaitForSingleObject(previewEvent, 0), WAIT_OBJECT_0);
    CloseHandle(previewEvent);
    system::SettingsStore store;
    // Both wishes were withdrawn in the child, so the value it left in the registry must be back
    // at 0.
    EXPECT_EQ(store.GetCamerasActive(), 0);
}

}  // namespace
}  // namespace tovrek::server
