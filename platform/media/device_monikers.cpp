// The moniker side of devices: the monikers and property bags of the listed devices, the system
// device enumerator, bind contexts and display-name parsing.
#include <algorithm>
#include <cstring>

#include "platform/media/enumerators.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// ---------------------------------------------------------------------------------------------
// Property bag and moniker

// A read-only bag of a device's properties; any thread.
class DevicePropertyBag : public RefCounted, public IPropertyBag {
public:
    explicit DevicePropertyBag(DeviceEntry newEntry) : entry(std::move(newEntry)) {}

    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // The out pointer is cleared before this test, so a caller asking for another interface
        // gets null with E_NOINTERFACE, not whatever the pointer held before.
        if (iid != IID_IUnknown && iid != IID_IPropertyBag) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IPropertyBag *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // Looks the name up among two known properties and hands the text out as a fresh
    // task-allocated copy, so the caller's string does not depend on the bag staying alive.
    HRESULT Read(LPCWSTR name, MediaVariant *value, IErrorLog *) override {
        if (name == nullptr || value == nullptr) {
            return E_POINTER;
        }
        // An empty variant leaves the type open, and kString asks for what is stored. Other types
        // are refused because nothing here converts.
        if (value->vt != MediaVariant::kEmpty && value->vt != MediaVariant::kString) {
            return E_INVALIDARG;  // the bag holds texts only
        }
        const std::u16string key(name);
        const std::u16string *text = nullptr;
        // Names must match exactly, including case. With friendlyNameReadable false, the name
        // drops through and ends in the same E_INVALIDARG as an unknown property, so a caller
        // cannot tell the two apart.
        if (key == u"FriendlyName" && entry.friendlyNameReadable) {
            text = &entry.friendlyName;
        } else if (key == u"DevicePath") {
            text = &entry.devicePath;
        }
        if (text == nullptr) {
            return E_INVALIDARG;
        }
        // The copy is made before the variant is touched, so running out of memory leaves the
        // caller's variant as it was.
        WCHAR *copy = CoTaskStrDup(*text);
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        value->vt = MediaVariant::kString;
        value->bstrVal = copy;
        return S_OK;
    }
    HRESULT Write(LPCWSTR, MediaVariant *) override { return E_ACCESSDENIED; }

private:
    // The bag's own copy, so it stays readable after the moniker that made it is released.
    DeviceEntry entry;
};

// Finds the provider whose prefix starts the display name, or null when none does. Providers() is
// ordered by rank, then registration, and the first match wins, so if one prefix begins another,
// the earlier provider takes the name.
DeviceProvider *ProviderFor(const std::u16string &displayName) {
    for (DeviceProvider *provider : Providers()) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // plain starts-with test.
        if (displayName.rfind(provider->Prefix(), 0) == 0) {
            return provider;
        }
    }
    return nullptr;
}

// Names one device by its display name; the device is looked up again on every bind.
class DeviceMoniker : public RefCounted, public IMoniker {
public:
    explicit DeviceMoniker(DeviceEntry newEntry) : entry(std::move(newEntry)) {}

    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // IMoniker derives from IPersistStream, which derives from IPersist, so one IMoniker
        // pointer serves all four identifiers.
        if (iid != IID_IUnknown && iid != IID_IMoniker && iid != IID_IPersist &&
            iid != IID_IPersistStream) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IMoniker *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetClassID(CLSID *classId) override {
        if (classId == nullptr) {
            return E_POINTER;
        }
        *classId = CLSID_DeviceMoniker;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream *) override { return E_NOTIMPL; }
    HRESULT Save(IStream *, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULONGLONG *) override { return E_NOTIMPL; }

    // Goes from display name to provider to shared device state, and wraps that state in a capture
    // filter. Just the name is used, so what the rest of the entry says about the device plays no
    // part in whether the bind works.
    HRESULT BindToObject(IBindCtx *, IMoniker *, REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        DeviceProvider *provider = ProviderFor(entry.displayName);
        if (provider == nullptr) {
            return VFW_E_NOT_FOUND;
        }
        // Preset, so that a provider returning no device without touching hr still yields a proper
        // error.
        HRESULT hr = VFW_E_NOT_FOUND;
        std::shared_ptr<DeviceState> device = provider->Open(entry.displayName, &hr);
        if (!device) {
            // A null device with a success code in hr must not reach the caller as success with a
            // null object, so it becomes VFW_E_NOT_FOUND.
            return FAILED(hr) ? hr : VFW_E_NOT_FOUND;
        }
        return CreateCaptureFilter(std::move(device), iid, object);
    }

    // Answers from the entry stored in the moniker without asking the provider. The properties can
    // therefore still be read after the device has gone, when BindToObject already fails.
    HRESULT BindToStorage(IBindCtx *, IMoniker *, REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IPropertyBag) {
            return E_NOINTERFACE;
        }
        // This is also the answer for a moniker that MkParseDisplayName made for an unlisted
        // device, since its placeholder entry has the flag off.
        if (!entry.hasPropertyBag) {
            return E_FAIL;
        }
        auto *bag = new DevicePropertyBag(entry);
        // This reference is the one handed to the caller, who releases it.
        bag->AddRef();
        *object = static_cast<IPropertyBag *>(bag);
        return S_OK;
    }

    // The moniker is already in its simplest form, so it returns itself with an added reference
    // and reports nothing to its left.
    HRESULT Reduce(IBindCtx *, DWORD, IMoniker **toLeft, IMoniker **reduced) override {
        if (reduced == nullptr) {
            return E_POINTER;
        }
        if (toLeft != nullptr) {
            *toLeft = nullptr;
        }
        AddRef();
        *reduced = this;
        return S_OK;
    }
    HRESULT ComposeWith(IMoniker *, BOOL, IMoniker **composite) override {
        if (composite != nullptr) {
            *composite = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT Enum(BOOL, IEnumMoniker **enumerator) override {
        if (enumerator == nullptr) {
            return E_POINTER;
        }
        *enumerator = nullptr;  // not a composite: nothing to enumerate
        return S_OK;
    }
    // Compares display names, not object addresses, so monikers for one device taken from two
    // separate enumerations count as equal.
    HRESULT IsEqual(IMoniker *other) override {
        if (other == nullptr) {
            return E_INVALIDARG;
        }
        LPWSTR name = nullptr;
        // A moniker that cannot give its name is treated as different, not as an error.
        if (FAILED(other->GetDisplayName(nullptr, nullptr, &name)) || name == nullptr) {
            return S_FALSE;
        }
        bool same = entry.displayName == name;
        // GetDisplayName passed ownership of the string to this method, so it is freed here, after
        // the comparison has used it.
        CoTaskMemFree(name);
        return same ? S_OK : S_FALSE;
    }
    // Mixes each 16-bit unit of the display name in turn, with DWORD arithmetic wrapping on
    // overflow. It depends on the name alone, as IsEqual does, so equal device monikers share a
    // hash; keep the two in step.
    HRESULT Hash(DWORD *hash) override {
        if (hash == nullptr) {
            return E_POINTER;
        }
        DWORD value = 2166136261u;
        for (char16_t unit : entry.displayName) {
            value = (value ^ unit) * 16777619u;
        }
        *hash = value;
        return S_OK;
    }
    HRESULT IsRunning(IBindCtx *, IMoniker *, IMoniker *) override { return S_FALSE; }
    HRESULT GetTimeOfLastChange(IBindCtx *, IMoniker *, FILETIME *) override { return E_NOTIMPL; }
    HRESULT Inverse(IMoniker **inverse) override {
        if (inverse != nullptr) {
            *inverse = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT CommonPrefixWith(IMoniker *, IMoniker **prefix) override {
        if (prefix != nullptr) {
            *prefix = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT RelativePathTo(IMoniker *, IMoniker **relative) override {
        if (relative != nullptr) {
            *relative = nullptr;
        }
        return E_NOTIMPL;
    }
    // The caller frees the string with CoTaskMemFree. Passing it to MkParseDisplayName leads back
    // to a moniker of the same name.
    HRESULT GetDisplayName(IBindCtx *, IMoniker *, LPWSTR *displayName) override {
        if (displayName == nullptr) {
            return E_POINTER;
        }
        *displayName = CoTaskStrDup(entry.displayName);
        return *displayName == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // The text is parsed as a complete display name of its own; this moniker's name adds nothing
    // to it.
    HRESULT ParseDisplayName(IBindCtx *context, IMoniker *, LPWSTR displayName, ULONG *eaten,
                             IMoniker **result) override {
        return MkParseDisplayName(context, displayName, eaten, result);
    }
    HRESULT IsSystemMoniker(DWORD *kind) override {
        if (kind == nullptr) {
            return E_POINTER;
        }
        *kind = 0;
        return S_FALSE;
    }

private:
    // A copy from when the moniker was made. BindToObject uses its display name to look the device
    // up again, while BindToStorage hands out the stored properties.
    DeviceEntry entry;
};

// Holds no options or registered objects: the moniker methods here take a bind context without
// reading anything from it.
class BindContext : public RefCounted, public IBindCtx {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IBindCtx) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IBindCtx *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
};

// Keeps no device list of its own; each CreateClassEnumerator call asks the providers afresh.
class SystemDeviceEnum : public RefCounted, public ICreateDevEnum {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_ICreateDevEnum) {
            return E_NOINTERFACE;
        }
        *object = static_cast<ICreateDevEnum *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // Both an unsupported category and an empty device list give S_FALSE with a null result.
    // S_FALSE passes SUCCEEDED, so callers must compare with S_OK or check the pointer before
    // using it.
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker **result, DWORD) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        *result = nullptr;
        if (category != CLSID_VideoInputDeviceCategory) {
            return S_FALSE;
        }
        std::vector<ComPtr<IMoniker>> monikers;
        // Devices come out in provider order, so those of an earlier rank are listed first.
        for (DeviceProvider *provider : Providers()) {
            for (const DeviceEntry &entry : provider->List()) {
                ComPtr<IMoniker> moniker;
                // An entry whose moniker cannot be made is left out, and the remaining devices are
                // still listed.
                if (SUCCEEDED(CreateDeviceMoniker(entry, IID_IMoniker, moniker.PutVoid()))) {
                    monikers.push_back(std::move(moniker));
                }
            }
        }
        if (monikers.empty()) {
            return S_FALSE;
        }
        // The enumerator takes over the vector, so devices that come or go later do not alter a
        // walk already begun.
        return CreateEnumerator<IEnumMoniker, IMoniker>(IID_IEnumMoniker, std::move(monikers),
                                                        result);
    }
};

}  // namespace

// Creates a moniker with its own copy of the entry and returns it through the interface asked for.
HRESULT CreateDeviceMoniker(const DeviceEntry &entry, REFIID iid, void **object) {
    auto *moniker = new DeviceMoniker(entry);
    // This temporary reference keeps the object alive across QueryInterface. On success the
    // caller's reference remains after the Release below; on failure that Release drops the last
    // one and the moniker goes away.
    moniker->AddRef();
    HRESULT hr = moniker->QueryInterface(iid, object);
    moniker->Release();
    return hr;
}

// Uses the same temporary reference as CreateDeviceMoniker, so a refused interface leaves no
// object behind.
HRESULT CreateSystemDeviceEnum(REFIID iid, void **object) {
    auto *enumerator = new SystemDeviceEnum();
    enumerator->AddRef();
    HRESULT hr = enumerator->QueryInterface(iid, object);
    enumerator->Release();
    return hr;
}

}  // namespace tovrek::media

namespace tovrek::platform::win32 {

using media::BindContext;

HRESULT CreateBindCtx(DWORD, IBindCtx **context) {
    if (context == nullptr) {
        return E_POINTER;
    }
    auto *bindContext = new BindContext();
    bindContext->AddRef();
    *context = bindContext;
    return S_OK;
}

// Turns a display name into a moniker. Once the pointer checks pass, any failure leaves a null
// moniker and an eaten count of 0.
HRESULT MkParseDisplayName(IBindCtx *, LPCWSTR displayName, ULONG *eaten, IMoniker **moniker) {
    if (displayName == nullptr || moniker == nullptr) {
        return E_POINTER;
    }
    *moniker = nullptr;
    if (eaten != nullptr) {
        *eaten = 0;
    }
    const std::u16string name(displayName);
    media::DeviceProvider *provider = media::ProviderFor(name);
    // A prefix alone names no device. With a prefix of 6 units, a name of 6 units is refused and
    // one of 7 goes on.
    if (provider == nullptr || name.size() == provider->Prefix().size()) {
        return E_INVALIDARG;
    }
    // A device that is not there now still gets its moniker; binding it fails.
    media::DeviceEntry entry{name, u"", u"", false, false};
    // A listed device replaces the placeholder entry, which brings in its friendly name, path and
    // property bag. Without a match the moniker carries just the name.
    for (const media::DeviceEntry &listed : provider->List()) {
        if (listed.displayName == name) {
            entry = listed;
        }
    }
    HRESULT hr =
        media::CreateDeviceMoniker(entry, IID_IMoniker, reinterpret_cast<void **>(moniker));
    // The whole name is consumed or none of it: a name of 7 units reports 7.
    if (SUCCEEDED(hr) && eaten != nullptr) {
        *eaten = static_cast<ULONG>(name.size());
    }
    return hr;
}

}  // namespace tovrek::platform::win32
