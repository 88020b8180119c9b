// Small walks over the media layer's filters and pins that the capture code repeats.
#pragma once

#include <string>

#include "platform/media/media.h"

namespace tovrek::capture {

// The pin at a position of the filter's pin enumeration; null past the end.
ComPtr<IPin> PinAt(IBaseFilter *filter, LONG position);
// The position of pin in the filter's pin enumeration; -1 when it is not one of its pins.
LONG PinPosition(IBaseFilter *filter, IPin *pin);
// The first pin of the given direction, in enumeration order; null when there is none.
ComPtr<IPin> FirstPin(IBaseFilter *filter, PIN_DIRECTION direction);
// The n-th (from 0) pin of the given direction; null when there are fewer.
ComPtr<IPin> NthPin(IBaseFilter *filter, PIN_DIRECTION direction, int n);
bool PinHasDirection(IPin *pin, PIN_DIRECTION direction);
// The first input pin whose category is PIN_CATEGORY_ANALOGVIDEOIN: where a device's crossbars
// feed it, so the crossbar router starts there. Null when there is none.
ComPtr<IPin> FindAnalogVideoInputPin(IBaseFilter *filter);
// The pin's name in ANSI text; empty when it cannot be read.
std::string PinName(IPin *pin);
// The filter's name in its graph in ANSI text; empty when it cannot be read.
std::string FilterName(IBaseFilter *filter);
// The filter that owns the pin; null when it cannot be read.
ComPtr<IBaseFilter> PinOwner(IPin *pin);
// The same COM object (compared through IUnknown identity).
bool SameObject(IUnknown *a, IUnknown *b);

// FindInterface on the capture pin with MEDIATYPE_Video, then MEDIATYPE_Interleaved; the
// result of the last lookup made.
HRESULT FindOnCapturePin(ICaptureGraphBuilder2 *builder, IBaseFilter *filter, REFIID iid,
                         void **object);

template <typename T>
HRESULT FindOnCapturePin(ICaptureGraphBuilder2 *builder, IBaseFilter *filter, REFIID iid,
                         ComPtr<T> *out) {
    return FindOnCapturePin(builder, filter, iid, out->PutVoid());
}

// Creates one of the media layer's built-in classes.
template <typename T>
HRESULT CreateMediaObject(REFCLSID classId, REFIID iid, ComPtr<T> *out) {
    return MediaCreateInstance(classId, iid, out->PutVoid());
}

// True when the object offers property pages and lists at least one.
bool HasPropertyPages(IUnknown *object);

// Owns a media type handed out by GetFormat; frees it once.
class OwnedMediaType {
public:
    OwnedMediaType() = default;
    ~OwnedMediaType() { Reset(); }
    OwnedMediaType(const OwnedMediaType &) = delete;
    OwnedMediaType &operator=(const OwnedMediaType &) = delete;
    AM_MEDIA_TYPE **Put() {
        Reset();
        return &type;
    }
    AM_MEDIA_TYPE *Get() const { return type; }
    // The format block as a VIDEOINFOHEADER when the type carries FORMAT_VideoInfo and a block
    // large enough for one; else null.
    VIDEOINFOHEADER *VideoInfo() const;
    void Reset() {
        if (type != nullptr) {
            DeleteMediaType(type);
            type = nullptr;
        }
    }

private:
    AM_MEDIA_TYPE *type = nullptr;
};

}  // namespace tovrek::capture
