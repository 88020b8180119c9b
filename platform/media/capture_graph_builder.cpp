// The capture graph builder: finding interfaces and pins around a capture filter, and rendering a
// capture or preview stream.
#include <deque>
#include <set>

#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// A connected pin is judged only by the type it is connected with; whatever else its filter offers
// no longer counts. An unconnected pin matches when at least one offered type has the wanted major
// type, so an empty list matches nothing.
bool PinOfferedAs(PinBase *pin, const GUID &major) {
    if (pin->IsConnected()) {
        return pin->ConnectedType().major == major;
    }
    for (const VideoType &type : pin->Filter()->OfferedTypes(pin)) {
        if (type.major == major) {
            return true;
        }
    }
    return false;
}

// All conditions must hold together. A null or GUID_NULL category or type places no restriction,
// and `unconnected` set to false accepts connected and free pins alike.
bool PinMatches(PinBase *pin, PIN_DIRECTION direction, const GUID *category, const GUID *type,
                bool unconnected) {
    if (pin->Direction() != direction) {
        return false;
    }
    if (category != nullptr && *category != GUID_NULL && pin->Category() != *category) {
        return false;
    }
    if (type != nullptr && *type != GUID_NULL && !PinOfferedAs(pin, *type)) {
        return false;
    }
    return !(unconnected && pin->IsConnected());
}

// The filter is asked before its pins, so an interface that both have comes from the filter. Pins
// are asked in index order, whatever their direction or connection.
HRESULT QueryFilterAndPins(FilterBase *filter, REFIID iid, void **object) {
    if (SUCCEEDED(filter->QueryInterface(iid, object))) {
        return S_OK;
    }
    for (size_t i = 0; i < filter->PinCount(); ++i) {
        if (SUCCEEDED(filter->PinAt(i)->QueryInterface(iid, object))) {
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// Breadth-first over the filters connected upstream (inputs) or downstream (outputs) of
// `start`, not including it.
HRESULT SearchConnected(FilterBase *start, PIN_DIRECTION through, REFIID iid, void **object) {
    // `seen` starts with `start`, so a loop in the graph cannot lead back to it, and a filter
    // reached through two pins is asked and queued once. Without it a loop would keep the queue
    // from emptying.
    std::set<FilterBase *> seen{start};
    std::deque<FilterBase *> queue{start};
    while (!queue.empty()) {
        FilterBase *filter = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < filter->PinCount(); ++i) {
            PinBase *pin = filter->PinAt(i);
            if (pin->Direction() != through || pin->Peer() == nullptr) {
                continue;
            }
            FilterBase *next = pin->Peer()->Filter();
            if (!seen.insert(next).second) {
                continue;
            }
            // Filters are asked when discovered, so nearer ones win: if A feeds B and C, and B
            // feeds D, a downstream search from A asks B, C, then D.
            if (SUCCEEDED(QueryFilterAndPins(next, iid, object))) {
                return S_OK;
            }
            queue.push_back(next);
        }
    }
    return E_NOINTERFACE;
}

// Built on the caller's thread and used there only.
class CaptureGraphBuilder : public RefCounted, public ICaptureGraphBuilder2 {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_ICaptureGraphBuilder2) {
            return E_NOINTERFACE;
        }
        *object = static_cast<ICaptureGraphBuilder2 *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // The graph can be set only once. After an earlier success here, or after GetFiltergraph has
    // created one, the call answers E_UNEXPECTED.
    HRESULT SetFiltergraph(IGraphBuilder *newGraph) override {
        if (newGraph == nullptr) {
            return E_POINTER;
        }
        HRESULT fault = FaultResult(GraphFault::kSetFiltergraph);
        if (FAILED(fault)) {
            return fault;
        }
        if (graph) {
            return E_UNEXPECTED;
        }
        graph = ComPtr<IGraphBuilder>(newGraph);
        return S_OK;
    }

    // The first request creates a graph if none was set; later requests return the same one. The
    // caller gets the reference of a detached copy, while the member keeps its own.
    HRESULT GetFiltergraph(IGraphBuilder **result) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        *result = nullptr;
        if (!graph) {
            HRESULT hr = CreateFilterGraph(IID_IGraphBuilder, graph.PutVoid());
            if (FAILED(hr)) {
                return hr;
            }
        }
        *result = ComPtr<IGraphBuilder>(graph).Detach();
        return S_OK;
    }

    // Capture to files is not part of this layer.
    HRESULT SetOutputFileName(const GUID *, LPCWSTR, IBaseFilter **multiplexer,
                              IFileSinkFilter **sink) override {
        if (multiplexer != nullptr) {
            *multiplexer = nullptr;
        }
        if (sink != nullptr) {
            *sink = nullptr;
        }
        return E_NOTIMPL;
    }

    // The two LOOK_ categories search one side only and never ask the filter itself. Any other
    // category narrows the first step to one output pin and then the filter; no category asks the
    // filter and all its pins. Both of these then go on to the neighbours.
    HRESULT FindInterface(const GUID *category, const GUID *type, IBaseFilter *filter, REFIID iid,
                          void **object) override {
        if (object == nullptr || filter == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // A filter that AsOurFilter does not recognise has no pin list to walk here, so it answers
        // for itself and the category and type are ignored.
        FilterBase *ours = AsOurFilter(filter);
        if (ours == nullptr) {
            return filter->QueryInterface(iid, object);
        }
        if (category != nullptr && *category == LOOK_UPSTREAM_ONLY) {
            return SearchConnected(ours, PINDIR_INPUT, iid, object);
        }
        if (category != nullptr && *category == LOOK_DOWNSTREAM_ONLY) {
            return SearchConnected(ours, PINDIR_OUTPUT, iid, object);
        }
        if (category != nullptr && *category != GUID_NULL) {
            PinBase *pin = nullptr;
            for (size_t i = 0; i < ours->PinCount() && pin == nullptr; ++i) {
                // The last argument lets connected pins match too, so the lookup also works once
                // the stream has been rendered.
                if (PinMatches(ours->PinAt(i), PINDIR_OUTPUT, category, type, false)) {
                    pin = ours->PinAt(i);
                }
            }
            // A category without a matching pin ends the search with E_FAIL; E_NOINTERFACE means
            // that nothing asked had the interface.
            if (pin == nullptr) {
                return E_FAIL;
            }
            if (SUCCEEDED(pin->QueryInterface(iid, object)) ||
                SUCCEEDED(filter->QueryInterface(iid, object))) {
                return S_OK;
            }
        } else if (SUCCEEDED(QueryFilterAndPins(ours, iid, object))) {
            return S_OK;
        }
        // Downstream goes first, so its filters win when both sides have the interface.
        if (SUCCEEDED(SearchConnected(ours, PINDIR_OUTPUT, iid, object)) ||
            SUCCEEDED(SearchConnected(ours, PINDIR_INPUT, iid, object))) {
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // Links the source pin, the optional compressor and the sink in that order. Only filters
    // created here are added to the graph; the source, the compressor and a given renderer are
    // not.
    HRESULT RenderStream(const GUID *category, const GUID *type, IUnknown *source,
                         IBaseFilter *compressor, IBaseFilter *renderer) override {
        if (source == nullptr) {
            return E_POINTER;
        }
        if (!graph) {
            return E_UNEXPECTED;
        }
        ComPtr<IPin> pin;
        // Only free pins count, so a preview pin that is already connected leads to the fallback
        // below just as a missing one does.
        HRESULT found = FindPin(source, PINDIR_OUTPUT, category, type, TRUE, 0, pin.Put());
        HRESULT success = S_OK;
        if (FAILED(found) && category != nullptr && *category == PIN_CATEGORY_PREVIEW) {
            // No preview pin: preview through a Smart Tee on the capture pin.
            ComPtr<IPin> capturePin;
            HRESULT hr = FindPin(source, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, type, TRUE, 0,
                                 capturePin.Put());
            if (FAILED(hr)) {
                return hr;
            }
            ComPtr<IBaseFilter> tee;
            hr = MediaCreateInstance(CLSID_SmartTee, IID_IBaseFilter, tee.PutVoid());
            if (FAILED(hr) || FAILED(hr = graph->AddFilter(tee.Get(), u"Smart Tee"))) {
                return hr;
            }
            FilterBase *teeFilter = AsOurFilter(tee.Get());
            // Pin 0 of the tee takes the capture stream, and pin 2 then stands in for the preview
            // pin. Pin 1 stays unconnected here.
            hr = graph->Connect(capturePin.Get(), teeFilter->PinAt(0));
            if (FAILED(hr)) {
                return hr;
            }
            pin = ComPtr<IPin>(static_cast<IPin *>(teeFilter->PinAt(2)));
            found = S_OK;
            // This is a success code, so SUCCEEDED holds, but a caller comparing with S_OK sees a
            // difference.
            success = VFW_S_NOPREVIEWPIN;
        }
        if (FAILED(found)) {
            return found;
        }
        ComPtr<IBaseFilter> sink(renderer);
        if (!sink) {
            HRESULT hr = MediaCreateInstance(CLSID_VideoRenderer, IID_IBaseFilter, sink.PutVoid());
            if (FAILED(hr) || FAILED(hr = graph->AddFilter(sink.Get(), u"Video Renderer"))) {
                return hr;
            }
        }
        ComPtr<IPin> sinkPin;
        // The sink is checked before the compressor is touched, so a sink without a free input
        // leaves the compressor unconnected.
        if (FAILED(FindPin(sink.Get(), PINDIR_INPUT, nullptr, nullptr, TRUE, 0, sinkPin.Put()))) {
            return VFW_E_CANNOT_CONNECT;
        }
        // Both compressor pins are found before the first Connect, so a compressor without a free
        // output fails before it is linked.
        if (compressor != nullptr) {
            ComPtr<IPin> compressorIn;
            ComPtr<IPin> compressorOut;
            HRESULT hr =
                FindPin(compressor, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, compressorIn.Put());
            if (SUCCEEDED(hr)) {
                hr = FindPin(compressor, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0,
                             compressorOut.Put());
            }
            if (SUCCEEDED(hr)) {
                hr = graph->Connect(pin.Get(), compressorIn.Get());
            }
            if (FAILED(hr)) {
                return hr;
            }
            pin = std::move(compressorOut);
        }
        HRESULT hr = graph->Connect(pin.Get(), sinkPin.Get());
        return FAILED(hr) ? hr : success;
    }

    HRESULT ControlStream(const GUID *, const GUID *, IBaseFilter *, REFERENCE_TIME *,
                          REFERENCE_TIME *, WORD, WORD) override {
        return E_NOTIMPL;
    }
    HRESULT AllocCapFile(LPCWSTR, DWORDLONG) override { return E_NOTIMPL; }
    HRESULT CopyCaptureFile(LPWSTR, LPWSTR, int, IAMCopyCaptureFileProgress *) override {
        return E_NOTIMPL;
    }

    // The source may be a pin or a filter, and is tried as a pin first. `index` counts from 0
    // among the matching pins.
    HRESULT FindPin(IUnknown *source, PIN_DIRECTION direction, const GUID *category,
                    const GUID *type, BOOL unconnected, int index, IPin **result) override {
        if (source == nullptr || result == nullptr) {
            return E_POINTER;
        }
        *result = nullptr;
        ComPtr<IPin> asPin;
        if (SUCCEEDED(source->QueryInterface(IID_IPin, asPin.PutVoid()))) {
            PinBase *pin = AsOurPin(asPin.Get());
            // A pin source acts as a list of one, so any index but 0 fails.
            if (index == 0 && pin != nullptr &&
                PinMatches(pin, direction, category, type, unconnected != FALSE)) {
                *result = asPin.Detach();
                return S_OK;
            }
            return E_FAIL;
        }
        ComPtr<IBaseFilter> asFilter;
        if (FAILED(source->QueryInterface(IID_IBaseFilter, asFilter.PutVoid()))) {
            return E_NOINTERFACE;
        }
        FilterBase *filter = AsOurFilter(asFilter.Get());
        if (filter == nullptr) {
            return E_FAIL;
        }
        int seen = 0;
        for (size_t i = 0; i < filter->PinCount(); ++i) {
            PinBase *pin = filter->PinAt(i);
            // `seen` grows only for matching pins. With pins input, output, output and index 1 for
            // outputs, the first output compares 0 with 1 and the second compares 1 with 1 and is
            // returned.
            if (PinMatches(pin, direction, category, type, unconnected != FALSE) &&
                seen++ == index) {
                pin->AddRef();
                *result = static_cast<IPin *>(pin);
                return S_OK;
            }
        }
        return E_FAIL;
    }

private:
    // Empty until SetFiltergraph or GetFiltergraph fills it, and not replaced afterwards.
    // RenderStream refuses to run while it is empty.
    ComPtr<IGraphBuilder> graph;
};

}  // namespace

HRESULT CreateCaptureGraphBuilder(REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    auto *builder = new CaptureGraphBuilder();
    // This reference holds the builder during QueryInterface. After Release only the reference
    // given to the caller remains, and a refused `iid` leaves none.
    builder->AddRef();
    HRESULT hr = builder->QueryInterface(iid, object);
    builder->Release();
    return hr;
}

}  // namespace tovrek::media
