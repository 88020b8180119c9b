// Type libraries built from a description: what a client reads through ITypeInfo and ITypeLib,
// and an object whose IDispatch goes through its type information.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/typeinfo.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

// {4A7C19E2-6B30-4D85-9F21-C3E8057BD416}
constexpr IID IID_IRecorder = {
    0x4A7C19E2, 0x6B30, 0x4D85, {0x9F, 0x21, 0xC3, 0xE8, 0x05, 0x7B, 0xD4, 0x16}};
// {D05B3E84-27A1-4C6F-8B93-1E6F42A0C975}
constexpr CLSID CLSID_Recorder = {
    0xD05B3E84, 0x27A1, 0x4C6F, {0x8B, 0x93, 0x1E, 0x6F, 0x42, 0xA0, 0xC9, 0x75}};
// {93E16C07-F852-4B1D-A4E0-5D27C9B8361A}
constexpr GUID LIBID_RecorderLib = {
    0x93E16C07, 0xF852, 0x4B1D, {0xA4, 0xE0, 0x5D, 0x27, 0xC9, 0xB8, 0x36, 0x1A}};

// A small dual interface with the argument kinds the camera server uses.
struct IRecorder : public IDispatch {
    // IUnknown fills slots 0 to 2 and IDispatch slots 3 to 6, so Ping is slot 7 and Store slot 8.
    // The tests check these offsets, so the order here must match the method order in
    // RecorderLibrary.
    virtual HRESULT Ping() = 0;
    virtual HRESULT Store(LONG number, LPSTR text, LONG *doubled) = 0;
};

// Declared early because the description below stores its address, while the body needs the
// Recorder class, whose constructor in turn needs the description.
HRESULT CreateRecorder(IUnknown *outer, REFIID riid, void **object);

// Returns a fresh description on each call, so a test can edit its copy without touching the
// others. The tests rely on its order: Ping is method 0 with DISPID 1, and Store is method 1 with
// DISPID 2.
LibraryDescription RecorderLibrary() {
    InterfaceDescription recorder{IID_IRecorder,
                                  "IRecorder",
                                  "IRecorder Interface",
                                  {
                                      {"Ping",
                                       1,
                                       {},
                                       {},
                                       VT_EMPTY,
                                       [](void *self, VARIANT *, VARIANT *) {
                                           // The void pointer must have been made from an
                                           // IRecorder pointer, since the cast back does no
                                           // adjustment or check. Callers of Invoke therefore cast
                                           // to IRecorder first.
                                           return static_cast<IRecorder *>(self)->Ping();
                                       },
                                       "method Ping"},
                                      {"Store",
                                       2,
                                       {VT_I4, VT_LPSTR},
                                       {"number", "text"},
                                       VT_I4,
                                       [](void *self, VARIANT *args, VARIANT *result) {
                                           LONG doubled = 0;
                                           // Here the arguments are in declaration order, number
                                           // then text, although the caller's DISPPARAMS holds
                                           // them last first. They already have the types listed
                                           // above, so the union members can be read directly.
                                           HRESULT hr = static_cast<IRecorder *>(self)->Store(
                                               args[0].lVal, args[1].pszVal, &doubled);
                                           // The trailing out parameter of Store isn't among the
                                           // described parameters; it travels back as the call's
                                           // result, with the type tag set to match the value.
                                           result->vt = VT_I4;
                                           result->lVal = doubled;
                                           return hr;
                                       },
                                       "method Store"},
                                  }};
    // The 1 and 2 are the major and minor version that the tests read back from the type and
    // library attributes. The class entry names IRecorder as its default interface and carries its
    // own creator function.
    return {LIBID_RecorderLib,
            "RECORDERLib",
            1,
            2,
            "recorder 1.2 Type Library",
            0,
            {recorder},
            {{CLSID_Recorder, "Recorder", "Recorder Class", IID_IRecorder, CreateRecorder}}};
}

// Any class answers IDispatch through its type information this way.
class Recorder final : public IRecorder {
public:
    Recorder() : dispatch(RecorderLibrary(), IID_IRecorder) {}

    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IRecorder) {
            *object = static_cast<IRecorder *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override {
        // Decrement and read are one atomic step, so just one caller sees zero and deletes; the
        // local is returned because the member may no longer exist.
        const ULONG left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT *count) override { return dispatch.GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo **info) override {
        return dispatch.GetTypeInfo(index, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, LCID,
                          DISPID *ids) override {
        return dispatch.GetIDsOfNames(riid, names, nameCount, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS *params,
                   VARIANT *result, EXCEPINFO *exception, UINT *argumentError) override {
        // Passes the pointer as IRecorder, the type that the method lambdas in the description
        // cast back to.
        return dispatch.Invoke(static_cast<IRecorder *>(this), member, riid, flags, params, result,
                               exception, argumentError);
    }
    HRESULT Ping() override {
        // Counted so that a test can tell whether a call reached the object or was turned away
        // before it.
        ++pings;
        return S_OK;
    }
    HRESULT Store(LONG number, LPSTR text, LONG *doubled) override {
        lastNumber = number;
        // Copies the characters, so the test can read them after the call without depending on the
        // argument's lifetime.
        lastText = text;
        *doubled = number * 2;
        return S_OK;
    }

    int pings = 0;
    LONG lastNumber = 0;
    std::string lastText;

private:
    // Private, so a Recorder can't live on the stack or be deleted directly; it ends through
    // Release.
    ~Recorder() = default;
    // The creator owns the first reference, so each plain "new Recorder" needs a matching Release.
    std::atomic<ULONG> references{1};
    const TypeInfoDispatch dispatch;
};

HRESULT CreateRecorder(IUnknown *outer, REFIID riid, void **object) {
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    Recorder *recorder = new Recorder;
    // The query adds the caller's reference and the Release below drops the creator's. If the
    // interface is unknown, that Release destroys the object and nothing leaks.
    const HRESULT hr = recorder->QueryInterface(riid, object);
    recorder->Release();
    return hr;
}

// Takes ownership: the BSTR is freed here, so the caller must not use or free it afterwards. This
// lets the tests compare returned names in one expression.
std::string Text(BSTR text) {
    std::string narrow = AnsiFromBstr(text);
    SysFreeString(text);
    return narrow;
}

VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The VARIANT owns a newly allocated string, so the caller must clear it once. Copying the struct
// copies just the pointer, not the text.
VARIANT Bstr(const char16_t *text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// The local library pointer is released on return, leaving the type information as what keeps the
// library alive. The checks are EXPECT because ASSERT can't be used in a function that returns a
// value; callers test the pointer instead.
ComPtr<ITypeInfo> RecorderTypeInfo() {
    ComPtr<ITypeLib> library;
    EXPECT_EQ(CreateTypeLibrary(RecorderLibrary(), library.Put()), S_OK);
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IRecorder, info.Put()), S_OK);
    return info;
}

TEST(TypeInfo, DescribesTheMethodsTheirParametersAndHelpStrings) {
    ComPtr<ITypeInfo> info = RecorderTypeInfo();
    ASSERT_TRUE(info);
    TYPEATTR *attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, IID_IRecorder);
    EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attributes->cFuncs, 2);
    EXPECT_EQ(attributes->wTypeFlags & TYPEFLAG_FDUAL, TYPEFLAG_FDUAL);
    // Three IUnknown slots, four IDispatch slots and two of its own make 9, or 72 bytes with
    // 8-byte pointers.
    EXPECT_EQ(attributes->cbSizeVft, 9 * sizeof(void *));
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 2);
    // The structure belongs to the type information and goes back through the call that matches
    // its getter; the same holds for each FUNCDESC below.
    info->ReleaseTypeAttr(attributes);

    FUNCDESC *store = nullptr;
    // GetFuncDesc takes a position, not a DISPID: position 1 is Store, whose DISPID is 2.
    ASSERT_EQ(info->GetFuncDesc(1, &store), S_OK);
    EXPECT_EQ(store->memid, 2);
    EXPECT_EQ(store->funckind, FUNC_DISPATCH);
    EXPECT_EQ(store->invkind, INVOKE_FUNC);
    EXPECT_EQ(store->oVft, static_cast<SHORT>(8 * sizeof(void *)));  // slot 8
    ASSERT_EQ(store->cParams, 2);
    EXPECT_EQ(store->lprgelemdescParam[0].tdesc.vt, VT_I4);
    EXPECT_EQ(store->lprgelemdescParam[1].tdesc.vt, VT_LPSTR);
    EXPECT_EQ(store->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN);
    EXPECT_EQ(store->elemdescFunc.tdesc.vt, VT_I4);  // the [out, retval] value
    info->ReleaseFuncDesc(store);
    FUNCDESC *ping = nullptr;
    ASSERT_EQ(info->GetFuncDesc(0, &ping), S_OK);
    EXPECT_EQ(ping->cParams, 0);
    EXPECT_EQ(ping->lprgelemdescParam, nullptr);
    // A method described with VT_EMPTY as its result is reported as VT_VOID.
    EXPECT_EQ(ping->elemdescFunc.tdesc.vt, VT_VOID);
    info->ReleaseFuncDesc(ping);
    // The description has two methods, so position 2 is the first one past the end.
    FUNCDESC *none = nullptr;
    EXPECT_EQ(info->GetFuncDesc(2, &none), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(none, nullptr);

    BSTR names[4] = {};
    UINT count = 0;
    // GetNames takes a DISPID. The method's name comes first and the parameters follow in
    // declaration order, so Store gives 1 + 2 = 3 names.
    ASSERT_EQ(info->GetNames(2, names, 4, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Text(names[0]), "Store");
    EXPECT_EQ(Text(names[1]), "number");
    EXPECT_EQ(Text(names[2]), "text");
    ASSERT_EQ(info->GetNames(2, names, 1, &count), S_OK);  // as many as the caller has room for
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Text(names[0]), "Store");
    EXPECT_EQ(info->GetNames(7, names, 4, &count), TYPE_E_ELEMENTNOTFOUND);
    // The count was 1 from the call before, so the zero shows that a failed lookup writes it too.
    EXPECT_EQ(count, 0u);

    BSTR name = nullptr;
    BSTR help = nullptr;
    DWORD context = 9;
    BSTR file = SysAllocString(u"stale");
    // The string is freed but the variable keeps its old non-null value, so the null check below
    // proves that the call overwrites it. The 9 in context does the same for the zero.
    SysFreeString(file);
    ASSERT_EQ(info->GetDocumentation(2, &name, &help, &context, &file), S_OK);
    EXPECT_EQ(Text(name), "Store");
    EXPECT_EQ(Text(help), "method Store");
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(file, nullptr);
    // MEMBERID_NIL asks about the type itself rather than one of its members. Outputs the caller
    // doesn't want may be null.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "IRecorder");
    EXPECT_EQ(Text(help), "IRecorder Interface");
    EXPECT_EQ(info->GetDocumentation(7, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeInfo, TheLibraryLeadsFromTheClassToItsInterfaceAndOutlivesItsCreator) {
    // The count covers libraries held anywhere in the process, so the test compares against this
    // starting value rather than zero.
    const long before = LiveTypeLibraries();
    ComPtr<ITypeInfo> info = RecorderTypeInfo();  // the library's creator has let go
    ASSERT_TRUE(info);
    EXPECT_EQ(LiveTypeLibraries(), before + 1);

    ComPtr<ITypeLib> library;
    UINT index = 9;
    ASSERT_EQ(info->GetContainingTypeLib(library.Put(), &index), S_OK);
    EXPECT_EQ(index, 0u);
    // One interface and one class: the interface comes first at index 0, the class follows at
    // index 1, and index 2 is out of range.
    ASSERT_EQ(library->GetTypeInfoCount(), 2u);
    TYPEKIND kind = TKIND_ENUM;
    ASSERT_EQ(library->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    EXPECT_EQ(library->GetTypeInfoType(2, &kind), TYPE_E_ELEMENTNOTFOUND);
    TLIBATTR *libraryAttributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&libraryAttributes), S_OK);
    EXPECT_EQ(libraryAttributes->guid, LIBID_RecorderLib);
    EXPECT_EQ(libraryAttributes->wMinorVerNum, 2);
    library->ReleaseTLibAttr(libraryAttributes);
    BSTR name = nullptr;
    BSTR help = nullptr;
    // Index -1 asks about the library itself; index 1 below asks about the class.
    ASSERT_EQ(library->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "RECORDERLib");
    EXPECT_EQ(Text(help), "recorder 1.2 Type Library");
    ASSERT_EQ(library->GetDocumentation(1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "Recorder");
    EXPECT_EQ(Text(help), "Recorder Class");

    ComPtr<ITypeInfo> creatable;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_Recorder, creatable.Put()), S_OK);
    TYPEATTR *attributes = nullptr;
    ASSERT_EQ(creatable->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_COCLASS);
    EXPECT_EQ(attributes->guid, CLSID_Recorder);
    EXPECT_EQ(attributes->wTypeFlags & TYPEFLAG_FCANCREATE, TYPEFLAG_FCANCREATE);
    EXPECT_EQ(attributes->cImplTypes, 1);
    creatable->ReleaseTypeAttr(attributes);
    HREFTYPE reference = 0;
    // The class reaches its interface in two steps: the position gives a reference handle, and the
    // handle gives the type information. The result is the very same object as info, not a copy.
    ASSERT_EQ(creatable->GetRefTypeOfImplType(0, &reference), S_OK);
    ComPtr<ITypeInfo> offered;
    ASSERT_EQ(creatable->GetRefTypeInfo(reference, offered.Put()), S_OK);
    EXPECT_EQ(offered.Get(), info.Get());
    INT flags = 0;
    EXPECT_EQ(creatable->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    EXPECT_EQ(creatable->GetRefTypeOfImplType(1, &reference), TYPE_E_ELEMENTNOTFOUND);
    ComPtr<IRecorder> made;
    // Goes through the creator function stored in the description, here CreateRecorder.
    ASSERT_EQ(creatable->CreateInstance(nullptr, IID_IRecorder, made.PutVoid()), S_OK);
    EXPECT_EQ(made->Ping(), S_OK);
    // A Recorder carries type information of its own, so it is let go before the library counts
    // are compared below.
    made.Reset();
    // The opposite direction fails: an interface lists no implemented type, and it can't be
    // instantiated because it isn't a class.
    EXPECT_EQ(info->GetRefTypeOfImplType(0, &reference), TYPE_E_ELEMENTNOTFOUND);
    void *object = nullptr;
    EXPECT_EQ(info->CreateInstance(nullptr, IID_IUnknown, &object), TYPE_E_WRONGTYPEKIND);
    ComPtr<ITypeInfo> unknown;
    EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IDispatch, unknown.Put()), TYPE_E_ELEMENTNOTFOUND);

    // Names are found without regard to case and come back as the library spells them.
    OLECHAR member[] = u"sTORE";
    BOOL found = FALSE;
    // The name is corrected in place, so the argument must be a writable array and not a string
    // literal.
    ASSERT_EQ(library->IsName(member, 0, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(member), u"Store");
    ITypeInfo *holders[2] = {};
    MEMBERID ids[2] = {};
    // Goes in as the capacity of both arrays and comes back as the number of matches, here from 2
    // to 1.
    USHORT room = 2;
    OLECHAR type[] = u"recorder";
    ASSERT_EQ(library->FindName(type, 0, holders, ids, &room), S_OK);
    ASSERT_EQ(room, 1);
    EXPECT_EQ(holders[0], creatable.Get());
    // The match is the name of a type and not of a member, hence the nil id.
    EXPECT_EQ(ids[0], MEMBERID_NIL);
    // FindName returned a counted reference in a raw pointer. Without this release the library
    // would stay alive and the last count below would be too high.
    holders[0]->Release();
    OLECHAR stranger[] = u"Stranger";
    ASSERT_EQ(library->IsName(stranger, 0, &found), S_OK);
    EXPECT_FALSE(found);

    // The order matters: these three go first while info stays, so the count still includes the
    // library. Releasing info then drops the last reference and the count returns to its start.
    library.Reset();
    creatable.Reset();
    offered.Reset();
    EXPECT_EQ(LiveTypeLibraries(), before + 1) << "the interface's info still holds it";
    info.Reset();
    EXPECT_EQ(LiveTypeLibraries(), before);
}

TEST(TypeInfo, AnObjectIsDrivenByNameThroughItsTypeInformation) {
    Recorder *recorder = new Recorder;
    UINT count = 0;
    ASSERT_EQ(recorder->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    // The object has a single type information, so index 0 is the only valid one.
    EXPECT_EQ(recorder->GetTypeInfo(1, 0, info.Put()), DISP_E_BADINDEX);
    ASSERT_EQ(recorder->GetTypeInfo(0, 0, info.Put()), S_OK);

    OLECHAR method[] = u"store";
    OLECHAR text[] = u"Text";
    OLECHAR number[] = u"NUMBER";
    // The method's name must come first; parameter names may follow in any order. The ids come
    // back in the order asked: DISPID 2 for the method, then position 1 for text and 0 for number.
    LPOLESTR names[] = {method, text, number};
    MEMBERID ids[3] = {};
    ASSERT_EQ(info->GetIDsOfNames(names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    // The caller's array holds the last argument first; both arrive converted.
    VARIANT args[2] = {Bstr(u"Hall \u00e9"), Bstr(u"21")};
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    // The string "21" sits last in the caller's array, becomes the number 21 and returns doubled
    // as 42. The text arrives in the ANSI code page, where U+00E9 is the single byte E9.
    ASSERT_EQ(info->Invoke(static_cast<IRecorder *>(recorder), ids[0], DISPATCH_METHOD, &params,
                           &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(recorder->lastNumber, 21);
    EXPECT_EQ(recorder->lastText, "Hall \xe9");
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    // The arguments stay the caller's property after the call, so the caller frees their strings.
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    // Without an object to call, the type information refuses before any method can run.
    EXPECT_EQ(info->Invoke(nullptr, ids[0], DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              E_INVALIDARG);

    // The object's own IDispatch goes the same way.
    VARIANT half;
    VariantInit(&half);
    half.vt = VT_R8;
    half.dblVal = 2.5;  // rounds half to even
    VARIANT label = Bstr(u"Yard");
    // The array holds a second copy of label's string pointer. Only label is cleared further down;
    // clearing own[0] as well would free the string twice.
    VARIANT own[2] = {label, half};
    DISPPARAMS ownParams{own, nullptr, 2, 0};
    ASSERT_EQ(
        recorder->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &ownParams, &result, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(recorder->lastNumber, 2);
    EXPECT_EQ(recorder->lastText, "Yard");
    VariantClear(&label);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A caller that doesn't want the result may pass null for it, as for the error outputs.
    ASSERT_EQ(recorder->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              S_OK);
    // The earlier calls all went to Store, so this one is the first to raise the counter.
    EXPECT_EQ(recorder->pings, 1);

    info.Reset();
    recorder->Release();
}

TEST(TypeInfo, AClassWithoutACreatorOfItsOwnIsCreatedThroughCom) {
    LibraryDescription description = RecorderLibrary();
    // With no creator in the description, CreateInstance has to find the class by its CLSID, which
    // the provider registered below answers.
    description.classes[0].create = nullptr;
    ComPtr<ITypeLib> library;
    ASSERT_EQ(CreateTypeLibrary(description, library.Put()), S_OK);
    ComPtr<ITypeInfo> creatable;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_Recorder, creatable.Put()), S_OK);
    CoRegisterBuiltinClassProvider(
        [](REFCLSID clsid, IUnknown *outer, REFIID riid, void **object) -> HRESULT {
            // A provider turns down class ids it doesn't know with this code.
            return clsid == CLSID_Recorder ? CreateRecorder(outer, riid, object)
                                           : CLASS_E_CLASSNOTAVAILABLE;
        });
    // COM is initialised per thread, so a new thread gives a known clean start: S_OK means first
    // initialisation, where a repeat would give S_FALSE. The immediate join keeps the captured
    // reference valid.
    std::thread([&creatable] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ComPtr<IRecorder> made;
        EXPECT_EQ(creatable->CreateInstance(nullptr, IID_IRecorder, made.PutVoid()), S_OK);
        EXPECT_TRUE(made);
        // The object has to go before CoUninitialize ends COM on this thread; left to the end of
        // the scope, its release would come after.
        made.Reset();
        CoUninitialize();
    }).join();
}

// The errors a method table gives, now through the type information.
struct DispatchErrorCase {
    const char *what;
    DISPID member;
    WORD flags;
    std::vector<VARIANT> arguments;  // the caller's order: the last argument first
    bool namedArgument;
    // Dereferenced for each row, so it must not be null; the rows point it at interface id
    // constants.
    const IID *riid;
    HRESULT expected;
    UINT argumentError;  // 99 when none is reported
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description instead of
// its raw bytes.
void PrintTo(const DispatchErrorCase &c, std::ostream *out) {
    *out << c.what;
}

class DispatchErrors : public ::testing::TestWithParam<DispatchErrorCase> {};

TEST_P(DispatchErrors, AreTheMethodTables) {
    // A copy, because the loop below replaces string pointers inside it and the shared row must
    // stay unchanged.
    DispatchErrorCase c = GetParam();
    Recorder *recorder = new Recorder;
    for (VARIANT &argument : c.arguments) {
        if (argument.vt == VT_BSTR) {  // each run owns its strings
            // Copying the row duplicated only the pointer. kText appears in two rows, so clearing
            // it without a fresh allocation would free a string that another row still uses.
            argument.bstrVal = SysAllocString(argument.bstrVal);
        }
    }
    // Names the parameter at position 0, which is number in Store. It is passed only in the row
    // that tests named arguments.
    DISPID named = 0;
    DISPPARAMS params{c.arguments.empty() ? nullptr : c.arguments.data(),
                      c.namedArgument ? &named : nullptr, static_cast<UINT>(c.arguments.size()),
                      c.namedArgument ? 1u : 0u};
    // A value no row could report as an argument index, so finding it unchanged means the call
    // blamed no argument.
    UINT argumentError = 99;
    EXPECT_EQ(
        recorder->Invoke(c.member, *c.riid, 0, c.flags, &params, nullptr, nullptr, &argumentError),
        c.expected)
        << c.what;
    EXPECT_EQ(argumentError, c.argumentError) << c.what;
    // Each error has to be found before the method runs, so neither Ping nor Store may have left a
    // trace.
    EXPECT_EQ(recorder->pings, 0);
    EXPECT_EQ(recorder->lastText, "");
    for (VARIANT &argument : c.arguments) {
        VariantClear(&argument);
    }
    recorder->Release();
}

// Shared by the rows below and never cleared, since the rows hold only its pointer and each test
// run allocates its own copy.
const VARIANT kNumberText = Bstr(u"not a number");
const VARIANT kText = Bstr(u"x");

// The reported argument index counts in the caller's reversed array. With {kText, kNumberText} the
// bad number is entry 1, although it is the first parameter; with {I4(4), I4(3)} the bad text is
// entry 0. The last row shows that a number isn't turned into text, while the string "21" was
// accepted as a number earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchErrors,
    ::testing::Values(
        DispatchErrorCase{
            "unknown member", 7, DISPATCH_METHOD, {}, false, &IID_NULL, DISP_E_MEMBERNOTFOUND, 99},
        DispatchErrorCase{"property put",
                          1,
                          DISPATCH_PROPERTYPUT,
                          {},
                          false,
                          &IID_NULL,
                          DISP_E_MEMBERNOTFOUND,
                          99},
        DispatchErrorCase{"one argument short",
                          2,
                          DISPATCH_METHOD,
                          {I4(1)},
                          false,
                          &IID_NULL,
                          DISP_E_BADPARAMCOUNT,
                          99},
        DispatchErrorCase{"an argument too many",
                          1,
                          DISPATCH_METHOD,
                          {I4(1)},
                          false,
                          &IID_NULL,
                          DISP_E_BADPARAMCOUNT,
                          99},
        DispatchErrorCase{"text for the number",
                          2,
                          DISPATCH_METHOD,
                          {kText, kNumberText},
                          false,
                          &IID_NULL,
                          DISP_E_TYPEMISMATCH,
                          1},
        DispatchErrorCase{"a number for the text",
                          2,
                          DISPATCH_METHOD,
                          {I4(4), I4(3)},
                          false,
                          &IID_NULL,
                          DISP_E_TYPEMISMATCH,
                          0},
        DispatchErrorCase{"named argument",
                          2,
                          DISPATCH_METHOD,
                          {kText, I4(3)},
                          true,
                          &IID_NULL,
                          DISP_E_NONAMEDARGS,
                          99},
        DispatchErrorCase{"interface id",
                          1,
                          DISPATCH_METHOD,
                          {},
                          false,
                          &IID_IUnknown,
                          DISP_E_UNKNOWNINTERFACE,
                          99}),
    [](const ::testing::TestParamInfo<DispatchErrorCase> &row) {
        std::string name = row.param.what;
        for (char &c : name) {
            // Test names may hold only letters, digits and underscores, so "one argument short"
            // becomes "one_argument_short". Two rows must not share a description, since the names
            // have to differ.
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

TEST(TypeInfo, UnknownNamesAreMarkedOneByOne) {
    Recorder *recorder = new Recorder;
    OLECHAR store[] = u"Store";
    OLECHAR bogus[] = u"bogus";
    LPOLESTR unknownParameter[] = {store, bogus};
    DISPID ids[2] = {};
    EXPECT_EQ(recorder->GetIDsOfNames(IID_NULL, unknownParameter, 2, 0, ids), DISP_E_UNKNOWNNAME);
    // One bad name fails the whole call, yet the names that were found still get their ids.
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    LPOLESTR unknownMethod[] = {bogus};
    EXPECT_EQ(recorder->GetIDsOfNames(IID_NULL, unknownMethod, 1, 0, ids), DISP_E_UNKNOWNNAME);
    // The entry held 2 from the call before, so the marker was written by this one.
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // The interface id parameter is reserved and must be IID_NULL; anything else is refused with
    // its own error.
    EXPECT_EQ(recorder->GetIDsOfNames(IID_IDispatch, unknownMethod, 1, 0, ids),
              DISP_E_UNKNOWNINTERFACE);
    recorder->Release();
}

TEST(TypeLibrary, RefusesADescriptionThatDoesNotHoldTogether) {
    using Edit = void (*)(LibraryDescription &);
    // Each edit breaks one rule of an otherwise valid description. For example, giving Store the
    // id 1 collides with Ping, and dropping one of its parameter names leaves one name for two
    // types.
    const std::vector<std::pair<const char *, Edit>> cases = {
        {"a DISPID twice", [](LibraryDescription &d) { d.interfaces[0].methods[1].id = 1; }},
        {"a name twice in another case",
         [](LibraryDescription &d) { d.interfaces[0].methods[1].name = "PING"; }},
        {"names and types of different lengths",
         [](LibraryDescription &d) { d.interfaces[0].methods[1].parameterNames.pop_back(); }},
        {"a class offering a missing interface",
         [](LibraryDescription &d) { d.classes[0].defaultInterface = IID_IDispatch; }},
        {"a nameless method",
         [](LibraryDescription &d) { d.interfaces[0].methods[0].name = nullptr; }},
    };
    for (const auto &[what, edit] : cases) {
        // Built anew for each case, so the edits don't add up.
        LibraryDescription broken = RecorderLibrary();
        edit(broken);
        ComPtr<ITypeLib> library;
        EXPECT_EQ(CreateTypeLibrary(broken, library.Put()), E_INVALIDARG) << what;
        EXPECT_FALSE(library) << what;
        // An object built on it reports no type information instead of a wrong one.
        TypeInfoDispatch dispatch(broken, IID_IRecorder);
        // Starts at 9, so the zero must come from the call. The call itself still succeeds,
        // because having no type information is a valid answer for an IDispatch object.
        UINT count = 9;
        EXPECT_EQ(dispatch.GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 0u) << what;
    }
}

}  // namespace
}  // namespace tovrek::platform
