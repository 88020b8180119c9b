// CAM's type information: the ICAM methods with their help strings, the creatable class and the
// library, as a client reads them through IDispatch::GetTypeInfo.
#include "server/cam_object.h"
#include "tests/server/server_fixture.h"

namespace tovrek::server {
namespace {

// Reads the type information of CAM the way an automation client does: from a CAM object to the
// description of its interface, on to the type library, and from there to the class that can be
// created. One test compares the description with a table of methods, one ends by making a working
// object through the class description, and one checks how long the module must stay loaded. What
// these interfaces hand out goes back through the matching release call or SysFreeString.
class CamTypeInfoTest : public tovrek::test::ServerTest {
protected:
    ComPtr<ICAM> CreateCam() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(DllGetClassObject(CLSID_CAM, IID_IClassFactory, factory.PutVoid()), S_OK);
        ComPtr<ICAM> cam;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICAM, cam.PutVoid()), S_OK);
        return cam;
    }
};

// Takes over the string and frees it, so a BSTR may be passed only once; its variable must be
// filled again before the next use.
std::string Text(BSTR text) {
    std::string narrow = AnsiFromBstr(text);
    SysFreeString(text);
    return narrow;
}

// The result stands apart from the parameters because the description gives an [out, retval] value
// as the return type and does not count it in cParams.
struct MethodRow {
    const char *name;
    DISPID id;
    std::vector<std::string> parameters;  // the [in] parameters Invoke takes
    std::vector<VARTYPE> types;
    VARTYPE result;  // the [out, retval] type, VT_VOID without one
};

TEST_F(CamTypeInfoTest, ListsEveryMethodInSlotOrderWithItsHelpString) {
    // Rows stand in vtable order and the ids run from 1 in the same order, so moving a method
    // breaks both checks.
    const std::vector<MethodRow> expected = {
        {"Edit", 1, {}, {}, VT_VOID},
        {"Preview", 2, {"var"}, {VT_I4}, VT_VOID},
        {"Check", 3, {}, {}, VT_I4},
        {"StartDetect", 4, {"var"}, {VT_I4}, VT_VOID},
        {"ResetDetect", 5, {}, {}, VT_VOID},
        {"OnCheckCamConnected", 6, {"name"}, {VT_LPSTR}, VT_I4},
    };
    ComPtr<ICAM> cam = CreateCam();
    UINT count = 0;
    ASSERT_EQ(cam->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(cam->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()), S_OK);
    EXPECT_EQ(cam->GetTypeInfo(1, LOCALE_USER_DEFAULT, ComPtr<ITypeInfo>().Put()), DISP_E_BADINDEX);

    TYPEATTR *attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, IID_ICAM);
    // Masking with both flags and comparing with both demands that each is set, while other flags
    // stay free.
    EXPECT_EQ(attributes->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION),
              TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    ASSERT_EQ(attributes->cFuncs, expected.size());
    info->ReleaseTypeAttr(attributes);
    BSTR name = nullptr;
    BSTR help = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "ICAM");
    EXPECT_EQ(Text(help), "ICAM Interface");

    for (UINT i = 0; i < expected.size(); ++i) {
        const MethodRow &row = expected[i];
        FUNCDESC *function = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &function), S_OK);
        EXPECT_EQ(function->memid, row.id) << row.name;
        // The methods follow the 3 slots of IUnknown and the 4 of IDispatch. With 8-byte pointers
        // Edit sits at offset 56 and Preview at 64.
        EXPECT_EQ(function->oVft, static_cast<SHORT>((7 + i) * sizeof(void *))) << row.name;
        EXPECT_EQ(function->elemdescFunc.tdesc.vt, row.result) << row.name;
        ASSERT_EQ(static_cast<size_t>(function->cParams), row.types.size()) << row.name;
        for (size_t p = 0; p < row.types.size(); ++p) {
            EXPECT_EQ(function->lprgelemdescParam[p].tdesc.vt, row.types[p]) << row.name;
        }
        info->ReleaseFuncDesc(function);

        // GetNames puts the method's name first and its parameters after it, so Preview yields
        // "Preview" and "var". Four places are enough, as the longest row needs two.
        BSTR names[4] = {};
        UINT named = 0;
        ASSERT_EQ(info->GetNames(row.id, names, 4, &named), S_OK);
        std::vector<std::string> got;
        for (UINT n = 0; n < named; ++n) {
            got.push_back(Text(names[n]));
        }
        std::vector<std::string> want{row.name};
        want.insert(want.end(), row.parameters.begin(), row.parameters.end());
        EXPECT_EQ(got, want);
        ASSERT_EQ(info->GetDocumentation(row.id, &name, &help, nullptr, nullptr), S_OK);
        EXPECT_EQ(Text(name), row.name);
        EXPECT_EQ(Text(help), std::string("method ") + row.name);
    }
}

TEST_F(CamTypeInfoTest, TheLibraryHoldsTheCreatableClass) {
    ComPtr<ICAM> cam = CreateCam();
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(cam->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()), S_OK);
    ComPtr<ITypeLib> library;
    ASSERT_EQ(info->GetContainingTypeLib(library.Put(), nullptr), S_OK);
    TLIBATTR *attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, LIBID_TOVREKLib);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    library->ReleaseTLibAttr(attributes);
    BSTR name = nullptr;
    BSTR help = nullptr;
    // Index -1 asks for the library's own name and help, not for those of a type in it.
    ASSERT_EQ(library->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "TOVREKLib");
    EXPECT_EQ(Text(help), "tovrek 1.0 Type Library");

    ComPtr<ITypeInfo> creatable;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_CAM, creatable.Put()), S_OK);
    TYPEATTR *classAttributes = nullptr;
    ASSERT_EQ(creatable->GetTypeAttr(&classAttributes), S_OK);
    EXPECT_EQ(classAttributes->typekind, TKIND_COCLASS);
    EXPECT_EQ(classAttributes->wTypeFlags & TYPEFLAG_FCANCREATE, TYPEFLAG_FCANCREATE);
    creatable->ReleaseTypeAttr(classAttributes);
    ASSERT_EQ(creatable->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "CAM");
    EXPECT_EQ(Text(help), "CAM Class");
    // The class names its interface by a reference that GetRefTypeInfo resolves. Pointers are
    // compared below, so it must lead to the very object that CAM handed out, not to an equal
    // copy.
    HREFTYPE reference = 0;
    ASSERT_EQ(creatable->GetRefTypeOfImplType(0, &reference), S_OK);
    ComPtr<ITypeInfo> offered;
    ASSERT_EQ(creatable->GetRefTypeInfo(reference, offered.Put()), S_OK);
    EXPECT_EQ(offered.Get(), info.Get());
    ComPtr<ICAM> made;
    // The object made through the description must really work: the query for an unknown device
    // replaces -1 by 0.
    ASSERT_EQ(creatable->CreateInstance(nullptr, IID_ICAM, made.PutVoid()), S_OK);
    LONG present = -1;
    EXPECT_EQ(made->OnCheckCamConnected(const_cast<char *>("Nobody"), &present), S_OK);
    EXPECT_EQ(present, 0);
}

TEST_F(CamTypeInfoTest, HeldTypeInformationKeepsTheModuleLoaded) {
    ComPtr<ICAM> cam = CreateCam();
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(cam->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()), S_OK);
    // The CAM goes first, so that the type info is the only thing this test still holds when
    // S_FALSE is expected.
    cam.Reset();
    // The type info's code lives in the module: unloading it now would leave the client a
    // dangling vtable.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    info.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace tovrek::server
