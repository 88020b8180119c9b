// Building blocks private to the media layer: counted objects, media types, pins and filters,
// and the device model behind capture filters.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/media/device_blueprint.h"
#include "platform/media/fault_points.h"
#include "platform/media/media.h"

namespace tovrek::media {

// ---------------------------------------------------------------------------------------------
// Counting and reference counts.

void LiveObjectAdded();
void LiveObjectRemoved();

// Counts itself among the layer's live objects for its lifetime.
class LiveObject {
public:
    LiveObject() { LiveObjectAdded(); }
    LiveObject(const LiveObject &) = delete;
    LiveObject &operator=(const LiveObject &) = delete;
    virtual ~LiveObject() { LiveObjectRemoved(); }
};

// A heap object with an atomic reference count starting at 0; deleted when it drops to 0.
class RefCounted : public LiveObject {
public:
    ULONG AddRefImpl() { return ++refs; }
    ULONG ReleaseImpl() {
        ULONG left = --refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<ULONG> refs{0};
};

// The IUnknown methods of a class that derives from RefCounted and implements
// `HRESULT FindInterface(REFIID iid, void **object)` returning E_NOINTERFACE when unknown.
#define TOVREK_MEDIA_IUNKNOWN                                    \
    HRESULT QueryInterface(REFIID iid, void **object) override { \
        if (object == nullptr) {                                 \
            return E_POINTER;                                    \
        }                                                        \
        *object = nullptr;                                       \
        HRESULT hr = LookupInterface(iid, object);               \
        if (SUCCEEDED(hr)) {                                     \
            static_cast<IUnknown *>(*object)->AddRef();          \
        }                                                        \
        return hr;                                               \
    }                                                            \
    ULONG AddRef() override {                                    \
        return AddRefImpl();                                     \
    }                                                            \
    ULONG Release() override {                                   \
        return ReleaseImpl();                                    \
    }

// Hands out a new counted reference to a freshly created object (count 0 before).
template <typename Interface, typename Object>
HRESULT HandOut(Object *object, REFIID iid, void **out) {
    object->AddRef();
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Media types.

// A video media type kept by value inside the layer.
struct VideoType {
    GUID major = GUID_NULL;
    GUID subtype = GUID_NULL;
    GUID formatType = GUID_NULL;
    bool hasHeader = false;  // header holds the format block
    VIDEOINFOHEADER header{};

    static VideoType FromFormat(const VideoFormat &format, const GUID &major);
    static bool FromMediaType(const AM_MEDIA_TYPE &type, VideoType *result);
    // Fills a caller-owned AM_MEDIA_TYPE (format block CoTaskMemAlloc'ed).
    HRESULT ToMediaType(AM_MEDIA_TYPE *type) const;
    AM_MEDIA_TYPE *NewMediaType() const;  // CoTaskMemAlloc'ed, for DeleteMediaType
    LONG Width() const { return header.bmiHeader.biWidth; }
    LONG Height() const { return header.bmiHeader.biHeight; }
};

VIDEOINFOHEADER MakeVideoInfo(const GUID &subtype, LONG width, LONG height,
                              REFERENCE_TIME frameInterval);
WORD BitCountOf(const GUID &subtype);
DWORD FourCcOf(const GUID &subtype);
// Bytes of one frame of that subtype and size; 0 when unknown or absurd.
size_t FrameBytesOf(const GUID &subtype, LONG width, LONG height);
bool IsConvertibleSubtype(const GUID &subtype);

std::u16string ToU16(const char *text);
std::string ToNarrow(const std::u16string &text);  // UTF-8
WCHAR *CoTaskStrDup(const std::u16string &text);

// ---------------------------------------------------------------------------------------------
// Frames, pins and filters.

// A frame travelling downstream on the streaming thread; data is writable by the receiver.
struct Frame {
    BYTE *data = nullptr;
    size_t length = 0;
    double seconds = 0;
    REFERENCE_TIME start = 0;
};

class FilterBase;

// {private} lets the layer recognise its own pins behind an IPin.
// {A3E1C0D2-6B4F-4E58-9C7A-0D1E2F3A4B5C}
inline constexpr IID IID_MediaPinBase = {
    0xA3E1C0D2, 0x6B4F, 0x4E58, {0x9C, 0x7A, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C}};
// {B4F2D1E3-7C50-4F69-8D8B-1E2F3A4B5C6D}
inline constexpr IID IID_MediaFilterBase = {
    0xB4F2D1E3, 0x7C50, 0x4F69, {0x8D, 0x8B, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};

// A pin; part of its filter (its references count on the filter). Connections are made and
// broken on the graph-building thread while the graph is stopped; the streaming thread only
// reads `peer` of connected pins.
class PinBase : public IPin, public IKsPropertySet {
public:
    PinBase(FilterBase *filter, PIN_DIRECTION direction, std::u16string name,
            const GUID &category = GUID_NULL);
    virtual ~PinBase() = default;

    HRESULT QueryInterface(REFIID iid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Connect(IPin *receivePin, const AM_MEDIA_TYPE *type) override;
    HRESULT ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *type) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin **pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE *type) override;
    HRESULT QueryPinInfo(PIN_INFO *info) override;
    HRESULT QueryDirection(PIN_DIRECTION *direction) override;
    HRESULT QueryId(LPWSTR *id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE *type) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes **types) override;
    HRESULT QueryInternalConnections(IPin **pins, ULONG *count) override;
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }
    HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    HRESULT Set(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                LPVOID propertyData, DWORD dataLength) override;
    HRESULT Get(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                LPVOID propertyData, DWORD dataLength, DWORD *returned) override;
    HRESULT QuerySupported(REFGUID propertySet, DWORD id, DWORD *typeSupport) override;

    FilterBase *Filter() const { return filter; }
    PIN_DIRECTION Direction() const { return direction; }
    const std::u16string &Name() const { return name; }
    const GUID &Category() const { return category; }
    bool IsConnected() const { return peer != nullptr; }
    PinBase *Peer() const { return peer; }
    const VideoType &ConnectedType() const { return connectedType; }
    // Passes a frame to the connected input pin's filter (output pins only).
    void Deliver(Frame &frame);
    // Whether anything behind this connected output would look at the next frame (output pins
    // only; streaming thread).
    bool PeerWantsFrames() const;
    // Makes and breaks a connection on both ends without asking anybody (graph internal).
    static void Link(PinBase *output, PinBase *input, const VideoType &type);
    void BreakLocal();
    // Whether everything downstream of this connected output takes `type`, and giving the
    // connections that type (a format change of a connected source, while stopped).
    static bool CanRetype(PinBase *output, const VideoType &type);
    static void Retype(PinBase *output, const VideoType &type);
    // What the pin's property pages do for a user who accepts them (no presenter installed).
    virtual void AcceptPagesWithoutUser() {}

protected:
    // Extra interfaces of a pin (IAMStreamConfig...): E_NOINTERFACE by default.
    virtual HRESULT LookupPinInterface(REFIID iid, void **object);

private:
    FilterBase *filter;
    PIN_DIRECTION direction;
    std::u16string name;
    GUID category;
    PinBase *peer = nullptr;  // counted through the peer's filter while set
    VideoType connectedType;
};

// A filter: pins, a name in a graph, a state. Built and driven on the graph-building thread;
// Receive and Produce run on the streaming thread of the graph.
class FilterBase : public RefCounted, public IBaseFilter {
public:
    explicit FilterBase(const CLSID &classId);
    ~FilterBase() override = default;

    HRESULT QueryInterface(REFIID iid, void **object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetClassID(CLSID *classId) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE *state) override;
    HRESULT SetSyncSource(IReferenceClock *) override { return S_OK; }
    HRESULT GetSyncSource(IReferenceClock **clock) override;
    HRESULT EnumPins(IEnumPins **pins) override;
    HRESULT FindPin(LPCWSTR id, IPin **pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO *info) override;
    HRESULT JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override;
    HRESULT QueryVendorInfo(LPWSTR *vendorInfo) override;

    // --- for the pins and the graph
    size_t PinCount() const { return pins.size(); }
    PinBase *PinAt(size_t index) const { return pins[index].get(); }
    IFilterGraph *Graph() const { return graph; }
    const std::u16string &GraphName() const { return graphName; }
    FILTER_STATE State() const { return state.load(); }

    // The types an output pin offers, best first (empty: it cannot connect yet).
    virtual std::vector<VideoType> OfferedTypes(const PinBase *output);
    // Whether an input pin takes a type.
    virtual bool AcceptsType(const PinBase *input, const VideoType &type);
    virtual void OnConnected(PinBase *) {}
    virtual void OnDisconnected(PinBase *) {}
    // Whether a connection of this pin may be made at all (fault injection, refusing devices).
    virtual HRESULT CanConnect(const PinBase *) { return S_OK; }
    // A frame arriving on an input pin (streaming thread).
    virtual void Receive(PinBase *, Frame &) {}
    // Whether this filter, or anything downstream of it, would look at the next frame arriving
    // on `input` (streaming thread). A source skips a frame nobody wants without producing it.
    // Filters that show, keep or hand on frames say yes unless they know better.
    virtual bool WantsFrames(const PinBase *) { return true; }
    // Filters the graph adds together with this one (the crossbars of a device).
    virtual std::vector<std::pair<ComPtr<IBaseFilter>, std::u16string>> Companions() { return {}; }
    // Connects the companions to this filter once they are in the same graph.
    virtual void LinkCompanions() {}
    // The type an output carries when its filter's input carries `inputType`.
    virtual VideoType OutputTypeFor(const PinBase *, const VideoType &inputType) {
        return inputType;
    }
    // The name AddFilter gives when the caller gives none.
    virtual std::u16string DefaultName() const { return u"Filter"; }
    // Extra interfaces of the filter.
    virtual HRESULT LookupFilterInterface(REFIID iid, void **object);
    // State changes of the filter itself (device start and stop).
    virtual HRESULT OnStateChange(FILTER_STATE newState);
    // What the filter's property pages do for a user who accepts them (no presenter installed).
    virtual void AcceptPagesWithoutUser() {}

protected:
    PinBase *AddPin(std::unique_ptr<PinBase> pin);

private:
    CLSID classId;
    std::vector<std::unique_ptr<PinBase>> pins;
    IFilterGraph *graph = nullptr;  // not counted: the graph owns the filter
    std::u16string graphName;
    std::atomic<FILTER_STATE> state{State_Stopped};
};

// A filter that produces frames on its own: the graph's streaming thread asks it when its next
// frame is due and has it deliver. Called on the streaming thread, except Attach.
class StreamSource {
public:
    using Clock = std::chrono::steady_clock;
    // Sets (null clears) what to wake when a frame arrives or the device goes away.
    virtual void AttachWaker(std::function<void()> waker) = 0;
    // When the next frame is due; nullopt: only a wake-up will tell.
    virtual std::optional<Clock::time_point> NextDue() = 0;
    // Produces and delivers the frames that are due. Returns false once the stream has ended
    // (device lost); `reason` tells why.
    virtual bool Pump(double secondsSinceStart, HRESULT *reason) = 0;
    virtual std::u16string SourceName() = 0;
    // A descriptor that becomes readable (or reports an error) when the source has work, so
    // the streaming thread waits on it with poll(); -1 when the waker alone tells.
    virtual int WaitDescriptor() { return -1; }
    // What changed in the source's ability to deliver since the last call (see
    // DeviceState::SourceFailing); collected after each Pump.
    struct Problem {
        bool failing;
        std::string text;
    };
    virtual std::vector<Problem> TakeProblems() { return {}; }

protected:
    ~StreamSource() = default;
};

// {C5A3E2F4-8D61-4A7A-9E9C-2F3A4B5C6D7E}
inline constexpr IID IID_MediaStreamSource = {
    0xC5A3E2F4, 0x8D61, 0x4A7A, {0x9E, 0x9C, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E}};

PinBase *AsOurPin(IPin *pin);
FilterBase *AsOurFilter(IBaseFilter *filter);

// Built-in filters.
HRESULT CreateSmartTee(REFIID iid, void **object);
HRESULT CreateSampleGrabber(REFIID iid, void **object);
HRESULT CreateNullRenderer(REFIID iid, void **object);
HRESULT CreateVideoRenderer(REFIID iid, void **object);
HRESULT CreateFormatConverter(REFIID iid, void **object);
HRESULT CreateFilterGraph(REFIID iid, void **object);
HRESULT CreateCaptureGraphBuilder(REFIID iid, void **object);
HRESULT CreateSystemDeviceEnum(REFIID iid, void **object);

// Converts one frame of a convertible subtype to 24-bit BGR rows bottom-up.
void ConvertToBgr24(const VideoType &input, const BYTE *source, size_t sourceLength, BYTE *target);

// ---------------------------------------------------------------------------------------------
// Devices.

// What a device is and does, shared by every filter bound from it. Its shape is a
// DeviceBlueprint; its frames come from the subclass. Any thread: the format, dialogs and routes
// are guarded by stateLock, the failure episode by problemLock, the waker by wakerLock.
class DeviceState {
public:
    explicit DeviceState(DeviceBlueprint blueprint);
    virtual ~DeviceState() = default;

    const DeviceBlueprint &Blueprint() const { return blueprint; }
    std::u16string DisplayName() const { return blueprint.displayName; }

    VideoFormat Format() const;
    // Validates and takes a new format (VFW_E_INVALIDMEDIATYPE when refused).
    HRESULT SetFormat(const VideoType &type);
    void ForceFormat(const VideoFormat &format);
    bool Present() const { return present.load(); }
    void MarkGone();
    void RecordDialog(int dialog);
    int Dialogs(int dialog) const;
    // Routes through CommitRoute; a refusal changes nothing and is logged all the same.
    HRESULT Route(int crossbar, LONG output, LONG input);
    LONG Routed(int crossbar, LONG output) const;
    std::vector<std::pair<LONG, LONG>> Routes(int crossbar) const;
    void FilterBorn() { ++liveFilters; }
    void FilterDied() { --liveFilters; }
    int LiveFilters() const { return liveFilters.load(); }
    void CountDelivered() { ++delivered; }
    LONG Delivered() const { return delivered.load(); }
    // Frames taken from the device but skipped because nobody would look at them.
    void CountSkipped() { ++skipped; }
    LONG Skipped() const { return skipped.load(); }

    // Streaming (see StreamSource). Start and Stop bracket one run of a bound filter; a failed
    // Start leaves the device stopped and fails the filter's Run with its result. Stop always
    // ends the streaming; a failure it answers is the filter's Stop result all the same.
    virtual HRESULT Start() { return S_OK; }
    virtual HRESULT Stop() { return S_OK; }
    // Where the capture filter asks its device before a step, as a driver is asked: being taken
    // into a graph (AddFilter), connecting the capture pin, reading the current format
    // (IAMStreamConfig::GetFormat). A failure fails the step with it.
    virtual HRESULT JoinGraph() { return S_OK; }
    virtual HRESULT ConnectCapture() { return S_OK; }
    virtual HRESULT QueryFormat() { return S_OK; }
    // What the streaming thread may wait on (StreamSource::WaitDescriptor).
    virtual int WaitDescriptor() { return -1; }
    void AttachWaker(std::function<void()> waker);
    virtual std::optional<StreamSource::Clock::time_point> NextDue() = 0;
    // Fills `frame` with the next due frame in the current format; false when none is due.
    virtual bool NextFrame(double secondsSinceStart, std::vector<BYTE> *frame) = 0;
    // Takes the next due frame without producing it, for a frame nobody will look at; false when
    // none is due. Devices that can drop a frame before decoding or rendering it say so here;
    // the others produce it into a scratch buffer and drop it.
    virtual bool SkipFrame(double secondsSinceStart);
    // Whether the device is still there; may look it up again now and then.
    virtual bool StillPresent() { return Present(); }

    // The device's picture controls (IAMDeviceControls); none unless the device has them. Any
    // thread. A failure tells the device's answer in `answer`.
    struct Control {
        DeviceControlInfo info{};
        std::vector<std::pair<LONG, std::string>> menu;  // value and name of each item
    };
    virtual std::vector<Control> Controls() { return {}; }
    virtual HRESULT GetControl(DWORD, LONG *, std::string *answer) {
        *answer = "no such control";
        return E_INVALIDARG;
    }
    virtual HRESULT SetControl(DWORD, LONG, std::string *answer) {
        *answer = "no such control";
        return E_INVALIDARG;
    }

    // A device that is there but cannot deliver says why, once when a failure episode begins;
    // the next delivered frame ends the episode, which is said too. Any thread; the streaming
    // thread collects both with TakeProblems and reports them with the graph they belong to.
    void SourceFailing(const std::string &text);
    void SourceDelivering();
    bool IsSourceFailing() const;
    std::vector<StreamSource::Problem> TakeProblems();

protected:
    void Wake() EXCLUDES(wakerLock);
    // Hooks of a real device, called under the state lock (so they must not call the accessors
    // above). CommitFormat applies a validated format to the hardware and may adjust it (the
    // frame interval the device granted); a failure refuses the format and changes nothing.
    virtual HRESULT CommitFormat(VideoFormat *) REQUIRES(stateLock) { return S_OK; }
    // A device with one frame rate per format refuses any change of the frame interval.
    virtual bool FixedFrameInterval() const { return false; }
    // Applies a route to the hardware before it is recorded; a failure is returned to the caller.
    virtual HRESULT CommitRoute(int /*crossbar*/, LONG /*output*/, LONG /*input*/)
        REQUIRES(stateLock) {
        return S_OK;
    }
    // Records the route a device is found in, without routing anything.
    void NoteRoute(int crossbar, LONG output, LONG input);

private:
    DeviceBlueprint blueprint;
    mutable platform::Mutex stateLock;
    VideoFormat format GUARDED_BY(stateLock);
    std::vector<int> dialogCounts GUARDED_BY(stateLock) = std::vector<int>(8, 0);
    std::vector<std::vector<LONG>> routed GUARDED_BY(stateLock);
    std::vector<std::vector<std::pair<LONG, LONG>>> routeLog GUARDED_BY(stateLock);
    platform::Mutex wakerLock;  // held while the waker is called
    std::function<void()> waker GUARDED_BY(wakerLock);
    std::atomic<bool> present{true};
    std::atomic<int> liveFilters{0};
    std::atomic<LONG> delivered{0};
    std::atomic<LONG> skipped{0};
    std::vector<BYTE> skipScratch;   // SkipFrame's default; streaming thread only
    mutable platform::Mutex problemLock;
    bool sourceFailing GUARDED_BY(problemLock) = false;
    std::string failingText GUARDED_BY(problemLock);
    std::vector<StreamSource::Problem> problems GUARDED_BY(problemLock);
};

// A device as a provider lists it.
struct DeviceEntry {
    std::u16string displayName;
    std::u16string friendlyName;
    std::u16string devicePath;
    bool friendlyNameReadable = true;
    bool hasPropertyBag = true;
};

// A source of devices (synthetic cameras, real devices, test devices). Any thread.
class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    // The display-name prefix this provider answers for ("@synthetic:").
    virtual std::u16string Prefix() const = 0;
    virtual std::vector<DeviceEntry> List() = 0;
    // The device behind a display name, or null when absent; `result` tells why.
    virtual std::shared_ptr<DeviceState> Open(const std::u16string &displayName,
                                              HRESULT *result) = 0;
};

// Where a provider's devices are listed: synthetic cameras first, then real devices, then
// network cameras, then the devices tests add.
enum class ProviderRank { kSynthetic, kReal, kNetwork, kTest };
// Providers in enumeration order: by rank, then in registration order.
std::vector<DeviceProvider *> Providers();
// Adds a provider for the life of the process (a provider library registers itself when it is
// linked in). Registering the same provider twice has no effect.
void RegisterDeviceProvider(DeviceProvider *provider, ProviderRank rank = ProviderRank::kReal);

// Creates the capture filter (with its crossbars) of an opened device.
HRESULT CreateCaptureFilter(std::shared_ptr<DeviceState> device, REFIID iid, void **object);
HRESULT CreateDeviceMoniker(const DeviceEntry &entry, REFIID iid, void **object);

// ---------------------------------------------------------------------------------------------
// Faults, presenter and hooks.

// The injected result of a fault, or S_OK.
HRESULT FaultResult(GraphFault fault, REFCLSID classId = GUID_NULL);
DialogPresenter *CurrentPresenter();
void ReportStreamEnd(IFilterGraph *graph, HRESULT reason, const std::u16string &deviceName);
void ReportSourceProblem(IFilterGraph *graph, const std::u16string &deviceName, bool failing,
                         const std::string &text);
std::chrono::milliseconds StreamStopLimit();
// A device problem worth the error log (see MediaSetDeviceErrorHook); any thread.
void ReportDeviceError(const std::u16string &deviceName, const std::string &text);
// Tells the property frame observer of pages nobody could be shown.
void RecordPropertyFrame(ULONG objectCount, const CLSID *pages, ULONG pageCount);

}  // namespace tovrek::media
