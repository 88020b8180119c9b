// The COM core every component shares: GUIDs, HRESULTs, IUnknown and a counted-reference owner.
// Interfaces are abstract classes with only pure virtual methods in slot order and no virtual
// destructor, so their vtables have exactly the slots the system expects.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "platform/base/win_types.h"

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

inline bool operator==(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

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

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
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
