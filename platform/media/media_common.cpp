// Layer-wide pieces of the media layer: object counting, task memory, media types, text, the
// dialog presenter, the stream-end hook, the fault points and MediaCreateInstance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/base/mutex.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// Raised and lowered by LiveObjectAdded and LiveObjectRemoved and read by MediaLiveObjectCount. It
// is atomic, so objects can come and go on different threads without taking hooksLock.
std::atomic<LONG> liveObjects{0};

// The settings shared by the whole layer. Setters change a field under hooksLock; the functions
// that call a hook copy it under the lock and call the copy after letting go, so a hook can call a
// setter without its own thread already holding the lock.
struct HookState {
    platform::Mutex hooksLock;
    DialogPresenter *presenter GUARDED_BY(hooksLock) = nullptr;
    MediaStreamEndHook streamEndHook GUARDED_BY(hooksLock);
    MediaDeviceErrorHook deviceErrorHook GUARDED_BY(hooksLock);
    MediaSourceProblemHook sourceProblemHook GUARDED_BY(hooksLock);
    // Five seconds applies until MediaSetStreamStopLimit stores another value.
    std::chrono::milliseconds streamStopLimit GUARDED_BY(hooksLock){5000};
    GraphFaultSource faultSource GUARDED_BY(hooksLock) = nullptr;
    PropertyFrameObserver propertyFrameObserver GUARDED_BY(hooksLock) = nullptr;
};

// The state is built on the first call, and C++ makes that construction thread-safe. Code that
// runs during static initialization can therefore use it whatever the order of files.
HookState &Hooks() {
    static HookState state;
    return state;
}

}  // namespace

void LiveObjectAdded() {
    ++liveObjects;
}
void LiveObjectRemoved() {
    --liveObjects;
}

// Without a source installed the answer is S_OK, so a caller carries on as normal. The source runs
// after the inner block has released the lock.
HRESULT FaultResult(GraphFault fault, REFCLSID classId) {
    GraphFaultSource source;
    {
        HookState &hooks = Hooks();
        platform::MutexLocker guard(hooks.hooksLock);
        source = hooks.faultSource;
    }
    return source == nullptr ? S_OK : source(fault, classId);
}

void SetGraphFaultSource(GraphFaultSource source) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    hooks.faultSource = source;
}

void SetPropertyFrameObserver(PropertyFrameObserver observer) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    hooks.propertyFrameObserver = observer;
}

// The lock covers reading the pointer, not the use of the presenter afterwards. Whoever replaces a
// presenter must keep the old one alive until calls already under way have returned.
DialogPresenter *CurrentPresenter() {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    return hooks.presenter;
}

// With no hook set the event is dropped silently, unlike the two reports below, which fall back to
// stderr. The name pointer belongs to the caller's string, so a hook that keeps the name must copy
// it.
void ReportStreamEnd(IFilterGraph *graph, HRESULT reason, const std::u16string &deviceName) {
    MediaStreamEndHook hook;
    {
        HookState &hooks = Hooks();
        platform::MutexLocker guard(hooks.hooksLock);
        hook = hooks.streamEndHook;
    }
    if (hook) {
        hook(graph, reason, deviceName.c_str());
    }
}

void ReportDeviceError(const std::u16string &deviceName, const std::string &text) {
    MediaDeviceErrorHook hook;
    {
        HookState &hooks = Hooks();
        platform::MutexLocker guard(hooks.hooksLock);
        hook = hooks.deviceErrorHook;
    }
    if (hook) {
        hook(deviceName.c_str(), text.c_str());
    } else {
        // ToNarrow gives UTF-8, which a %s conversion can print; the UTF-16 name could not be
        // passed directly.
        std::fprintf(stderr, "Video capture device %s: %s\n", ToNarrow(deviceName).c_str(),
                     text.c_str());
    }
}

void ReportSourceProblem(IFilterGraph *graph, const std::u16string &deviceName, bool failing,
                         const std::string &text) {
    MediaSourceProblemHook hook;
    {
        HookState &hooks = Hooks();
        platform::MutexLocker guard(hooks.hooksLock);
        hook = hooks.sourceProblemHook;
    }
    if (hook) {
        hook(graph, deviceName.c_str(), failing, text.c_str());
    } else {
        // The fallback line carries only the name and the text; the graph and the failing flag
        // reach nobody but a hook.
        std::fprintf(stderr, "Video capture device %s: %s\n", ToNarrow(deviceName).c_str(),
                     text.c_str());
    }
}

std::chrono::milliseconds StreamStopLimit() {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    return hooks.streamStopLimit;
}

// The page array is passed on without a copy, so an observer that wants it later must copy
// pageCount entries during the call.
void RecordPropertyFrame(ULONG objectCount, const CLSID *pages, ULONG pageCount) {
    PropertyFrameObserver observer;
    {
        HookState &hooks = Hooks();
        platform::MutexLocker guard(hooks.hooksLock);
        observer = hooks.propertyFrameObserver;
    }
    if (observer != nullptr) {
        observer(objectCount, pages, pageCount);
    }
}

// --- text

std::u16string ToU16(const char *text) {
    std::u16string result;
    if (text == nullptr) {
        return result;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    while (*bytes != 0) {
        uint32_t code = *bytes++;
        int extra = 0;
        if (code >= 0xF0) {
            code &= 0x07;
            extra = 3;
        } else if (code >= 0xE0) {
            code &= 0x0F;
            extra = 2;
        } else if (code >= 0xC0) {
            code &= 0x1F;
            extra = 1;
        }
        // Stops at the first byte that is not a continuation byte. The terminating zero is one of
        // those, so a sequence cut short at the end of the text never reads past it.
        for (; extra > 0 && (*bytes & 0xC0) == 0x80; --extra) {
            code = (code << 6) | (*bytes++ & 0x3F);
        }
        // Code points above 0xFFFF need a surrogate pair. U+1F600 becomes 0xF600 after the
        // subtraction; its top bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

// The reverse of ToU16: joins surrogate pairs and writes each code point as one to four UTF-8
// bytes.
std::string ToNarrow(const std::u16string &text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        // The length test keeps a high surrogate at the very end from reading beyond the text; it
        // then goes out alone as three bytes.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
            // Advancing i here consumes the second half, so the loop does not write it again.
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (code < 0x80) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code >> 6)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            result.push_back(static_cast<char>(0xE0 | (code >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return result;
}

// The copy comes from the task allocator, so the receiver frees it with CoTaskMemFree; null means
// the allocation failed. Copying size + 1 units brings the terminator along and relies on WCHAR
// being as wide as char16_t.
WCHAR *CoTaskStrDup(const std::u16string &text) {
    auto *copy = static_cast<WCHAR *>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    }
    return copy;
}

// --- media types

WORD BitCountOf(const GUID &subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) {
        return 24;
    }
    if (subtype == MEDIASUBTYPE_RGB32) {
        return 32;
    }
    if (subtype == MEDIASUBTYPE_YUY2) {
        return 16;
    }
    if (subtype == MEDIASUBTYPE_I420) {
        // An average per pixel: I420 stores one brightness byte for each pixel and two colour
        // bytes for each 2x2 block, so 6 bytes per 4 pixels.
        return 12;
    }
    // Every other subtype, MJPG included, is described as 24 bits.
    return 24;
}

// Packs the first character into the lowest byte, so YUY2 becomes 0x32595559. The RGB subtypes and
// unknown ones fall through to BI_RGB.
DWORD FourCcOf(const GUID &subtype) {
    auto code = [](char a, char b, char c, char d) {
        return static_cast<DWORD>(a) | (static_cast<DWORD>(b) << 8) |
               (static_cast<DWORD>(c) << 16) | (static_cast<DWORD>(d) << 24);
    };
    if (subtype == MEDIASUBTYPE_YUY2) {
        return code('Y', 'U', 'Y', '2');
    }
    if (subtype == MEDIASUBTYPE_I420) {
        return code('I', '4', '2', '0');
    }
    if (subtype == MEDIASUBTYPE_MJPG) {
        return code('M', 'J', 'P', 'G');
    }
    return BI_RGB;
}

// Zero means that no frame size can be given: bad dimensions, or a subtype without a fixed size
// such as MJPG. Callers must not take it for a valid empty frame.
size_t FrameBytesOf(const GUID &subtype, LONG width, LONG height) {
    // Height may be negative, which in a bitmap header marks a top-down picture. The limits keep
    // the largest result at 16384 * 16384 * 4 = 1073741824 bytes, which still fits the DWORD that
    // MakeVideoInfo stores.
    if (width <= 0 || height == 0 || width > 16384 || height > 16384 || height < -16384) {
        return 0;
    }
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height < 0 ? -height : height);
    if (subtype == MEDIASUBTYPE_RGB24) {
        return pixels * 3;
    }
    if (subtype == MEDIASUBTYPE_RGB32) {
        return pixels * 4;
    }
    if (subtype == MEDIASUBTYPE_YUY2) {
        // Two neighbouring pixels share their colour values in YUY2, so an odd width has no whole
        // number of pairs.
        return (width % 2 == 0) ? pixels * 2 : 0;
    }
    if (subtype == MEDIASUBTYPE_I420) {
        // Colour is shared by 2x2 blocks, so both sides must be even. 640x480 gives 307200 * 3 / 2
        // = 460800 bytes.
        return (width % 2 == 0 && height % 2 == 0) ? pixels * 3 / 2 : 0;
    }
    return 0;
}

size_t FrameBytes(const VideoFormat &format) {
    return FrameBytesOf(format.subtype, format.width, format.height);
}

// These are the same four subtypes that FrameBytesOf can size; keep the two in step when adding
// one.
bool IsConvertibleSubtype(const GUID &subtype) {
    return subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32 ||
           subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_I420;
}

// The header keeps the sign of the height, while biSizeImage is worked out from its absolute value
// and is 0 where FrameBytesOf gives no size.
VIDEOINFOHEADER MakeVideoInfo(const GUID &subtype, LONG width, LONG height,
                              REFERENCE_TIME frameInterval) {
    VIDEOINFOHEADER info{};
    info.AvgTimePerFrame = frameInterval;
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = BitCountOf(subtype);
    info.bmiHeader.biCompression = FourCcOf(subtype);
    info.bmiHeader.biSizeImage = static_cast<DWORD>(FrameBytesOf(subtype, width, height));
    // The interval counts 100 ns units, so 10000000 of them make a second. 640x480 YUY2 at 333333
    // gives 614400 * 8 * 10000000 / 333333, about 147456147 bits per second. The test avoids
    // dividing by zero and leaves the rate at 0 for an unknown interval.
    if (frameInterval > 0) {
        info.dwBitRate = static_cast<DWORD>(static_cast<double>(info.bmiHeader.biSizeImage) * 8.0 *
                                            10000000.0 / static_cast<double>(frameInterval));
    }
    return info;
}

VideoType VideoType::FromFormat(const VideoFormat &format, const GUID &major) {
    VideoType type;
    type.major = major;
    type.subtype = format.subtype;
    type.formatType = format.formatType;
    type.hasHeader = true;
    type.header = MakeVideoInfo(format.subtype, format.width, format.height, format.frameInterval);
    return type;
}

// Works on a local value and assigns it at the end, so *result is untouched when the answer is
// false. A type without a format block is accepted, just without a header read from it.
bool VideoType::FromMediaType(const AM_MEDIA_TYPE &source, VideoType *result) {
    VideoType type;
    type.major = source.majortype;
    type.subtype = source.subtype;
    type.formatType = source.formattype;
    // A longer block is accepted too, but only its leading VIDEOINFOHEADER is kept.
    if (source.pbFormat != nullptr && source.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        std::memcpy(&type.header, source.pbFormat, sizeof(VIDEOINFOHEADER));
        type.hasHeader = true;
    } else if (source.pbFormat != nullptr && source.cbFormat != 0) {
        return false;  // a format block too short to be one of ours: never read past it
    }
    *result = type;
    return true;
}

// Overwrites *type without freeing what it held, so pass a fresh or already freed one. On success
// the caller owns the format block and releases it with FreeMediaType.
HRESULT VideoType::ToMediaType(AM_MEDIA_TYPE *type) const {
    std::memset(type, 0, sizeof(*type));
    type->majortype = major;
    type->subtype = subtype;
    type->formattype = formatType;
    type->bFixedSizeSamples = TRUE;
    type->lSampleSize = hasHeader ? header.bmiHeader.biSizeImage : 0;
    if (hasHeader) {
        type->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (type->pbFormat == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(type->pbFormat, &header, sizeof(VIDEOINFOHEADER));
        // The size is set only once the block exists, so a failed allocation leaves a null pointer
        // with size 0 and nothing to free.
        type->cbFormat = sizeof(VIDEOINFOHEADER);
    }
    return S_OK;
}

// Both the structure and its format block come from the task allocator, so the result goes back
// through DeleteMediaType.
AM_MEDIA_TYPE *VideoType::NewMediaType() const {
    auto *type = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) {
        return nullptr;
    }
    if (FAILED(ToMediaType(type))) {
        // Freeing the structure alone is enough, because ToMediaType leaves no format block behind
        // when it fails.
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

}  // namespace tovrek::media

namespace tovrek::platform::win32 {

using media::GraphFault;
using media::Hooks;
using media::HookState;

namespace {

// The class is checked before aggregation, so a request for a foreign class gets
// CLASS_E_CLASSNOTAVAILABLE even with an outer object. A null object pointer is let through here
// and answered with E_POINTER by MediaCreateInstance.
HRESULT ProvideBuiltInClass(REFCLSID classId, IUnknown *outer, REFIID iid, void **object) {
    if (object != nullptr) {
        *object = nullptr;
    }
    if (!MediaIsBuiltInClass(classId)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    return MediaCreateInstance(classId, iid, object);
}

// Whoever links the layer gets its classes through CoCreateInstance.
[[maybe_unused]] const bool builtInClassesRegistered = [] {
    // Runs during static initialization, so registration must not depend on objects in other files
    // that are built in the same phase.
    MediaRegisterBuiltInClasses();
    return true;
}();

}  // namespace

void MediaRegisterBuiltInClasses() {
    CoRegisterBuiltinClassProvider(&ProvideBuiltInClass);
}

// Frees what the structure points to, not the structure itself, so it also suits one on the stack.
// Clearing the fields makes a second call harmless.
void FreeMediaType(AM_MEDIA_TYPE &type) {
    if (type.pbFormat != nullptr) {
        CoTaskMemFree(type.pbFormat);
        type.pbFormat = nullptr;
    }
    type.cbFormat = 0;
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

// Only for structures that were themselves allocated with CoTaskMemAlloc, as NewMediaType does.
void DeleteMediaType(AM_MEDIA_TYPE *type) {
    if (type != nullptr) {
        FreeMediaType(*type);
        CoTaskMemFree(type);
    }
}

// Makes a deep copy of the format block and takes a separate reference on pUnk. What the target
// held before is overwritten, not released, so free it first.
HRESULT CopyMediaType(AM_MEDIA_TYPE *target, const AM_MEDIA_TYPE *source) {
    if (target == nullptr || source == nullptr) {
        return E_POINTER;
    }
    *target = *source;
    // After the plain assignment the target still points at the source's block; both branches
    // replace that pointer, otherwise the two would free the same memory.
    if (source->cbFormat != 0 && source->pbFormat != nullptr) {
        target->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(source->cbFormat));
        if (target->pbFormat == nullptr) {
            target->cbFormat = 0;
            // No reference has been taken yet, so the pointer must go; a later FreeMediaType on
            // the target would release one it does not own.
            target->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        // A size without a block, or a block with size 0, is normalized to no format at all.
        target->pbFormat = nullptr;
        target->cbFormat = 0;
    }
    if (target->pUnk != nullptr) {
        target->pUnk->AddRef();
    }
    return S_OK;
}

// Drops the old contents without freeing them; use it for new values and MediaVariantClear for
// used ones.
void MediaVariantInit(MediaVariant *value) {
    if (value != nullptr) {
        value->vt = MediaVariant::kEmpty;
        value->lVal = 0;
        value->bstrVal = nullptr;
    }
}

void MediaVariantClear(MediaVariant *value) {
    if (value == nullptr) {
        return;
    }
    // Only a value marked kString owns bstrVal, and the string must come from the task allocator,
    // as CoTaskStrDup provides. The reset afterwards makes clearing twice harmless.
    if (value->vt == MediaVariant::kString && value->bstrVal != nullptr) {
        CoTaskMemFree(value->bstrVal);
    }
    MediaVariantInit(value);
}

// The result is set to null before the class is looked at, so the refusals made here leave no
// stale pointer behind.
HRESULT MediaCreateInstance(REFCLSID classId, REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!MediaIsBuiltInClass(classId)) {
        return REGDB_E_CLASSNOTREG;
    }
    // The fault source is asked only about known classes. A failure code from it becomes the
    // result, while any success code lets creation go on.
    HRESULT fault = media::FaultResult(media::GraphFault::kCreateClass, classId);
    if (FAILED(fault)) {
        return fault;
    }
    if (classId == CLSID_SystemDeviceEnum) {
        return media::CreateSystemDeviceEnum(iid, object);
    }
    if (classId == CLSID_FilterGraph) {
        return media::CreateFilterGraph(iid, object);
    }
    if (classId == CLSID_CaptureGraphBuilder2) {
        return media::CreateCaptureGraphBuilder(iid, object);
    }
    if (classId == CLSID_SmartTee) {
        return media::CreateSmartTee(iid, object);
    }
    if (classId == CLSID_SampleGrabber) {
        return media::CreateSampleGrabber(iid, object);
    }
    if (classId == CLSID_NullRenderer) {
        return media::CreateNullRenderer(iid, object);
    }
    if (classId == CLSID_VideoRenderer) {
        return media::CreateVideoRenderer(iid, object);
    }
    // MediaIsBuiltInClass has already refused everything else, so only CLSID_VideoFormatConverter
    // arrives here. A class added to that list without its own branch above would be created as a
    // format converter.
    return media::CreateFormatConverter(iid, object);
}

// The one list that both ProvideBuiltInClass and MediaCreateInstance go by.
bool MediaIsBuiltInClass(REFCLSID classId) {
    for (const GUID *known :
         {&CLSID_SystemDeviceEnum, &CLSID_FilterGraph, &CLSID_CaptureGraphBuilder2, &CLSID_SmartTee,
          &CLSID_SampleGrabber, &CLSID_NullRenderer, &CLSID_VideoRenderer,
          &CLSID_VideoFormatConverter}) {
        if (*known == classId) {
            return true;
        }
    }
    return false;
}

// Returns the previous presenter so that a caller can put it back later. Passing null sends
// OleCreatePropertyFrame down its path without a user.
DialogPresenter *MediaSetDialogPresenter(DialogPresenter *presenter) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    return std::exchange(hooks.presenter, presenter);
}

// An empty hook turns the reports off. A report that has already copied the old hook may still
// call it after this returns, so what it uses must outlive that call.
void MediaSetStreamEndHook(MediaStreamEndHook hook) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    hooks.streamEndHook = std::move(hook);
}

// An empty hook brings back the stderr line in ReportDeviceError.
void MediaSetDeviceErrorHook(MediaDeviceErrorHook hook) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    hooks.deviceErrorHook = std::move(hook);
}

void MediaSetSourceProblemHook(MediaSourceProblemHook hook) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    hooks.sourceProblemHook = std::move(hook);
}

// Returns the limit it replaces, so a temporary change can be undone.
std::chrono::milliseconds MediaSetStreamStopLimit(std::chrono::milliseconds limit) {
    HookState &hooks = Hooks();
    platform::MutexLocker guard(hooks.hooksLock);
    return std::exchange(hooks.streamStopLimit, limit);
}

// A momentary value; other threads may change the count before the caller looks at it.
LONG MediaLiveObjectCount() {
    return media::liveObjects.load();
}

HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCWSTR caption, ULONG objectCount,
                               IUnknown **objects, ULONG pageCount, const CLSID *pages,
                               DWORD /*locale*/, DWORD /*reserved*/, LPVOID /*reserved2*/) {
    // A null array is acceptable only when its count is zero.
    if ((objectCount != 0 && objects == nullptr) || (pageCount != 0 && pages == nullptr)) {
        return E_POINTER;
    }
    // With a presenter, its result is the answer, and neither the observer nor
    // AcceptPagesWithoutUser is called from here.
    if (DialogPresenter *presenter = media::CurrentPresenter()) {
        return presenter->ShowPropertyFrame(owner, x, y, caption, objects, objectCount, pages,
                                            pageCount);
    }
    // Nobody to show the pages to: record the request and let each object do what its pages
    // would do for a user who accepts them.
    media::RecordPropertyFrame(objectCount, pages, pageCount);
    for (ULONG i = 0; i < objectCount; ++i) {
        if (objects[i] == nullptr) {
            continue;
        }
        ComPtr<IPin> pin;
        if (SUCCEEDED(objects[i]->QueryInterface(IID_IPin, pin.PutVoid()))) {
            // Only the layer's own pins have AcceptPagesWithoutUser; one that AsOurPin does not
            // recognize is passed over without an error.
            if (media::PinBase *ours = media::AsOurPin(pin.Get())) {
                ours->AcceptPagesWithoutUser();
            }
            // An object that answers as a pin is finished with, even if it was not ours, and is
            // not tried as a filter.
            continue;
        }
        ComPtr<IBaseFilter> filter;
        if (SUCCEEDED(objects[i]->QueryInterface(IID_IBaseFilter, filter.PutVoid()))) {
            if (media::FilterBase *ours = media::AsOurFilter(filter.Get())) {
                ours->AcceptPagesWithoutUser();
            }
        }
    }
    // Success is reported even when no object was recognized or the list was empty.
    return S_OK;
}

}  // namespace tovrek::platform::win32
