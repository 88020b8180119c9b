// The filters of a device: the capture filter with its capture pin, and the crossbar and tuner
// filters upstream of it.
#include <algorithm>
#include <cstring>

#include "platform/media/enumerators.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// ---------------------------------------------------------------------------------------------
// Filters of a device

class CaptureFilter;

// Offers the pages of a device part; the page list is the caller's to free.
HRESULT CopyPages(const std::vector<CLSID> &pages, CAUUID *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    // The list is emptied before anything can fail, so a caller that frees it after an error finds
    // a null pointer and a count of zero.
    result->cElems = 0;
    result->pElems = nullptr;
    // An empty list is a success with a null pointer, which spares an allocation of zero bytes.
    if (pages.empty()) {
        return S_OK;
    }
    result->pElems = static_cast<GUID *>(CoTaskMemAlloc(pages.size() * sizeof(GUID)));
    if (result->pElems == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::copy(pages.begin(), pages.end(), result->pElems);
    // The count is set last, once the array exists and is filled, so it can't promise elements
    // that aren't there.
    result->cElems = static_cast<ULONG>(pages.size());
    return S_OK;
}

// A filter that belongs to a device and counts among its live filters.
class DeviceFilter : public FilterBase {
public:
    // Reports the new filter to the shared device state, and the destructor reports its end, so
    // the device's count covers the capture filter and its crossbars and tuners alike. The body
    // uses the member through this->device because the parameter has already been moved from.
    DeviceFilter(const CLSID &newClassId, std::shared_ptr<DeviceState> newDevice)
        : FilterBase(newClassId), device(std::move(newDevice)) {
        this->device->FilterBorn();
    }
    ~DeviceFilter() override { device->FilterDied(); }

protected:
    // Shared ownership lets a crossbar or tuner that a graph still holds outlive the capture
    // filter and go on using the device state.
    std::shared_ptr<DeviceState> device;
};

// The analog source at the far end of the chain. Its single output pin is number 0, which is the
// one CaptureFilter::LinkCompanions connects to a crossbar input.
class TunerFilter : public DeviceFilter {
public:
    explicit TunerFilter(std::shared_ptr<DeviceState> newDevice)
        : DeviceFilter(CLSID_CrossbarFilter, std::move(newDevice)) {
        AddPin(std::make_unique<PinBase>(this, PINDIR_OUTPUT, u"Analog Video"));
    }
    std::u16string DefaultName() const override {
        return device->Blueprint().friendlyName + u" Tuner";
    }
    // The same analog type is offered whatever the capture format is, since it describes the
    // signal before digitising. The pin argument is ignored because there is just one pin.
    std::vector<VideoType> OfferedTypes(const PinBase *) override {
        VideoType analog;
        analog.major = MEDIATYPE_AnalogVideo;
        analog.subtype = MEDIASUBTYPE_AnalogVideo_NTSC_M;
        analog.formatType = FORMAT_AnalogVideo;
        return {analog};
    }
};

// Gives the text part of a crossbar pin's name. A type without a case of its own still gets a
// usable word, so a pin name is never left with only its number.
const char16_t *ConnectorWord(LONG type) {
    switch (type) {
        case PhysConn_Video_Tuner:
            return u"Video Tuner";
        case PhysConn_Video_Composite:
            return u"Video Composite";
        case PhysConn_Video_SVideo:
            return u"Video SVideo";
        case PhysConn_Video_VideoDecoder:
            return u"Video Decoder";
        case PhysConn_Audio_Tuner:
            return u"Audio Tuner";
        case PhysConn_Audio_Line:
            return u"Audio Line";
        case PhysConn_Audio_AudioDecoder:
            return u"Audio Decoder";
        default:
            return u"Connector";
    }
}

// Answers routing questions from one crossbar entry of the device's blueprint, while the routes
// themselves live in the shared DeviceState under this crossbar's index. The filter object holds
// no route state of its own.
class CrossbarFilter : public DeviceFilter, public IAMCrossbar, public ISpecifyPropertyPages {
public:
    CrossbarFilter(std::shared_ptr<DeviceState> newDevice, int newIndex)
        : DeviceFilter(CLSID_CrossbarFilter, std::move(newDevice)), index(newIndex) {
        const CrossbarBlueprint &shape = Shape();
        // Inputs are added first and outputs after them, numbered on from the inputs. InputPin and
        // OutputPin turn an index into a pin position on that basis, so the order must stay. With
        // three inputs and two outputs, the outputs are named "3: ..." and "4: ...", and
        // OutputPin(0) asks for pin 3.
        for (size_t i = 0; i < shape.inputs.size(); ++i) {
            AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT,
                                             ToU16(std::to_string(i).c_str()) + u": " +
                                                 ConnectorWord(shape.inputs[i].physicalType)));
        }
        for (size_t i = 0; i < shape.outputTypes.size(); ++i) {
            AddPin(
                std::make_unique<PinBase>(this, PINDIR_OUTPUT,
                                          ToU16(std::to_string(i + shape.inputs.size()).c_str()) +
                                              u": " + ConnectorWord(shape.outputTypes[i])));
        }
    }

    // The class inherits the COM base methods from several interfaces. These three forwards send
    // them all to FilterBase, so there is one reference count and one identity whichever interface
    // a caller holds.
    HRESULT QueryInterface(REFIID iid, void **object) override {
        return FilterBase::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return FilterBase::AddRef(); }
    ULONG Release() override { return FilterBase::Release(); }

    // Answers for the interfaces this class adds. Property pages are offered only if the blueprint
    // lists some, so a client can take the query's result as the sign that pages exist.
    HRESULT LookupFilterInterface(REFIID iid, void **object) override {
        if (iid == IID_IAMCrossbar) {
            *object = static_cast<IAMCrossbar *>(this);
        } else if (iid == IID_ISpecifyPropertyPages && !Shape().pages.empty()) {
            *object = static_cast<ISpecifyPropertyPages *>(this);
        } else {
            return E_NOINTERFACE;
        }
        // The pointer handed out carries its own reference, as COM requires; the caller releases
        // it.
        AddRef();
        return S_OK;
    }

    // The first crossbar carries no number and later ones count from 2, so index 1 gives a name
    // ending in " Crossbar 2". This keeps the names of one device's crossbars distinct.
    std::u16string DefaultName() const override {
        std::u16string name = device->Blueprint().friendlyName + u" Crossbar";
        return index == 0 ? name : name + u" " + ToU16(std::to_string(index + 1).c_str());
    }
    std::vector<VideoType> OfferedTypes(const PinBase *) override {
        VideoType analog;
        analog.major = MEDIATYPE_AnalogVideo;
        analog.subtype = MEDIASUBTYPE_AnalogVideo_NTSC_M;
        analog.formatType = FORMAT_AnalogVideo;
        return {analog};
    }
    // Only the major type is compared, so analog subtypes other than the one in OfferedTypes are
    // accepted as well.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return type.major == MEDIATYPE_AnalogVideo;
    }

    HRESULT get_PinCounts(LONG *outputs, LONG *inputs) override {
        if (outputs == nullptr || inputs == nullptr) {
            return E_POINTER;
        }
        *outputs = static_cast<LONG>(Shape().outputTypes.size());
        *inputs = static_cast<LONG>(Shape().inputs.size());
        return S_OK;
    }
    // Separates a bad index, which is E_INVALIDARG, from a valid pair that can't be joined, which
    // is S_FALSE. Both S_OK and S_FALSE count as success codes, so callers must compare with S_OK
    // and not use SUCCEEDED.
    HRESULT CanRoute(LONG output, LONG input) override {
        const CrossbarBlueprint &shape = Shape();
        if (output < 0 || output >= static_cast<LONG>(shape.outputTypes.size()) || input < 0 ||
            input >= static_cast<LONG>(shape.inputs.size())) {
            return E_INVALIDARG;
        }
        const CrossbarInputBlueprint &in = shape.inputs[input];
        // Audio connector types start at 0x1000 and video types lie below it, so comparing both
        // sides with that bound tells whether they are of one kind. A composite video input
        // against an audio decoder output gives false and true, which differ, and the answer is
        // S_FALSE.
        bool sameKind = (in.physicalType >= 0x1000) == (shape.outputTypes[output] >= 0x1000);
        return (sameKind && !in.refuseRoute) ? S_OK : S_FALSE;
    }
    HRESULT Route(LONG output, LONG input) override {
        const CrossbarBlueprint &shape = Shape();
        if (output < 0 || output >= static_cast<LONG>(shape.outputTypes.size())) {
            return E_INVALIDARG;
        }
        // An input of -1 skips the check and goes on to the device, because CanRoute would turn
        // down any negative input. For other inputs, the S_FALSE of an unsuitable pair becomes a
        // real error here, so the device isn't asked to make that route.
        if (input != -1 && CanRoute(output, input) != S_OK) {
            return E_INVALIDARG;
        }
        return device->Route(index, output, input);
    }
    // Reads the route from the device state, so it reflects what Route stored there and not a copy
    // in the filter.
    HRESULT get_IsRoutedTo(LONG output, LONG *input) override {
        if (input == nullptr) {
            return E_POINTER;
        }
        if (output < 0 || output >= static_cast<LONG>(Shape().outputTypes.size())) {
            return E_INVALIDARG;
        }
        *input = device->Routed(index, output);
        return S_OK;
    }
    // The index counts within the chosen side, not over all pins: output 0 is asked for as 0 even
    // though its pin comes after the inputs. Both results are required, and neither is written
    // when the index is out of range.
    HRESULT get_CrossbarPinInfo(BOOL isInput, LONG pinIndex, LONG *related,
                                LONG *physicalType) override {
        if (related == nullptr || physicalType == nullptr) {
            return E_POINTER;
        }
        const CrossbarBlueprint &shape = Shape();
        if (isInput != FALSE) {
            if (pinIndex < 0 || pinIndex >= static_cast<LONG>(shape.inputs.size())) {
                return E_INVALIDARG;
            }
            *related = shape.inputs[pinIndex].related;
            *physicalType = shape.inputs[pinIndex].physicalType;
            return S_OK;
        }
        if (pinIndex < 0 || pinIndex >= static_cast<LONG>(shape.outputTypes.size())) {
            return E_INVALIDARG;
        }
        *related = pinIndex < static_cast<LONG>(shape.outputRelated.size())
                       ? shape.outputRelated[pinIndex]
                       : -1;
        *physicalType = shape.outputTypes[pinIndex];
        return S_OK;
    }

    HRESULT GetPages(CAUUID *pages) override { return CopyPages(Shape().pages, pages); }

    PinBase *InputPin(size_t input) { return PinAt(input); }
    // Skips the input pins, which the constructor added first.
    PinBase *OutputPin(size_t output) { return PinAt(Shape().inputs.size() + output); }

private:
    // The index must lie within the blueprint's crossbar list. CaptureFilter's constructor keeps
    // to this by creating one filter for each entry, with the entry's position as index.
    const CrossbarBlueprint &Shape() const { return device->Blueprint().crossbars[index]; }
    int index;
};

// The capture pin: the format control, the driver description and the pin's pages.
class CapturePin : public PinBase,
                   public IAMStreamConfig,
                   public IAMVideoCompression,
                   public ISpecifyPropertyPages {
public:
    // Capture and preview pins are both of this class and point to the same device state, so a
    // format set through one pin is the format the other reports too.
    CapturePin(FilterBase *newFilter, DeviceState *newDevice, std::u16string newName,
               const GUID &newCategory)
        : PinBase(newFilter, PINDIR_OUTPUT, std::move(newName), newCategory), device(newDevice) {}

    // As in the filters, these forwards give the pin's several COM bases one reference count and
    // one identity.
    HRESULT QueryInterface(REFIID iid, void **object) override {
        return PinBase::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return PinBase::AddRef(); }
    ULONG Release() override { return PinBase::Release(); }

    // The blueprint decides which interfaces the pin admits to. One that is switched off there
    // yields E_NOINTERFACE even though the class implements it, which lets a device without format
    // control, for example, be represented by the same class.
    HRESULT LookupPinInterface(REFIID iid, void **object) override {
        const DeviceBlueprint &blueprint = device->Blueprint();
        if (iid == IID_IAMStreamConfig && blueprint.streamConfig) {
            *object = static_cast<IAMStreamConfig *>(this);
        } else if (iid == IID_IAMVideoCompression && blueprint.compression) {
            *object = static_cast<IAMVideoCompression *>(this);
        } else if (iid == IID_ISpecifyPropertyPages && !blueprint.pinPages.empty()) {
            *object = static_cast<ISpecifyPropertyPages *>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // Builds the type from the device's format on each call and doesn't store it, so a change
    // through SetFormat or ForceFormat shows at once. The blueprint's interleaved flag picks the
    // major type.
    VideoType CurrentType() const {
        return VideoType::FromFormat(device->Format(), device->Blueprint().interleaved
                                                           ? MEDIATYPE_Interleaved
                                                           : MEDIATYPE_Video);
    }

    // A new format while connected: downstream takes it, or the connection breaks.
    HRESULT ApplyFormatFromDialog(const VideoFormat &format) {
        // The device takes the format first because CurrentType reads it back from there. Unlike
        // SetFormat, this path doesn't restore the old format if downstream refuses: the
        // connection gives way and the device keeps the new one.
        device->ForceFormat(format);
        if (!IsConnected()) {
            return S_OK;
        }
        VideoType type = CurrentType();
        if (CanRetype(this, type)) {
            Retype(this, type);
            return S_OK;
        }
        // The peer is fetched while the connection still stands, then both ends are broken, so
        // that neither side goes on believing it is connected.
        PinBase *input = Peer();
        input->BreakLocal();
        BreakLocal();
        return VFW_E_CANNOT_CONNECT;
    }

    // Stands in for a user who confirms the pin's pages: the blueprint's result is applied as if
    // chosen there. The outcome isn't reported, so a refusal downstream shows only as a broken
    // connection.
    void AcceptPagesWithoutUser() override {
        if (device->Blueprint().pinPagesChangeFormat) {
            ApplyFormatFromDialog(device->Blueprint().pinPagesResult);
        }
    }

    // --- IAMStreamConfig
    HRESULT SetFormat(AM_MEDIA_TYPE *type) override {
        if (type == nullptr) {
            return E_POINTER;
        }
        VideoType wanted;
        if (!VideoType::FromMediaType(*type, &wanted)) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        // A format can be set only while the filter is stopped; paused counts as not stopped.
        if (Filter()->State() != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        // The old format is saved before the device takes the new one, since it is needed for the
        // way back if downstream refuses.
        VideoFormat old = device->Format();
        HRESULT hr = device->SetFormat(wanted);
        // Without a connection there is nobody else to ask, so the device's own answer is final,
        // whether it failed or succeeded.
        if (FAILED(hr) || !IsConnected()) {
            return hr;
        }
        // The type is rebuilt from the device and not taken from the caller's request, so
        // downstream is asked about the format the device now reports.
        VideoType type2 = CurrentType();
        if (!CanRetype(this, type2)) {
            // Puts the device back on the old format, so that it matches the unchanged connection
            // and the failed call leaves the format as it was.
            device->ForceFormat(old);
            return VFW_E_INVALIDMEDIATYPE;
        }
        Retype(this, type2);
        return S_OK;
    }
    // The result is cleared first and the device is asked before anything is allocated, so each
    // failure after the null check leaves a null pointer. On success the caller owns the new media
    // type and must free it.
    HRESULT GetFormat(AM_MEDIA_TYPE **type) override {
        if (type == nullptr) {
            return E_POINTER;
        }
        *type = nullptr;
        const HRESULT queried = device->QueryFormat();
        if (FAILED(queried)) {
            return queried;
        }
        *type = CurrentType().NewMediaType();
        return *type == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT GetNumberOfCapabilities(int *count, int *size) override {
        if (count == nullptr || size == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<int>(device->Blueprint().formats.size());
        *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
        return S_OK;
    }
    // Describes one entry of the blueprint's format list, independent of the format now set.
    // Callers can count up from 0 until they get S_FALSE; with four formats, indexes 0 to 3 are
    // valid and 4 gives S_FALSE with a null type.
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE **type, BYTE *caps) override {
        if (type == nullptr || caps == nullptr) {
            return E_POINTER;
        }
        *type = nullptr;
        const DeviceBlueprint &blueprint = device->Blueprint();
        if (index < 0 || index >= static_cast<int>(blueprint.formats.size())) {
            return S_FALSE;
        }
        const VideoFormat &format = blueprint.formats[index];
        *type = VideoType::FromFormat(
                    format, blueprint.interleaved ? MEDIATYPE_Interleaved : MEDIATYPE_Video)
                    .NewMediaType();
        if (*type == nullptr) {
            return E_OUTOFMEMORY;
        }
        VIDEO_STREAM_CONFIG_CAPS result{};
        result.guid = format.formatType;
        result.InputSize = {format.width, format.height};
        result.MinCroppingSize = result.MaxCroppingSize = result.InputSize;
        // A device that takes any size advertises outputs from 16x16 to 4096x4096 in steps of 2.
        // Otherwise minimum and maximum both equal the format's own size and the step is 0, which
        // leaves a single choice.
        result.MinOutputSize = blueprint.anySize ? VIDEO_SIZE{16, 16} : result.InputSize;
        result.MaxOutputSize = blueprint.anySize ? VIDEO_SIZE{4096, 4096} : result.InputSize;
        result.OutputGranularityX = result.OutputGranularityY = blueprint.anySize ? 2 : 0;
        result.CropGranularityX = result.CropGranularityY = 1;
        result.CropAlignX = result.CropAlignY = 1;
        // Intervals are in units of 100 nanoseconds, so the longest one, 10000000, is one second
        // per frame. The format's own interval is the shortest, which makes its frame rate the
        // highest on offer.
        result.MinFrameInterval = format.frameInterval;
        result.MaxFrameInterval = 10000000;
        // The structure is completed in a local and copied as a whole, because caps is a plain
        // byte pointer whose alignment isn't known.
        std::memcpy(caps, &result, sizeof(result));
        return S_OK;
    }

    // --- IAMVideoCompression: a capture device answers only GetInfo.
    HRESULT put_KeyFrameRate(LONG) override { return E_NOTIMPL; }
    HRESULT get_KeyFrameRate(LONG *) override { return E_NOTIMPL; }
    HRESULT put_PFramesPerKeyFrame(LONG) override { return E_NOTIMPL; }
    HRESULT get_PFramesPerKeyFrame(LONG *) override { return E_NOTIMPL; }
    HRESULT put_Quality(double) override { return E_NOTIMPL; }
    HRESULT get_Quality(double *) override { return E_NOTIMPL; }
    HRESULT put_WindowSize(DWORDLONG) override { return E_NOTIMPL; }
    HRESULT get_WindowSize(DWORDLONG *) override { return E_NOTIMPL; }
    // Each output is optional. The texts go through CopyText, so a caller can pass null buffers
    // first to learn the sizes and then call again. The numeric defaults are reported as -1 and
    // the capabilities as 0, in line with the setters and getters that return E_NOTIMPL.
    HRESULT GetInfo(LPWSTR version, int *versionBytes, LPWSTR description, int *descriptionBytes,
                    LONG *defaultKeyFrameRate, LONG *defaultPFramesPerKey, double *defaultQuality,
                    LONG *capabilities) override {
        CopyText(device->Blueprint().compressionVersion, version, versionBytes);
        CopyText(device->Blueprint().compressionDescription, description, descriptionBytes);
        if (defaultKeyFrameRate != nullptr) {
            *defaultKeyFrameRate = -1;
        }
        if (defaultPFramesPerKey != nullptr) {
            *defaultPFramesPerKey = -1;
        }
        if (defaultQuality != nullptr) {
            *defaultQuality = -1;
        }
        if (capabilities != nullptr) {
            *capabilities = 0;
        }
        return S_OK;
    }
    HRESULT OverrideKeyFrame(LONG) override { return E_NOTIMPL; }
    HRESULT OverrideFrameSize(LONG, LONG) override { return E_NOTIMPL; }

    HRESULT GetPages(CAUUID *pages) override {
        return CopyPages(device->Blueprint().pinPages, pages);
    }

private:
    // Copies as much as fits (terminator included) and reports the full size in bytes.
    static void CopyText(const std::u16string &text, LPWSTR buffer, int *bytes) {
        // Without a size there is no way to know how much fits, so nothing is written, even if a
        // buffer was given.
        if (bytes == nullptr) {
            return;
        }
        // There must be room for at least the terminator; otherwise the subtraction below would
        // wrap round to a huge count. The cast to int keeps the comparison signed, so a negative
        // size is turned down too.
        if (buffer != nullptr && *bytes >= static_cast<int>(sizeof(WCHAR))) {
            // With two-byte characters, a text of 5 and a buffer of 8 bytes, 8 / 2 - 1 leaves 3
            // characters plus the terminator. The size reported afterwards is still (5 + 1) * 2 =
            // 12 bytes, which tells the caller the text was cut.
            size_t units = std::min<size_t>(text.size(), *bytes / sizeof(WCHAR) - 1);
            std::memcpy(buffer, text.data(), units * sizeof(WCHAR));
            buffer[units] = 0;
        }
        *bytes = static_cast<int>((text.size() + 1) * sizeof(WCHAR));
    }

    DeviceState *device;  // owned by the filter
};

// The capture filter of a device: its capture (and preview) pin, its analog input fed by the
// device's crossbars, the legacy dialogs, and the frame source of the streaming thread.
// Copies a text into a caller's buffer, cut to fit and always terminated.
void CopyAnswer(const std::string &text, LPSTR buffer, DWORD size) {
    // Callers may pass no buffer when they don't want the text. This check also keeps size - 1
    // below from wrapping round.
    if (buffer == nullptr || size == 0) {
        return;
    }
    // One byte is kept for the terminator: a text of 10 bytes in a buffer of 8 is cut to 7.
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// Filter calls such as format, routing and dialogs act on the shared DeviceState, while the
// streaming thread calls Pump, which pulls due frames from that state into one buffer and delivers
// them to the connected pins. The crossbars and tuners are created here, handed out through
// Companions and connected by LinkCompanions.
class CaptureFilter : public DeviceFilter,
                      public StreamSource,
                      public IAMVfwCaptureDialogs,
                      public ISpecifyPropertyPages,
                      public IAMDeviceControls {
public:
    explicit CaptureFilter(std::shared_ptr<DeviceState> newState)
        : DeviceFilter(CLSID_CaptureFilter, std::move(newState)) {
        const DeviceBlueprint &blueprint = device->Blueprint();
        capturePin = static_cast<CapturePin *>(AddPin(std::make_unique<CapturePin>(
            this, device.get(), blueprint.capturePinName, PIN_CATEGORY_CAPTURE)));
        // The preview pin is optional and previewPin stays null without it, so uses of it must
        // test for null first.
        if (blueprint.previewPin) {
            previewPin = static_cast<CapturePin *>(AddPin(std::make_unique<CapturePin>(
                this, device.get(), u"Preview", PIN_CATEGORY_PREVIEW)));
        }
        // The analog input exists only together with at least one crossbar. Without one, analogIn
        // stays null and the crossbar and tuner lists stay empty.
        if (!blueprint.crossbars.empty()) {
            analogIn = AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"Analog Video In",
                                                        PIN_CATEGORY_ANALOGVIDEOIN));
            for (size_t i = 0; i < blueprint.crossbars.size(); ++i) {
                crossbars.push_back(new CrossbarFilter(device, static_cast<int>(i)));
                // Takes the filter's own reference, which the destructor gives back. A graph that
                // adds the crossbar holds further references, so the crossbar may live on after
                // this filter.
                crossbars.back()->AddRef();
                for (const CrossbarInputBlueprint &input : blueprint.crossbars[i].inputs) {
                    // One tuner is made for each input marked for it, in order of crossbar and
                    // then input. LinkCompanions hands them out in the same order.
                    if (input.tunerUpstream) {
                        tuners.push_back(new TunerFilter(device));
                        tuners.back()->AddRef();
                    }
                }
            }
        }
    }
    ~CaptureFilter() override {
        for (CrossbarFilter *crossbar : crossbars) {
            crossbar->Release();
        }
        for (TunerFilter *tuner : tuners) {
            tuner->Release();
        }
    }

    HRESULT QueryInterface(REFIID iid, void **object) override {
        return FilterBase::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return FilterBase::AddRef(); }
    ULONG Release() override { return FilterBase::Release(); }

    // Frame delivery is open to any client that asks for it, while dialogs, pages and device
    // controls appear only if the device has them. The controls are tested on the live device
    // state, not on the blueprint.
    HRESULT LookupFilterInterface(REFIID iid, void **object) override {
        const DeviceBlueprint &blueprint = device->Blueprint();
        if (iid == IID_MediaStreamSource) {
            *object = static_cast<StreamSource *>(this);
        } else if (iid == IID_IAMVfwCaptureDialogs && blueprint.legacyDialogs != 0) {
            *object = static_cast<IAMVfwCaptureDialogs *>(this);
        } else if (iid == IID_ISpecifyPropertyPages && !blueprint.filterPages.empty()) {
            *object = static_cast<ISpecifyPropertyPages *>(this);
        } else if (iid == IID_IAMDeviceControls && !device->Controls().empty()) {
            *object = static_cast<IAMDeviceControls *>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // --- IAMDeviceControls
    HRESULT GetControlCount(LONG *count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(device->Controls().size());
        return S_OK;
    }
    HRESULT GetControlInfo(LONG index, DeviceControlInfo *info) override {
        // This takes a copy of the list, so the range check and the read below work on the same
        // controls even if the device's list changes in between.
        const auto controls = device->Controls();
        if (info == nullptr) {
            return E_POINTER;
        }
        if (index < 0 || static_cast<size_t>(index) >= controls.size()) {
            return E_INVALIDARG;
        }
        *info = controls[static_cast<size_t>(index)].info;
        return S_OK;
    }
    // Three outcomes are kept apart: S_OK with the name, S_FALSE if the control exists but has no
    // such menu value, and E_INVALIDARG if no control has this id. The name buffer is written only
    // for S_OK.
    HRESULT GetMenuItemName(DWORD id, LONG value, LPSTR name, DWORD size) override {
        if (name == nullptr || size == 0) {
            return E_POINTER;
        }
        for (const DeviceState::Control &control : device->Controls()) {
            if (control.info.id != id) {
                continue;
            }
            for (const auto &[itemValue, itemName] : control.menu) {
                if (itemValue == value) {
                    CopyAnswer(itemName, name, size);
                    return S_OK;
                }
            }
            return S_FALSE;
        }
        return E_INVALIDARG;
    }
    HRESULT GetControl(DWORD id, LONG *value, LPSTR answer, DWORD answerSize) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        std::string text;
        const HRESULT hr = device->GetControl(id, value, &text);
        // The device's text is copied out before the result is returned and whether or not the
        // call failed, so a caller can show what the device said about a failure.
        CopyAnswer(text, answer, answerSize);
        return hr;
    }
    HRESULT SetControl(DWORD id, LONG value, LPSTR answer, DWORD answerSize) override {
        std::string text;
        const HRESULT hr = device->SetControl(id, value, &text);
        CopyAnswer(text, answer, answerSize);
        return hr;
    }

    std::u16string DefaultName() const override { return device->Blueprint().friendlyName; }

    // A null graph means the filter is leaving, and then the device isn't asked. When joining, the
    // device comes first: if it refuses, FilterBase doesn't hear of the graph and the filter stays
    // outside it.
    HRESULT JoinFilterGraph(IFilterGraph *joined, LPCWSTR name) override {
        if (joined != nullptr) {
            const HRESULT taken = device->JoinGraph();
            if (FAILED(taken)) {
                return taken;
            }
        }
        return FilterBase::JoinFilterGraph(joined, name);
    }

    // Lists the upstream filters with their names, crossbars before tuners. They are only listed
    // here; LinkCompanions makes the connections.
    std::vector<std::pair<ComPtr<IBaseFilter>, std::u16string>> Companions() override {
        std::vector<std::pair<ComPtr<IBaseFilter>, std::u16string>> result;
        for (CrossbarFilter *crossbar : crossbars) {
            result.emplace_back(ComPtr<IBaseFilter>(static_cast<IBaseFilter *>(crossbar)),
                                crossbar->DefaultName());
        }
        for (TunerFilter *tuner : tuners) {
            result.emplace_back(ComPtr<IBaseFilter>(static_cast<IBaseFilter *>(tuner)),
                                tuner->DefaultName());
        }
        return result;
    }

    // Connects the analog chain from the tuners through the crossbars to the capture filter. Pins
    // that are already connected are left alone, so a repeated call fills in just what is missing.
    void LinkCompanions() override {
        const DeviceBlueprint &blueprint = device->Blueprint();
        // Without crossbars there is no first one to ask, so an empty type stands in. It isn't
        // used, because the loop below then has no rounds.
        VideoType analog = crossbars.empty() ? VideoType{} : crossbars[0]->OfferedTypes(nullptr)[0];
        size_t tunerIndex = 0;
        for (size_t i = 0; i < crossbars.size(); ++i) {
            // The capture filter is fed by output 0 of the first crossbar; the other crossbars
            // reach it only through that one.
            if (i == 0 && !analogIn->IsConnected()) {
                PinBase::Link(crossbars[0]->OutputPin(0), analogIn, analog);
            }
            for (size_t k = 0; k < blueprint.crossbars[i].inputs.size(); ++k) {
                const CrossbarInputBlueprint &input = blueprint.crossbars[i].inputs[k];
                PinBase *pin = crossbars[i]->InputPin(k);
                // An upstream crossbar must have a higher index than the one it feeds, which rules
                // out a crossbar feeding itself or a loop. For crossbar 0 of two, an upstream
                // value of 1 is linked, while 0 or 2 falls through to the tuner test.
                if (input.upstreamCrossbar > static_cast<int>(i) &&
                    input.upstreamCrossbar < static_cast<int>(crossbars.size())) {
                    PinBase *upstream = crossbars[input.upstreamCrossbar]->OutputPin(0);
                    // Both ends must be free, since output 0 of the upstream crossbar can feed a
                    // single input. If two inputs name the same upstream crossbar, the first one
                    // gets it.
                    if (!pin->IsConnected() && !upstream->IsConnected()) {
                        PinBase::Link(upstream, pin, analog);
                    }
                } else if (input.tunerUpstream && tunerIndex < tuners.size()) {
                    // The index moves on even if the input turns out to be connected already.
                    // Otherwise a later input would be given the tuner that belongs to this one.
                    PinBase *tunerOut = tuners[tunerIndex++]->PinAt(0);
                    if (!pin->IsConnected()) {
                        PinBase::Link(tunerOut, pin, analog);
                    }
                }
            }
        }
    }

    // The device's current type comes first. An interleaved device also offers the same format as
    // plain video, for downstream filters that don't take interleaved data.
    std::vector<VideoType> OfferedTypes(const PinBase *) override {
        std::vector<VideoType> types{capturePin->CurrentType()};
        if (device->Blueprint().interleaved) {
            types.push_back(VideoType::FromFormat(device->Format(), MEDIATYPE_Video));
        }
        return types;
    }
    // The analog input is this filter's one input pin, so analog video is the only major type to
    // accept.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return type.major == MEDIATYPE_AnalogVideo;
    }
    // Connecting a capture or preview pin needs the device's consent, which may fail; the analog
    // input doesn't touch the capture side and passes at once.
    HRESULT CanConnect(const PinBase *pin) override {
        return pin != analogIn ? device->ConnectCapture() : S_OK;
    }

    // The device runs only in the running state: it starts on entry and stops on leaving, also
    // when going to paused. Changes between stopped and paused do nothing here. State() still
    // gives the old state during this call, which is how the direction of the change is found.
    HRESULT OnStateChange(FILTER_STATE newState) override {
        if (newState == State_Running && State() != State_Running) {
            // Presence is checked before the start, so a device that has been unplugged is
            // reported as lost and not as some failure to start.
            if (!device->StillPresent()) {
                return VFW_E_DEVICE_LOST;
            }
            HRESULT hr = device->Start();
            if (FAILED(hr)) {
                return hr;
            }
        } else if (newState != State_Running && State() == State_Running) {
            return device->Stop();
        }
        return S_OK;
    }

    // --- StreamSource (streaming thread)
    void AttachWaker(std::function<void()> waker) override {
        device->AttachWaker(std::move(waker));
    }
    std::optional<Clock::time_point> NextDue() override { return device->NextDue(); }
    // Delivers what is due at the given stream time and returns when the device has nothing more
    // for now. False is returned only for a lost device, with the reason set; true means the
    // thread may wait and call again.
    bool Pump(double seconds, HRESULT *reason) override {
        if (!device->StillPresent()) {
            *reason = VFW_E_DEVICE_LOST;
            return false;
        }
        for (;;) {
            // Asked before each frame, so a frame becomes wanted at most one frame late.
            const bool wanted = capturePin->PeerWantsFrames() ||
                                (previewPin != nullptr && previewPin->PeerWantsFrames());
            // If no peer wants frames, the device passes over the frame and the buffer isn't
            // filled. Either call returning false ends this round, so several frames that have
            // fallen due are worked off in one call.
            if (!(wanted ? device->NextFrame(seconds, &buffer) : device->SkipFrame(seconds))) {
                return true;
            }
            // A streaming thread that was left behind by Stop delivers nothing more.
            if (State() != State_Running) {
                return true;
            }
            if (wanted) {
                // Frames of another size than the connection (a format change in flight) are
                // not handed on: downstream relies on the connected size.
                DeliverOn(capturePin, seconds);
                if (previewPin != nullptr) {
                    DeliverOn(previewPin, seconds);
                }
                device->CountDelivered();
            } else {
                device->CountSkipped();
            }
            device->SourceDelivering();
        }
    }
    std::u16string SourceName() override { return device->Blueprint().friendlyName; }
    std::vector<Problem> TakeProblems() override { return device->TakeProblems(); }
    int WaitDescriptor() override { return device->WaitDescriptor(); }

    // --- IAMVfwCaptureDialogs
    HRESULT HasDialog(int dialog) override {
        // Dialogs are bits of a mask, so the test succeeds if the device has any of the bits asked
        // for. A missing dialog is S_FALSE, not an error.
        return (device->Blueprint().legacyDialogs & dialog) != 0 ? S_OK : S_FALSE;
    }
    HRESULT ShowDialog(int dialog, HWND owner) override {
        if ((device->Blueprint().legacyDialogs & dialog) == 0) {
            return E_INVALIDARG;
        }
        if (State() != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        // The request is recorded once it is known to be valid and before anything is shown, so it
        // counts whether or not a presenter is present.
        device->RecordDialog(dialog);
        // A presenter, if there is one, takes over entirely and its result is returned. Without
        // one, the format dialog behaves as if the user had confirmed the blueprint's format, and
        // other dialogs simply succeed.
        if (DialogPresenter *presenter = CurrentPresenter()) {
            return presenter->ShowDriverDialog(owner, dialog, this);
        }
        if (dialog == VfwCaptureDialog_Format && device->Blueprint().formatDialogChangesFormat) {
            return capturePin->ApplyFormatFromDialog(device->Blueprint().formatDialogResult);
        }
        return S_OK;
    }
    HRESULT SendDriverMessage(int, int, LONG, LONG) override { return E_NOTIMPL; }

    HRESULT GetPages(CAUUID *pages) override {
        return CopyPages(device->Blueprint().filterPages, pages);
    }

private:
    void DeliverOn(CapturePin *pin, double seconds) {
        if (!pin->IsConnected()) {
            return;
        }
        const VideoType &type = pin->ConnectedType();
        // The buffer must hold exactly one frame of the connected type. If the device has moved to
        // 320x240 while this pin is still connected at 640x480, the sizes differ and the pin gets
        // nothing.
        if (buffer.size() != FrameBytesOf(type.subtype, type.Width(), type.Height())) {
            return;
        }
        Frame frame;
        // The frame only points into the shared buffer, which the next frame overwrites, so a
        // receiver that needs the data beyond the Deliver call must copy it.
        frame.data = buffer.data();
        frame.length = buffer.size();
        frame.seconds = seconds;
        // Converts seconds to units of 100 nanoseconds: 0.5 seconds becomes 5000000.
        frame.start = static_cast<REFERENCE_TIME>(seconds * 10000000.0);
        pin->Deliver(frame);
    }

    CapturePin *capturePin = nullptr;
    CapturePin *previewPin = nullptr;
    PinBase *analogIn = nullptr;
    std::vector<CrossbarFilter *> crossbars;  // counted
    std::vector<TunerFilter *> tuners;        // counted
    std::vector<BYTE> buffer;                 // streaming thread only
};

}  // namespace

HRESULT CreateCaptureFilter(std::shared_ptr<DeviceState> device, REFIID iid, void **object) {
    auto *filter = new CaptureFilter(std::move(device));
    // Holds the filter while it is being queried. After the Release, the reference given out by
    // QueryInterface is what keeps it alive; if the query failed there is none, and the filter
    // goes away here.
    filter->AddRef();
    HRESULT hr = filter->QueryInterface(iid, object);
    filter->Release();
    return hr;
}

}  // namespace tovrek::media
