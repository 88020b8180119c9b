// Apartments, BSTRs, variants, the method-table IDispatch and the self-registration keys.
#include <thread>

#include "platform/com/com_base.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/registration.h"
#include "tests/platform/com/registry_dump.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// Runs f on a fresh thread, so that each case starts without an apartment.
template <typename F>
void OnFreshThread(F f) {
    // The join keeps cases in sequence, and a nested call finishes while the caller's own
    // apartment is still open.
    std::thread thread(f);
    thread.join();
}

// The return codes show the count from outside: S_OK opens an apartment, S_FALSE joins one the
// thread already has, and RPC_E_CHANGED_MODE means the thread is in the other model. A later S_OK
// for the other model therefore proves that the count had gone back to zero.
TEST(Apartment, CountsPerThreadAndRefusesTheOtherModel) {
    OnFreshThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // The refused call is not counted: two uninitialisations end the apartment.
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
        CoUninitialize();
        CoUninitialize();  // one too many is harmless
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    });
}

TEST(Apartment, ThreadsChooseTheirModelIndependently) {
    OnFreshThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The inner thread takes the other model while the outer one still holds its own. A count
        // or model shared by the whole process would give RPC_E_CHANGED_MODE here.
        OnFreshThread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
    });
}

TEST(Bstr, KeepsLengthEmbeddedNulsAndNarrowsToLowBytes) {
    // The explicit length of 4 covers the embedded NUL and leaves out the last 0 of the array. A
    // length found by scanning would stop at 1.
    const OLECHAR text[] = {u'a', 0, u'b', 0x0141, 0};
    BSTR s = SysAllocStringLen(text, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(SysStringByteLen(s), 8u);
    EXPECT_EQ(s[4], 0);
    // Narrowing stops at the first NUL, as 8-bit text does.
    EXPECT_EQ(AnsiFromBstr(s), "a");
    SysFreeString(s);

    BSTR wide = SysAllocString(u"Cam\u00e9ra \u0141");
    // Narrowing keeps the low byte of each unit: U+00E9 becomes 0xE9, and U+0141 becomes 0x41, the
    // letter A. Characters above 0xFF thus lose their upper half without an error.
    EXPECT_EQ(AnsiFromBstr(wide), "Cam\xe9ra \x41");
    SysFreeString(wide);

    BSTR fromAnsi = SysAllocStringFromAnsi("Cam\xe9ra");
    EXPECT_EQ(SysStringLen(fromAnsi), 6u);
    EXPECT_EQ(fromAnsi[3], 0x00E9);
    SysFreeString(fromAnsi);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Guid, Utf16TextForms) {
    // The braced form has 38 characters: 32 hex digits, four hyphens and two braces. With the
    // terminator that makes 39, so a buffer of 38 is refused with 0.
    OLECHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(IID_IDispatch, buffer, 38), 0);
    ASSERT_EQ(StringFromGUID2(IID_IDispatch, buffer, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(buffer, &back), S_OK);
    EXPECT_EQ(back, IID_IDispatch);
    EXPECT_EQ(CLSIDFromString(u"{00020400-0000-0000-C000-00000000004}", &back), CO_E_CLASSSTRING);
}

struct ChangeCase {
    const char *label;
    VARIANT source;
    VARTYPE target;
    HRESULT expected;
    LONGLONG value;  // the converted value, for integer targets
};

VARIANT MakeI4(LONG v) { VARIANT x{}; x.vt = VT_I4; x.lVal = v; return x; }
VARIANT MakeUI4(ULONG v) { VARIANT x{}; x.vt = VT_UI4; x.ulVal = v; return x; }
VARIANT MakeR8(double v) { VARIANT x{}; x.vt = VT_R8; x.dblVal = v; return x; }
VARIANT MakeBool(bool v) { VARIANT x{}; x.vt = VT_BOOL; x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return x; }
// The variant only borrows the characters, and the cast drops const because the field wants a
// writable pointer. The text must outlive the variant; the callers here pass literals.
VARIANT MakeText(const char *v) { VARIANT x{}; x.vt = VT_LPSTR; x.pszVal = const_cast<char *>(v); return x; }

TEST(Variant, ChangeTypeConvertsChecksRangesAndRejectsText) {
    static SHORT referenced = -12;
    VARIANT byRef{};
    byRef.vt = VT_I2 | VT_BYREF;
    byRef.byref = &referenced;
    // The rows fix the conversion rules. Text may have blanks around the number and a sign. A real
    // goes to the nearest integer and a tie to the even one, so 2.5 gives 2 and 3.5 gives 4.
    // VARIANT_TRUE is -1, hence the -1 for a true. A value outside the target's range is
    // DISP_E_OVERFLOW, such as 256 for VT_UI1, which ends at 255, while text without a number, the
    // empty text included, is DISP_E_TYPEMISMATCH.
    const ChangeCase cases[] = {
        {"i4 from text", MakeText(" 42 "), VT_I4, S_OK, 42},
        {"i4 from negative text", MakeText("-7"), VT_I4, S_OK, -7},
        {"i4 from real rounds half to even", MakeR8(2.5), VT_I4, S_OK, 2},
        {"i4 from real rounds up", MakeR8(3.5), VT_I4, S_OK, 4},
        {"i4 from bool", MakeBool(true), VT_I4, S_OK, -1},
        {"i4 through a reference", byRef, VT_I4, S_OK, -12},
        {"i4 from big unsigned", MakeUI4(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, 0},
        {"ui1 from 256", MakeI4(256), VT_UI1, DISP_E_OVERFLOW, 0},
        {"ui4 from negative", MakeI4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
        {"i2 from huge real", MakeR8(1e12), VT_I2, DISP_E_OVERFLOW, 0},
        {"i4 from words", MakeText("abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"i4 from empty text", MakeText(""), VT_I4, DISP_E_TYPEMISMATCH, 0},
    };
    for (const ChangeCase &c : cases) {
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = VariantChangeType(&out, &c.source, 0, c.target);
        EXPECT_EQ(hr, c.expected) << c.label;
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(out.vt, c.target) << c.label;
            // The target type selects the union member to read. Only VT_I4 and VT_UI1 are read
            // here; a new row that succeeds with another target needs its own branch, or it would
            // compare 0.
            LONGLONG got = c.target == VT_I4 ? out.lVal : c.target == VT_UI1 ? out.bVal : 0;
            EXPECT_EQ(got, c.value) << c.label;
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.label;
        }
        VariantClear(&out);
    }
}

TEST(Variant, TextResultsAndCopiesOwnTheirStrings) {
    VARIANT number = MakeI4(-305);
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantChangeType(&text, &number, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AnsiFromBstr(text.bstrVal), "-305");

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // Different pointers show that the copy made its own string. Clearing the source next and
    // reading the copy afterwards confirms that it does not depend on the source.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    VariantClear(&text);
    EXPECT_EQ(AnsiFromBstr(copy.bstrVal), "-305");
    // In place: the variant's own string is read before it is freed.
    ASSERT_EQ(VariantChangeType(&copy, &copy, 0, VT_I4), S_OK);
    EXPECT_EQ(copy.vt, VT_I4);
    EXPECT_EQ(copy.lVal, -305);
    VariantClear(&copy);
}

// A small object behind a method table, with the argument kinds the camera server uses.
struct Recorder {
    LONG lastNumber = 0;
    std::string lastText;
    int calls = 0;
};

// The table is built once, on the first call, and shared by the tests. It holds no object: the
// handlers get theirs as a void pointer from Invoke, so each test can use its own Recorder. An
// entry gives the name, the dispatch id, the parameter types and names, which run in parallel, the
// result type and the handler.
const DispatchTable &RecorderTable() {
    static const DispatchTable table({
        {"Ping",
         1,
         {},
         {},
         VT_EMPTY,
         [](void *self, VARIANT *, VARIANT *) -> HRESULT {
             ++static_cast<Recorder *>(self)->calls;
             return S_OK;
         }},
        {"Store",
         2,
         {VT_I4, VT_LPSTR},
         {"number", "text"},
         VT_I4,
         [](void *self, VARIANT *args, VARIANT *result) -> HRESULT {
             // The cast is only right when the object passed to Invoke is a Recorder. By now the
             // arguments stand in declaration order and have the declared types, so lVal and
             // pszVal can be read without looking at vt.
             auto *r = static_cast<Recorder *>(self);
             r->lastNumber = args[0].lVal;
             r->lastText = args[1].pszVal;
             result->vt = VT_I4;
             result->lVal = args[0].lVal * 2;
             return S_OK;
         }},
    });
    return table;
}

TEST(DispatchTable, NamesMapToIdsWithoutRegardToCase) {
    const DispatchTable &table = RecorderTable();
    OLECHAR store[] = u"sToRe";
    OLECHAR text[] = u"TEXT";
    OLECHAR number[] = u"number";
    OLECHAR bogus[] = u"bogus";
    LPOLESTR names[] = {store, text, number};
    DISPID ids[3];
    // The first name is looked up among the methods and gives the dispatch id, here 2 for Store.
    // The names after it are looked up among that method's parameters and give their positions
    // from 0, so TEXT gives 1 and number gives 0 although the caller names them in the opposite
    // order.
    ASSERT_EQ(table.GetIDsOfNames(IID_NULL, names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    LPOLESTR unknownParameter[] = {store, bogus};
    EXPECT_EQ(table.GetIDsOfNames(IID_NULL, unknownParameter, 2, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    LPOLESTR unknownMethod[] = {bogus};
    EXPECT_EQ(table.GetIDsOfNames(IID_NULL, unknownMethod, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // The interface argument is reserved in IDispatch and must be IID_NULL. The same names gave
    // DISP_E_UNKNOWNNAME above, so this check comes before the lookup.
    EXPECT_EQ(table.GetIDsOfNames(IID_IDispatch, unknownMethod, 1, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST(DispatchTable, InvokeConvertsArgumentsInDeclarationOrder) {
    Recorder recorder;
    const DispatchTable &table = RecorderTable();
    // The caller's array holds the last argument first.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // Slot 0 is the text and slot 1 the number, the reverse of the declared order. Both come as
    // BSTRs, so Invoke must turn "21" into the integer 21 and narrow the other to 8-bit text;
    // Store then returns 21 * 2 = 42.
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"Hall \u00e9");
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"21");
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    UINT argError = 99;
    ASSERT_EQ(table.Invoke(&recorder, 2, IID_NULL, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                           &params, &result, &argError),
              S_OK);
    EXPECT_EQ(recorder.lastNumber, 21);
    EXPECT_EQ(recorder.lastText, "Hall \xe9");
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    // The caller's arguments are untouched and still its own.
    EXPECT_EQ(args[1].vt, VT_BSTR);
    VariantClear(&args[0]);
    VariantClear(&args[1]);

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(table.Invoke(&recorder, 1, IID_NULL, DISPATCH_METHOD, &none, nullptr, nullptr), S_OK);
    EXPECT_EQ(recorder.calls, 1);
}

TEST(DispatchTable, InvokeRefusesWhatDoesNotFit) {
    Recorder recorder;
    const DispatchTable &table = RecorderTable();
    VARIANT args[2];
    args[0] = MakeText("x");
    args[1] = MakeText("not a number");
    DISPPARAMS two{args, nullptr, 2, 0};
    DISPPARAMS one{args, nullptr, 1, 0};
    DISPID named = 0;
    DISPPARAMS withNames{args, &named, 2, 1};
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    UINT argError = 99;

    EXPECT_EQ(table.Invoke(&recorder, 2, IID_NULL, DISPATCH_METHOD, &two, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);  // the number is the caller's second slot
    args[1] = MakeI4(3);
    args[0] = MakeI4(4);  // an integer for the text parameter
    EXPECT_EQ(table.Invoke(&recorder, 2, IID_NULL, DISPATCH_METHOD, &two, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    // Slot 0 belongs to the text parameter. The integer is refused rather than turned into text,
    // although VariantChangeType does make a VT_BSTR from an integer.
    EXPECT_EQ(argError, 0u);
    EXPECT_EQ(table.Invoke(&recorder, 2, IID_NULL, DISPATCH_METHOD, &one, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(table.Invoke(&recorder, 2, IID_NULL, DISPATCH_METHOD, &withNames, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
    EXPECT_EQ(table.Invoke(&recorder, 1, IID_NULL, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(table.Invoke(&recorder, 7, IID_NULL, DISPATCH_METHOD, &none, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(table.Invoke(&recorder, 1, IID_IUnknown, DISPATCH_METHOD, &none, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // No handler may run before the checks have passed. Ping would have raised calls, and Store
    // would have set the text.
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(recorder.lastText, "");
}

class Registration : public tovrek::test::IsolatedTest {};

// {0E6B4F21-8C37-4A95-B2D0-71F3A9C58E46}
constexpr CLSID kClass = {0x0E6B4F21, 0x8C37, 0x4A95, {0xB2, 0xD0, 0x71, 0xF3, 0xA9, 0xC5, 0x8E, 0x46}};
// {7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}
constexpr GUID kLibrary = {0x7D2A90C5, 0x1E4B, 0x4F38, {0x9A, 0x67, 0xC8, 0xB0, 0x5E, 0x23, 0xD1, 0xF4}};
// {B3F81D60-5A2C-4E97-8D14-0C6E7A29F5B8}
constexpr IID kInterface = {0xB3F81D60, 0x5A2C, 0x4E97, {0x8D, 0x14, 0x0C, 0x6E, 0x7A, 0x29, 0xF5, 0xB8}};

InprocClassRegistration SampleClass() {
    InprocClassRegistration r;
    r.clsid = kClass;
    r.description = "Sample Class";
    r.progId = "Sample.Thing.1";
    r.versionIndependentProgId = "Sample.Thing";
    r.threadingModel = "Both";
    r.programmable = true;
    r.typeLibrary = &kLibrary;
    r.modulePath = "/opt/sample/libsample.so";
    return r;
}

TEST_F(Registration, ClassKeysAreWrittenAndRemovedExactly) {
    // Another class under "CLSID" must survive the removal, and so must "CLSID" itself.
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}",
                            &other), ERROR_SUCCESS);
    RegCloseKey(other);
    // The snapshot is taken after the neighbouring class was created, so comparing with it after
    // the removal also proves that this class is intact.
    const std::set<std::string> before = tovrek::test::DumpClassesRoot();

    ASSERT_EQ(RegisterInprocClass(SampleClass()), S_OK);
    std::set<std::string> added;
    for (const std::string &line : tovrek::test::DumpClassesRoot()) {
        if (before.count(line) == 0) {
            added.insert(line);
        }
    }
    const std::string k = "CLSID\\{0E6B4F21-8C37-4A95-B2D0-71F3A9C58E46}";
    // In a dump line a bare path is a key, path|=text is the key's default value and
    // path|name=text a named value. The sets must match in full, so a key too many fails as well
    // as a missing one. CurVer stands only under the version-independent name and leads to
    // Sample.Thing.1.
    const std::set<std::string> expected = {
        "Sample.Thing.1", "Sample.Thing.1|=Sample Class", "Sample.Thing.1\\CLSID",
        "Sample.Thing.1\\CLSID|={0E6B4F21-8C37-4A95-B2D0-71F3A9C58E46}",
        "Sample.Thing", "Sample.Thing|=Sample Class", "Sample.Thing\\CLSID",
        "Sample.Thing\\CLSID|={0E6B4F21-8C37-4A95-B2D0-71F3A9C58E46}",
        "Sample.Thing\\CurVer", "Sample.Thing\\CurVer|=Sample.Thing.1",
        k, k + "|=Sample Class", k + "\\ProgID", k + "\\ProgID|=Sample.Thing.1",
        k + "\\VersionIndependentProgID", k + "\\VersionIndependentProgID|=Sample.Thing",
        k + "\\Programmable", k + "\\InprocServer32",
        k + "\\InprocServer32|=/opt/sample/libsample.so",
        k + "\\InprocServer32|ThreadingModel=Both", k + "\\TypeLib",
        k + "\\TypeLib|={7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}"};
    EXPECT_EQ(added, expected);

    ASSERT_EQ(UnregisterInprocClass(SampleClass()), S_OK);
    EXPECT_EQ(tovrek::test::DumpClassesRoot(), before);
    // Removing what is already gone is not an error.
    EXPECT_EQ(UnregisterInprocClass(SampleClass()), S_OK);
}

TEST_F(Registration, TypeLibraryKeysAndVersionsStayApart) {
    TypeLibraryDescription library;
    library.libid = kLibrary;
    library.name = "SAMPLELib";
    library.helpString = "sample 1.0 Type Library";
    library.interfaces = {{kInterface, "ISample"}};
    ASSERT_EQ(RegisterTypeLib(library, "/opt/sample/libsample.so", "/opt/sample"), S_OK);

    const std::string v = "TypeLib\\{7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}\\1.0";
    const std::string i = "Interface\\{B3F81D60-5A2C-4E97-8D14-0C6E7A29F5B8}";
    const std::string marshaler = "{00020424-0000-0000-C000-000000000046}";
    const std::set<std::string> expected = {
        "TypeLib", "TypeLib\\{7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}", v,
        v + "|=sample 1.0 Type Library", v + "\\0", v + "\\0\\linux64",
        v + "\\0\\linux64|=/opt/sample/libsample.so", v + "\\FLAGS", v + "\\FLAGS|=0",
        v + "\\HELPDIR", v + "\\HELPDIR|=/opt/sample", "Interface", i, i + "|=ISample",
        i + "\\ProxyStubClsid", i + "\\ProxyStubClsid|=" + marshaler, i + "\\ProxyStubClsid32",
        i + "\\ProxyStubClsid32|=" + marshaler, i + "\\TypeLib",
        i + "\\TypeLib|={7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}", i + "\\TypeLib|Version=1.0"};
    EXPECT_EQ(tovrek::test::DumpClassesRoot(), expected);

    // A second version keeps the library key when the first goes.
    TypeLibraryDescription second = library;
    // Minor version 10 gives the key 1.a, since the number is written in hexadecimal. The
    // interface list is emptied so that this registration adds no interface key of its own.
    second.minorVersion = 10;
    second.interfaces.clear();
    ASSERT_EQ(RegisterTypeLib(second, "/opt/sample/libsample2.so", "/opt/sample"), S_OK);
    ASSERT_EQ(UnRegisterTypeLib(library), S_OK);
    std::set<std::string> left = tovrek::test::DumpClassesRoot();
    EXPECT_EQ(left.count(v), 0u);
    EXPECT_EQ(left.count(i), 0u);
    EXPECT_EQ(left.count("TypeLib\\{7D2A90C5-1E4B-4F38-9A67-C8B05E23D1F4}\\1.a"), 1u);
    ASSERT_EQ(UnRegisterTypeLib(second), S_OK);
    // With its last version gone the library's own key goes too, but the TypeLib and Interface
    // roots stay, as other libraries may have keys there.
    EXPECT_EQ(tovrek::test::DumpClassesRoot(), (std::set<std::string>{"TypeLib", "Interface"}));
}

}  // namespace
}  // namespace tovrek::platform
