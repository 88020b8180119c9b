// Pin and filter walks shared by the capture code.
#include "capture/media_helpers.h"

#include "capture/ansi_text.h"

namespace tovrek::capture {
namespace {

// Calls visit with every pin of the filter in order until it answers true; that pin is
// returned.
template <typename Visit>
ComPtr<IPin> FindPin(IBaseFilter *filter, Visit visit) {
    if (filter == nullptr) {
        return nullptr;
    }
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put())) || !pins) {
        return nullptr;
    }
    pins->Reset();
    LONG position = 0;
    for (;;) {
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        // A fresh ComPtr in each round releases the previous pin. Anything but S_OK, including
        // S_FALSE at the end of the list, ends the walk with null.
        if (pins->Next(1, pin.Put(), &fetched) != S_OK || !pin) {
            return nullptr;
        }
        // The position counts all pins from 0, whatever their direction, so PinAt and PinPosition
        // use the same numbering.
        if (visit(pin.Get(), position++)) {
            return pin;
        }
    }
}

}  // namespace

ComPtr<IPin> PinAt(IBaseFilter *filter, LONG position) {
    // A negative position matches no pin, so the -1 from PinPosition gives null here.
    return FindPin(filter, [position](IPin *, LONG at) { return at == position; });
}

LONG PinPosition(IBaseFilter *filter, IPin *pin) {
    LONG found = -1;
    // The pin FindPin returns is dropped at once; only the position noted by the lambda is wanted.
    FindPin(filter, [&](IPin *candidate, LONG at) {
        if (SameObject(candidate, pin)) {
            found = at;
            return true;
        }
        return false;
    });
    return found;
}

ComPtr<IPin> FirstPin(IBaseFilter *filter, PIN_DIRECTION direction) {
    return NthPin(filter, direction, 0);
}

ComPtr<IPin> NthPin(IBaseFilter *filter, PIN_DIRECTION direction, int n) {
    int seen = 0;
    // The && keeps pins of the other direction out of the count. With pins output, input, output
    // and n = 1 for outputs, seen goes from 0 to 1 at the first pin, stays there at the input, and
    // the third pin matches.
    return FindPin(filter,
                   [&](IPin *pin, LONG) { return PinHasDirection(pin, direction) && seen++ == n; });
}

bool PinHasDirection(IPin *pin, PIN_DIRECTION direction) {
    PIN_DIRECTION actual = PINDIR_INPUT;
    // The direction is compared only after a successful query; otherwise the initial PINDIR_INPUT
    // would make an unreadable pin pass for an input.
    return pin != nullptr && SUCCEEDED(pin->QueryDirection(&actual)) && actual == direction;
}

ComPtr<IPin> FindAnalogVideoInputPin(IBaseFilter *filter) {
    return FindPin(filter, [](IPin *pin, LONG) {
        if (!PinHasDirection(pin, PINDIR_INPUT)) {
            return false;
        }
        ComPtr<IKsPropertySet> properties;
        // A pin without a property set cannot state its category, so it is passed over and the
        // walk goes on.
        if (FAILED(pin->QueryInterface(IID_IKsPropertySet, properties.PutVoid())) || !properties) {
            return false;
        }
        GUID category{};
        DWORD returned = 0;
        return properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                               sizeof category, &returned) == S_OK &&
               category == PIN_CATEGORY_ANALOGVIDEOIN;
    });
}

std::string PinName(IPin *pin) {
    PIN_INFO info{};
    if (pin == nullptr || FAILED(pin->QueryPinInfo(&info))) {
        return {};
    }
    // QueryPinInfo hands out a counted reference to the owning filter. Attach takes it over
    // without adding another, so it is released on return; without this each name lookup would
    // leak the filter.
    ComPtr<IBaseFilter> owner = ComPtr<IBaseFilter>::Attach(info.pFilter);
    // Ends the fixed-size array in every case, so the conversion cannot run past it.
    info.achName[MAX_PIN_NAME - 1] = 0;
    return WideToAnsi(info.achName);
}

std::string FilterName(IBaseFilter *filter) {
    FILTER_INFO info{};
    if (filter == nullptr || FAILED(filter->QueryFilterInfo(&info))) {
        return {};
    }
    // QueryFilterInfo returns a counted graph pointer, null for a filter outside a graph. It is
    // not needed here, but keeping the reference would hold the graph alive.
    if (info.pGraph != nullptr) {
        info.pGraph->Release();
    }
    info.achName[MAX_FILTER_NAME - 1] = 0;
    return WideToAnsi(info.achName);
}

ComPtr<IBaseFilter> PinOwner(IPin *pin) {
    PIN_INFO info{};
    if (pin == nullptr || FAILED(pin->QueryPinInfo(&info))) {
        return nullptr;
    }
    // The reference from QueryPinInfo passes to the caller, so no AddRef or Release is needed
    // here.
    return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

bool SameObject(IUnknown *a, IUnknown *b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    ComPtr<IUnknown> identityA;
    ComPtr<IUnknown> identityB;
    // An object may return different pointers for its other interfaces, but COM requires the same
    // IUnknown pointer on every query, so only these two can be compared.
    if (FAILED(a->QueryInterface(IID_IUnknown, identityA.PutVoid())) ||
        FAILED(b->QueryInterface(IID_IUnknown, identityB.PutVoid()))) {
        return false;
    }
    return identityA.Get() == identityB.Get();
}

HRESULT FindOnCapturePin(ICaptureGraphBuilder2 *builder, IBaseFilter *filter, REFIID iid,
                         void **object) {
    *object = nullptr;
    if (builder == nullptr) {
        return E_POINTER;
    }
    HRESULT result =
        builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, iid, object);
    // A success code other than S_OK also leads to the second lookup, so a pointer left by the
    // first is released before it is overwritten.
    if (result != S_OK) {
        if (*object != nullptr) {
            static_cast<IUnknown *>(*object)->Release();
            *object = nullptr;
        }
        result = builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, filter, iid,
                                        object);
    }
    return result;
}

bool HasPropertyPages(IUnknown *object) {
    if (object == nullptr) {
        return false;
    }
    ComPtr<ISpecifyPropertyPages> pages;
    if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, pages.PutVoid())) || !pages) {
        return false;
    }
    CAUUID list{};
    const HRESULT result = pages->GetPages(&list);
    // Tests for S_OK and a non-empty list, so an object that supports the interface but has no
    // pages counts as having none.
    const bool any = result == S_OK && list.cElems > 0;
    CoTaskMemFree(list.pElems);
    return any;
}

VIDEOINFOHEADER *OwnedMediaType::VideoInfo() const {
    // The block's size is checked as well as its type, because a shorter block would be read past
    // its end.
    if (type == nullptr || type->formattype != FORMAT_VideoInfo || type->pbFormat == nullptr ||
        type->cbFormat < sizeof(VIDEOINFOHEADER)) {
        return nullptr;
    }
    // Points into the media type's own block, so it is valid only until the owner is reset,
    // refilled through Put or destroyed.
    return reinterpret_cast<VIDEOINFOHEADER *>(type->pbFormat);
}

}  // namespace tovrek::capture
