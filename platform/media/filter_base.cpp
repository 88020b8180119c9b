// Pins and filters: connection negotiation, pin categories, filter state and pin enumeration.
#include <algorithm>
#include <cstring>

#include "platform/media/enumerators.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// Negotiates video types between output and input pins and keeps the run state and graph
// membership that the negotiation checks. Connect on an output offers its filter's types one by
// one to ReceiveConnection on the input, and on success each end stores its peer, a reference on
// it and the agreed type. Deliver then passes frames over that link into the receiving filter.
// Pins have no count of their own but use their filter's, so a link keeps both filters alive until
// BreakLocal has run on each end.
bool SameGraph(const PinBase *a, const PinBase *b) {
    // Two filters outside any graph would compare equal as null pointers, so the null test comes
    // first.
    return a->Filter()->Graph() != nullptr && a->Filter()->Graph() == b->Filter()->Graph();
}

// A partly given type (GUID_NULL fields and no format block) matches a full one.
bool Matches(const VideoType &wanted, const VideoType &offered) {
    if (wanted.major != GUID_NULL && wanted.major != offered.major) {
        return false;
    }
    if (wanted.subtype != GUID_NULL && wanted.subtype != offered.subtype) {
        return false;
    }
    if (wanted.formatType != GUID_NULL && wanted.formatType != offered.formatType) {
        return false;
    }
    // Sizes count only when both sides carry a header: a wanted 640x480 refuses an offered
    // 1280x720, but a wanted type without a header takes either. Heights are compared with their
    // sign, so 480 and -480 differ.
    if (wanted.hasHeader && offered.hasHeader &&
        (wanted.header.bmiHeader.biWidth != offered.header.bmiHeader.biWidth ||
         wanted.header.bmiHeader.biHeight != offered.header.bmiHeader.biHeight)) {
        return false;
    }
    return true;
}

}  // namespace

// Returns a borrowed pointer, or null for a null pin or one that does not answer the private IID.
PinBase *AsOurPin(IPin *pin) {
    if (pin == nullptr) {
        return nullptr;
    }
    void *ours = nullptr;
    if (FAILED(pin->QueryInterface(IID_MediaPinBase, &ours))) {
        return nullptr;
    }
    // The cast from void is valid only because QueryInterface stores a plain PinBase pointer for
    // this IID; storing another base there would shift the address.
    auto *result = static_cast<PinBase *>(ours);
    result->Release();  // the caller's reference on `pin` keeps it alive
    return result;
}

FilterBase *AsOurFilter(IBaseFilter *filter) {
    if (filter == nullptr) {
        return nullptr;
    }
    void *ours = nullptr;
    if (FAILED(filter->QueryInterface(IID_MediaFilterBase, &ours))) {
        return nullptr;
    }
    auto *result = static_cast<FilterBase *>(ours);
    // Drops the reference QueryInterface added, so the result is valid only as long as the caller
    // holds `filter`.
    result->Release();
    return result;
}

// ---------------------------------------------------------------------------------------------

PinBase::PinBase(FilterBase *newFilter, PIN_DIRECTION newDirection, std::u16string newName,
                 const GUID &newCategory)
    : filter(newFilter), direction(newDirection), name(std::move(newName)), category(newCategory) {}

HRESULT PinBase::QueryInterface(REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // A pin without a category hides IKsPropertySet, so nobody gets that interface from here only
    // to read GUID_NULL as the category.
    if (iid == IID_IUnknown || iid == IID_IPin) {
        *object = static_cast<IPin *>(this);
    } else if (iid == IID_IKsPropertySet && category != GUID_NULL) {
        *object = static_cast<IKsPropertySet *>(this);
    } else if (iid == IID_MediaPinBase) {
        *object = this;
    } else {
        // This return skips the AddRef below, so an override has to count the interface it hands
        // out.
        return LookupPinInterface(iid, object);
    }
    AddRef();
    return S_OK;
}

HRESULT PinBase::LookupPinInterface(REFIID, void **) {
    return E_NOINTERFACE;
}

// The filter owns its pins, so a reference on a pin has to keep the whole filter alive.
ULONG PinBase::AddRef() {
    return filter->AddRef();
}
ULONG PinBase::Release() {
    return filter->Release();
}

// Only the output end drives a connection. The checks run before any type is offered, so a failure
// there leaves both pins as they were.
HRESULT PinBase::Connect(IPin *receivePin, const AM_MEDIA_TYPE *type) {
    if (receivePin == nullptr) {
        return E_POINTER;
    }
    if (direction != PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (peer != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    PinBase *input = AsOurPin(receivePin);
    if (input == nullptr || input->direction != PINDIR_INPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (!SameGraph(this, input)) {
        return VFW_E_NOT_IN_GRAPH;
    }
    if (filter->State() != State_Stopped || input->filter->State() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    HRESULT hr = filter->CanConnect(this);
    if (FAILED(hr)) {
        return hr;
    }
    VideoType wanted;
    if (type != nullptr && !VideoType::FromMediaType(*type, &wanted)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // Offers are tried in the filter's order and the first one accepted wins, so that order is the
    // filter's preference.
    for (const VideoType &offered : filter->OfferedTypes(this)) {
        // A partial type only narrows the offers; what is proposed and stored is the complete
        // offered type.
        if (type != nullptr && !Matches(wanted, offered)) {
            continue;
        }
        AM_MEDIA_TYPE candidate;
        if (FAILED(offered.ToMediaType(&candidate))) {
            return E_OUTOFMEMORY;
        }
        hr = input->ReceiveConnection(this, &candidate);
        FreeMediaType(candidate);
        if (hr == S_OK) {
            // Mirrors the reference ReceiveConnection took on this pin. Each end's BreakLocal
            // gives back its own one.
            input->AddRef();
            peer = input;
            connectedType = offered;
            filter->OnConnected(this);
            return S_OK;
        }
        // Only a refused type moves on to the next offer. Any other result, such as an input
        // already connected, would be the same for each type.
        if (hr != VFW_E_TYPE_NOT_ACCEPTED) {
            return hr;
        }
    }
    // Also reached when the filter offers nothing or no offer matches `type`. The graph's Connect
    // takes this code as the cue to try a format converter.
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT PinBase::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *type) {
    if (connector == nullptr || type == nullptr) {
        return E_POINTER;
    }
    if (direction != PINDIR_INPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (peer != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    PinBase *output = AsOurPin(connector);
    if (output == nullptr || output->direction != PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (filter->State() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    HRESULT hr = filter->CanConnect(this);
    if (FAILED(hr)) {
        return hr;
    }
    VideoType offered;
    // A type that cannot be parsed gets the same code as a refused one, so the connecting pin goes
    // on to its next offer.
    if (!VideoType::FromMediaType(*type, &offered) || !filter->AcceptsType(this, offered)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    output->AddRef();
    peer = output;
    connectedType = offered;
    // Runs before the output has set its own peer, so this hook sees only the input's half of the
    // link.
    filter->OnConnected(this);
    return S_OK;
}

// Joins two pins directly, without asking about state, graph or type, so the caller answers for
// all three. Links either pin already has are dropped first.
void PinBase::Link(PinBase *output, PinBase *input, const VideoType &type) {
    output->BreakLocal();
    input->BreakLocal();
    input->AddRef();
    output->peer = input;
    output->connectedType = type;
    output->AddRef();
    input->peer = output;
    input->connectedType = type;
    // Both halves are filled in before either hook runs, so each filter sees the finished link.
    output->filter->OnConnected(output);
    input->filter->OnConnected(input);
}

// Clears this end only. The peer still points here and holds its reference until its own
// BreakLocal, which is why the graph breaks both ends.
void PinBase::BreakLocal() {
    if (peer == nullptr) {
        return;
    }
    // The peer is cleared before the hook, so OnDisconnected sees an unconnected pin and a nested
    // call returns at once.
    PinBase *old = std::exchange(peer, nullptr);
    connectedType = VideoType{};
    filter->OnDisconnected(this);
    // Comes last because it may drop the final reference on the peer's filter.
    old->Release();
}

// A dry run of Retype that changes nothing on the pins: it asks each filter downstream whether it
// accepts the type it would get. An unconnected output has nobody to object.
bool PinBase::CanRetype(PinBase *output, const VideoType &type) {
    PinBase *input = output->peer;
    if (input == nullptr) {
        return true;
    }
    FilterBase *next = input->filter;
    if (!next->AcceptsType(input, type)) {
        return false;
    }
    for (size_t i = 0; i < next->PinCount(); ++i) {
        PinBase *pin = next->PinAt(i);
        // The next filter may turn its input type into another output type, so each branch is
        // checked with its own translated type.
        if (pin->direction == PINDIR_OUTPUT && pin->peer != nullptr &&
            !CanRetype(pin, next->OutputTypeFor(pin, type))) {
            return false;
        }
    }
    return true;
}

// Stores the new type on both ends and repeats this downstream. It asks nobody, so CanRetype has
// to have agreed first; otherwise part of the chain could hold a type its filter refuses.
void PinBase::Retype(PinBase *output, const VideoType &type) {
    PinBase *input = output->peer;
    if (input == nullptr) {
        return;
    }
    output->connectedType = type;
    input->connectedType = type;
    FilterBase *next = input->filter;
    for (size_t i = 0; i < next->PinCount(); ++i) {
        PinBase *pin = next->PinAt(i);
        if (pin->direction == PINDIR_OUTPUT && pin->peer != nullptr) {
            Retype(pin, next->OutputTypeFor(pin, type));
        }
    }
}

// Breaks this end only, so a full disconnect takes a call on each pin. An unconnected pin gives
// S_FALSE, which still passes SUCCEEDED.
HRESULT PinBase::Disconnect() {
    if (peer == nullptr) {
        return S_FALSE;
    }
    if (filter->State() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    BreakLocal();
    return S_OK;
}

HRESULT PinBase::ConnectedTo(IPin **pin) {
    if (pin == nullptr) {
        return E_POINTER;
    }
    *pin = nullptr;
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    // The caller receives this reference and must release it.
    peer->AddRef();
    *pin = static_cast<IPin *>(peer);
    return S_OK;
}

HRESULT PinBase::ConnectionMediaType(AM_MEDIA_TYPE *type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    // Cleared before the connection check, so on VFW_E_NOT_CONNECTED the caller holds an empty
    // type with no format block to free.
    std::memset(type, 0, sizeof(*type));
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return connectedType.ToMediaType(type);
}

HRESULT PinBase::QueryPinInfo(PIN_INFO *info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    std::memset(info, 0, sizeof(*info));
    // The reference goes out with pFilter, and the caller must release it.
    filter->AddRef();
    info->pFilter = filter;
    info->dir = direction;
    // One unit stays free for the terminator, which the memset has already written. With a
    // MAX_PIN_NAME of 128, a 200-unit name is cut to 127.
    size_t length = std::min<size_t>(name.size(), MAX_PIN_NAME - 1);
    std::memcpy(info->achName, name.data(), length * sizeof(WCHAR));
    return S_OK;
}

HRESULT PinBase::QueryDirection(PIN_DIRECTION *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    *result = direction;
    return S_OK;
}

// The id is the pin's name, which is what FindPin compares, so an id from here leads back to a pin
// of that name.
HRESULT PinBase::QueryId(LPWSTR *id) {
    if (id == nullptr) {
        return E_POINTER;
    }
    *id = CoTaskStrDup(name);
    return *id == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Refusal is S_FALSE, not an error, so callers must compare with S_OK. An input asks its filter,
// while an output looks for a match among its offers and so takes partial types too.
HRESULT PinBase::QueryAccept(const AM_MEDIA_TYPE *type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    VideoType wanted;
    if (!VideoType::FromMediaType(*type, &wanted)) {
        return S_FALSE;
    }
    if (direction == PINDIR_INPUT) {
        return filter->AcceptsType(this, wanted) ? S_OK : S_FALSE;
    }
    for (const VideoType &offered : filter->OfferedTypes(this)) {
        if (Matches(wanted, offered)) {
            return S_OK;
        }
    }
    return S_FALSE;
}

// An input pin gives an empty enumerator rather than an error, since only outputs propose types.
HRESULT PinBase::EnumMediaTypes(IEnumMediaTypes **types) {
    if (types == nullptr) {
        return E_POINTER;
    }
    std::vector<VideoType> offered;
    if (direction == PINDIR_OUTPUT) {
        offered = filter->OfferedTypes(this);
    }
    return CreateMediaTypeEnumerator(std::move(offered), types);
}

HRESULT PinBase::QueryInternalConnections(IPin **, ULONG *) {
    return E_NOTIMPL;
}

HRESULT PinBase::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
    return E_NOTIMPL;
}

HRESULT PinBase::Get(REFGUID propertySet, DWORD id, LPVOID, DWORD, LPVOID propertyData,
                     DWORD dataLength, DWORD *returned) {
    if (propertySet != AMPROPSETID_Pin) {
        return VFW_E_PROP_SET_UNSUPPORTED;
    }
    if (id != AMPROPERTY_PIN_CATEGORY) {
        return VFW_E_PROP_ID_UNSUPPORTED;
    }
    if (propertyData == nullptr) {
        return E_POINTER;
    }
    // A larger buffer is fine; only the GUID's size is written and reported.
    if (dataLength < sizeof(GUID)) {
        return E_INVALIDARG;
    }
    std::memcpy(propertyData, &category, sizeof(GUID));
    if (returned != nullptr) {
        *returned = sizeof(GUID);
    }
    return S_OK;
}

// Reports the category as read-only, in line with Set, which accepts nothing.
HRESULT PinBase::QuerySupported(REFGUID propertySet, DWORD id, DWORD *typeSupport) {
    if (propertySet != AMPROPSETID_Pin) {
        return VFW_E_PROP_SET_UNSUPPORTED;
    }
    if (id != AMPROPERTY_PIN_CATEGORY) {
        return VFW_E_PROP_ID_UNSUPPORTED;
    }
    if (typeSupport != nullptr) {
        *typeSupport = KSPROPERTY_SUPPORT_GET;
    }
    return S_OK;
}

// Receive runs on the calling thread, so a slow receiver holds up the sender. The frame is passed
// by reference, and without a peer it is dropped.
void PinBase::Deliver(Frame &frame) {
    if (peer != nullptr) {
        peer->filter->Receive(peer, frame);
    }
}

bool PinBase::PeerWantsFrames() const {
    return peer != nullptr && peer->filter->WantsFrames(peer);
}

// ---------------------------------------------------------------------------------------------

FilterBase::FilterBase(const CLSID &newClassId) : classId(newClassId) {}

// The returned pointer is borrowed. It survives later additions because the vector moves the
// owning pointers, not the pins.
PinBase *FilterBase::AddPin(std::unique_ptr<PinBase> pin) {
    pins.push_back(std::move(pin));
    return pins.back().get();
}

HRESULT FilterBase::QueryInterface(REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IMediaFilter ||
        iid == IID_IBaseFilter) {
        *object = static_cast<IBaseFilter *>(this);
    } else if (iid == IID_MediaFilterBase) {
        *object = this;
    } else {
        HRESULT hr = LookupFilterInterface(iid, object);
        // An override may have written to the output before failing, and COM callers expect null
        // then.
        if (FAILED(hr)) {
            *object = nullptr;
        }
        return hr;  // LookupFilterInterface counts what it hands out
    }
    AddRef();
    return S_OK;
}

HRESULT FilterBase::LookupFilterInterface(REFIID, void **) {
    return E_NOINTERFACE;
}

HRESULT FilterBase::GetClassID(CLSID *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    *result = classId;
    return S_OK;
}

// Runs before `state` is updated, so an override still sees the old state. A failure keeps the
// filter from pausing or running.
HRESULT FilterBase::OnStateChange(FILTER_STATE) {
    return S_OK;
}

HRESULT FilterBase::Stop() {
    HRESULT hr = OnStateChange(State_Stopped);
    state = State_Stopped;  // a filter that fails to stop is stopped all the same
    return hr;
}

HRESULT FilterBase::Pause() {
    HRESULT hr = OnStateChange(State_Paused);
    if (SUCCEEDED(hr)) {
        state = State_Paused;
    }
    return hr;
}

HRESULT FilterBase::Run(REFERENCE_TIME) {
    HRESULT hr = OnStateChange(State_Running);
    if (SUCCEEDED(hr)) {
        state = State_Running;
    }
    return hr;
}

// Pause and Run finish their change before returning, so there is nothing to wait for and the
// timeout is ignored.
HRESULT FilterBase::GetState(DWORD, FILTER_STATE *result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    *result = state.load();
    return S_OK;
}

HRESULT FilterBase::GetSyncSource(IReferenceClock **clock) {
    if (clock == nullptr) {
        return E_POINTER;
    }
    *clock = nullptr;
    return S_OK;
}

HRESULT FilterBase::EnumPins(IEnumPins **result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    // The enumerator gets a snapshot, so pins added later do not show up in it.
    std::vector<ComPtr<IPin>> list;
    for (auto &pin : pins) {
        list.emplace_back(static_cast<IPin *>(pin.get()));
    }
    return CreateEnumerator<IEnumPins, IPin>(IID_IEnumPins, std::move(list), result);
}

HRESULT FilterBase::FindPin(LPCWSTR id, IPin **pin) {
    if (id == nullptr || pin == nullptr) {
        return E_POINTER;
    }
    *pin = nullptr;
    for (auto &candidate : pins) {
        // The match is exact, including case, and the pin added first wins if names repeat.
        if (candidate->Name() == id) {
            candidate->AddRef();
            *pin = static_cast<IPin *>(candidate.get());
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT FilterBase::QueryFilterInfo(FILTER_INFO *info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    std::memset(info, 0, sizeof(*info));
    size_t length = std::min<size_t>(graphName.size(), MAX_FILTER_NAME - 1);
    std::memcpy(info->achName, graphName.data(), length * sizeof(WCHAR));
    // Outside a graph the call still succeeds, with pGraph left null. Otherwise the caller must
    // release the graph.
    if (graph != nullptr) {
        graph->AddRef();
        info->pGraph = graph;
    }
    return S_OK;
}

HRESULT FilterBase::JoinFilterGraph(IFilterGraph *newGraph, LPCWSTR name) {
    // Not counted, because the graph already holds its filters and a reference back would keep
    // both alive forever. The graph must therefore call this with null before it goes, as its
    // destructor does.
    graph = newGraph;
    graphName = (newGraph != nullptr && name != nullptr) ? std::u16string(name) : u"";
    return S_OK;
}

HRESULT FilterBase::QueryVendorInfo(LPWSTR *vendorInfo) {
    if (vendorInfo != nullptr) {
        *vendorInfo = nullptr;
    }
    return E_NOTIMPL;
}

// With these two defaults a filter connects to nothing by negotiation: its outputs have no types
// to offer and its inputs refuse each one.
std::vector<VideoType> FilterBase::OfferedTypes(const PinBase *) {
    return {};
}
bool FilterBase::AcceptsType(const PinBase *, const VideoType &) {
    return false;
}

}  // namespace tovrek::media
