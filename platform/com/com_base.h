// The COM core every component shares: GUIDs, HRESULTs, IUnknown and a counted-reference owner,
// class factories, apartments, object creation, task memory, and the automation types (BSTR,
// VARIANT, DISPPARAMS, IDispatch) that dual interfaces and property bags need.
// Interfaces are abstract classes with only pure virtual methods in slot order and no virtual
// destructor, so their vtables have exactly the slots the system expects.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "platform/base/win_types.h"

namespace tovrek::platform::win32 {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID &;
using REFIID = const IID &;
using REFCLSID = const CLSID &;

inline bool operator==(const GUID &a, const GUID &b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID &a, const GUID &b) {
    return !(a == b);
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return a == b;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
std::string GuidToString(REFGUID guid);
// Accepts the braced form in either letter case; false on anything else.
bool GuidFromString(const std::string &text, GUID *guid);

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0x0000FFFF) | 0x80070000);
}

#define STDMETHODCALLTYPE

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

// Owns one counted reference; releases it exactly once.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over a reference the caller already holds.
    static ComPtr Attach(T *raw) {
        ComPtr p;
        p.ptr = raw;
        return p;
    }
    // Adds a reference of its own.
    explicit ComPtr(T *raw) : ptr(raw) {
        if (ptr != nullptr) {
            ptr->AddRef();
        }
    }
    ComPtr(const ComPtr &other) : ComPtr(other.ptr) {}
    ComPtr(ComPtr &&other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    ComPtr &operator=(const ComPtr &other) {
        ComPtr copy(other);
        Swap(copy);
        return *this;
    }
    ComPtr &operator=(ComPtr &&other) noexcept {
        ComPtr moved(std::move(other));
        Swap(moved);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (ptr != nullptr) {
            std::exchange(ptr, nullptr)->Release();
        }
    }
    [[nodiscard]] T *Detach() { return std::exchange(ptr, nullptr); }
    T *Get() const { return ptr; }
    T *operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    // For out parameters: releases what is held and hands out the slot.
    T **Put() {
        Reset();
        return &ptr;
    }
    void **PutVoid() { return reinterpret_cast<void **>(Put()); }
    void Swap(ComPtr &other) noexcept { std::swap(ptr, other.ptr); }

    template <typename U>
    HRESULT As(REFIID iid, ComPtr<U> *out) const {
        if (ptr == nullptr) {
            return E_POINTER;
        }
        return ptr->QueryInterface(iid, out->PutVoid());
    }

private:
    T *ptr = nullptr;
};

// ---- More result codes.
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FC);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);
constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801C);
constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);

// ---- Class factories.
// {00000001-0000-0000-C000-000000000046}
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// All zero: the "no interface" identifier IDispatch::Invoke and GetIDsOfNames expect.
constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// ---- Apartments. Each thread initialises COM with one model; further calls with the same model
// are counted (S_FALSE) and each success is undone by one CoUninitialize. A call with the other
// model answers RPC_E_CHANGED_MODE and is not counted.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);  // the single-threaded apartment
void CoUninitialize();

// ---- Object creation. A thread must have initialised COM, or some thread of the process must
// be in the multithreaded apartment (which then serves uninitialised threads); otherwise the
// calls answer CO_E_NOTINITIALIZED.
// Classes come from two places: classes built into the process (registered by their layer
// through CoRegisterBuiltinClassProvider) and in-process servers registered under
// HKEY_CLASSES_ROOT "CLSID\\{...}\\InprocServer32", whose default value is the full path of a
// shared library exporting DllGetClassObject (and DllCanUnloadNow). Local servers of other
// processes are not reached through this layer.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD clsContext, REFIID riid,
                         void **object);
// The class factory (or another interface of the class object) of a class.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID reserved, REFIID riid,
                         void **object);
// Class objects a local server program offers to other processes. A registered class object is
// also what CLSCTX_LOCAL_SERVER creation finds first within the registering process itself.
// The cookie identifies the registration for CoRevokeClassObject.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *classObject, DWORD clsContext, DWORD flags,
                              LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// Asks every in-process server this process loaded whether it can be unloaded
// (DllCanUnloadNow answers S_OK) and unloads those that can.
void CoFreeUnusedLibraries();

// A creator of built-in classes: creates an object of clsid and queries riid, or answers
// CLASS_E_CLASSNOTAVAILABLE for a class it does not know. Providers are asked in the order of
// registration, before the registry; registering the same provider twice has no effect.
using BuiltinClassProvider = HRESULT (*)(REFCLSID clsid, IUnknown *outer, REFIID riid,
                                         void **object);
void CoRegisterBuiltinClassProvider(BuiltinClassProvider provider);

// Entry points an in-process server library exports (extern "C").
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void **object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

// ---- Task memory: blocks handed across interfaces and freed by the receiver.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

// ---- Automation types.
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR *;
using LPCOLESTR = const OLECHAR *;
// A length-prefixed UTF-16 string: the 32-bit byte length sits just before the first unit, and
// the text is followed by a NUL unit. Null is the empty string.
using BSTR = OLECHAR *;
using LCID = DWORD;
using DISPID = LONG;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using SCODE = LONG;
using DATE = double;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);  // text may be null: length NUL units
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);      // in UTF-16 units
UINT SysStringByteLen(BSTR text);  // in bytes

// 8-bit text (one byte per character) widened unit by unit, and UTF-16 narrowed to the low byte
// of each unit: the rule the system applies to device names.
BSTR SysAllocStringFromAnsi(const char *text);
std::string AnsiFromOleString(LPCOLESTR text, size_t length);
std::string AnsiFromBstr(BSTR text);

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        CHAR cVal;
        INT intVal;
        UINT uintVal;
        float fltVal;
        double dblVal;
        DATE date;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        LPSTR pszVal;  // VT_LPSTR: borrowed 8-bit text, never freed by VariantClear
        IUnknown *punkVal;
        IDispatch *pdispVal;
        LONG *plVal;
        BSTR *pbstrVal;
        VARIANT *pvarVal;
        void *byref;
    };
};
static_assert(sizeof(VARIANT) == 16);
using VARIANTARG = VARIANT;

void VariantInit(VARIANT *value);
// Frees what the variant owns (BSTR, interface reference) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT *value);
HRESULT VariantCopy(VARIANT *destination, const VARIANT *source);
// Converts between the integer types, VT_BOOL, VT_R4/VT_R8, VT_BSTR (decimal text) and VT_LPSTR
// (read only). A by-reference source is read through. Out of range: DISP_E_OVERFLOW; text that
// is not a number: DISP_E_TYPEMISMATCH; other types: DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANT *destination, const VARIANT *source, USHORT flags, VARTYPE type);

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of IDispatch::Invoke, the last argument first.
struct DISPPARAMS {
    VARIANTARG *rgvarg;
    DISPID *rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void *pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO *);
    SCODE scode;
};

struct ITypeInfo;  // declared below, with the type library

// {00020400-0000-0000-C000-000000000046}
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IDispatch : public IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT *count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo **info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT nameCount, LCID locale,
                                  DISPID *ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS *params,
                           VARIANT *result, EXCEPINFO *exception, UINT *argumentError) = 0;
};

// ---- Type information: what a client of a dual interface reads about it (its methods, their
// parameters and help strings, the class that implements it, the library holding both). The
// descriptions are built by platform/com/typeinfo.h; a library is never read from a file.
using MEMBERID = DISPID;
using HREFTYPE = DWORD;
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

enum TYPEKIND {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
};
enum FUNCKIND {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL = 1,
    FUNC_NONVIRTUAL = 2,
    FUNC_STATIC = 3,
    FUNC_DISPATCH = 4,
};
enum INVOKEKIND {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};
enum CALLCONV {
    CC_CDECL = 1,
    CC_STDCALL = 4,
};
enum SYSKIND {
    SYS_WIN16 = 0,
    SYS_WIN32 = 1,
    SYS_MAC = 2,
    SYS_WIN64 = 3,
};

constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;
constexpr USHORT PARAMFLAG_NONE = 0x0;
constexpr USHORT PARAMFLAG_FIN = 0x1;
constexpr USHORT PARAMFLAG_FOUT = 0x2;
constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;

struct TYPEDESC {
    union {
        TYPEDESC *lptdesc;
        void *lpadesc;
        HREFTYPE hreftype;
    };
    VARTYPE vt;
};
struct IDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
};
struct PARAMDESC {
    void *pparamdescex;
    USHORT wParamFlags;
};
struct ELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
};
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
};
struct FUNCDESC {
    MEMBERID memid;
    SCODE *lprgscode;
    ELEMDESC *lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};
struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};
struct VARDESC;    // libraries of this layer describe no variables
struct ITypeComp;  // not provided: binding goes through GetIDsOfNames
struct ITypeLib;

constexpr HRESULT TYPE_E_WRONGTYPEKIND = static_cast<HRESULT>(0x8002802A);
constexpr HRESULT TYPE_E_BADMODULEKIND = static_cast<HRESULT>(0x800288BD);

// {00020401-0000-0000-C000-000000000046}
constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00020402-0000-0000-C000-000000000046}
constexpr IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Blocks handed out by GetTypeAttr and GetFuncDesc belong to the caller until it gives them back
// to the same type info's ReleaseTypeAttr and ReleaseFuncDesc.
struct ITypeInfo : public IUnknown {
    virtual HRESULT GetTypeAttr(TYPEATTR **attributes) = 0;
    virtual HRESULT GetTypeComp(ITypeComp **binder) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC **description) = 0;
    virtual HRESULT GetVarDesc(UINT index, VARDESC **description) = 0;
    virtual HRESULT GetNames(MEMBERID member, BSTR *names, UINT maxNames, UINT *nameCount) = 0;
    virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE *reference) = 0;
    virtual HRESULT GetImplTypeFlags(UINT index, INT *flags) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR *names, UINT nameCount, MEMBERID *ids) = 0;
    virtual HRESULT Invoke(void *instance, MEMBERID member, WORD flags, DISPPARAMS *params,
                           VARIANT *result, EXCEPINFO *exception, UINT *argumentError) = 0;
    virtual HRESULT GetDocumentation(MEMBERID member, BSTR *name, BSTR *docString,
                                     DWORD *helpContext, BSTR *helpFile) = 0;
    virtual HRESULT GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR *dllName, BSTR *name,
                                WORD *ordinal) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo **info) = 0;
    virtual HRESULT AddressOfMember(MEMBERID member, INVOKEKIND kind, void **address) = 0;
    virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) = 0;
    virtual HRESULT GetMops(MEMBERID member, BSTR *mops) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib **library, UINT *index) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR *attributes) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC *description) = 0;
    virtual void ReleaseVarDesc(VARDESC *description) = 0;
};

struct ITypeLib : public IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo **info) = 0;
    virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND *kind) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo **info) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR **attributes) = 0;
    virtual HRESULT GetTypeComp(ITypeComp **binder) = 0;
    virtual HRESULT GetDocumentation(INT index, BSTR *name, BSTR *docString, DWORD *helpContext,
                                     BSTR *helpFile) = 0;
    virtual HRESULT IsName(LPOLESTR name, ULONG hash, BOOL *found) = 0;
    virtual HRESULT FindName(LPOLESTR name, ULONG hash, ITypeInfo **infos, MEMBERID *ids,
                             USHORT *found) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR *attributes) = 0;
};

// "{...}" in UTF-16 (39 units with the NUL); returns the units written, 0 when size is short.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
// The braced UTF-16 form of a GUID; CO_E_CLASSSTRING when it is not one.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid);

}  // namespace tovrek::platform::win32
