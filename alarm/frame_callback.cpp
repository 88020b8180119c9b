// The detector's Sample Grabber face: identity, reference counting and the checks a frame passes
// before the detector sees it.
#include <algorithm>
#include <cstdint>

#include "alarm/motion_detector.h"

namespace tovrek::alarm {

HRESULT MotionDetector::QueryInterface(REFIID riid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_ISampleGrabberCB) {
        *object = static_cast<ISampleGrabberCB *>(this);
    } else if (riid == IID_IUnknown) {
        *object = static_cast<IUnknown *>(&ownUnknown);
    } else if (riid == IID_IFrameDemand) {
        *object = static_cast<IFrameDemand *>(&demandFace);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG MotionDetector::AddRef() {
    const int32_t count = referenceCount.fetch_add(1) + 1;
    return static_cast<ULONG>(std::max(count, 1));
}

ULONG MotionDetector::Release() {
    // A surplus Release leaves the count at 0 instead of driving it negative, so that the next
    // AddRef still answers at least 1. Reaching 0 destroys nothing: the camera owns the object.
    int32_t count = referenceCount.load();
    while (count > 0 && !referenceCount.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? static_cast<ULONG>(count - 1) : 0;
}

HRESULT MotionDetector::OwnUnknown::QueryInterface(REFIID riid, void **object) {
    return owner->QueryInterface(riid, object);
}

ULONG MotionDetector::OwnUnknown::AddRef() {
    return owner->AddRef();
}

ULONG MotionDetector::OwnUnknown::Release() {
    return owner->Release();
}

HRESULT MotionDetector::FrameDemandFace::QueryInterface(REFIID riid, void **object) {
    return owner->QueryInterface(riid, object);
}

ULONG MotionDetector::FrameDemandFace::AddRef() {
    return owner->AddRef();
}

ULONG MotionDetector::FrameDemandFace::Release() {
    return owner->Release();
}

// The same two reads that let BufferCB pass a frame: a frame wanted here is one it analyses.
BOOL MotionDetector::FrameDemandFace::WantsNextFrame() {
    return owner->ticker.load() != nullptr && owner->frameDue.load() != 0 ? TRUE : FALSE;
}

// The grabber is registered for BufferCB only; samples carry nothing this object uses.
HRESULT MotionDetector::SampleCB(double, IMediaSample *) {
    return S_OK;
}

HRESULT MotionDetector::BufferCB(double sampleTime, BYTE *buffer, LONG bufferLength) {
    // A frame that is not due costs these two reads.
    if (ticker.load() == nullptr || frameDue.load() == 0) {
        return S_OK;
    }
    // One reading of the size serves the check, the turn and the analysis, so a size changed
    // meanwhile cannot make any of them leave the buffer. The product is taken in 64 bits: a
    // huge width times height must not wrap round to the buffer's length.
    const int32_t width = frameWidth.load();
    const int32_t height = frameHeight.load();
    if (buffer == nullptr || width < 0 || height < 0 ||
        static_cast<int64_t>(width) * height * 3 != bufferLength) {
        return S_OK;
    }
    if (rotate180.load() != 0) {
        grid::TurnHalfway(buffer, width, height);
    }
    // Frames above 800 x 600 are analysed whole, but only their first bytes fit the live buffer.
    const int32_t handedLength = std::min<int32_t>(bufferLength, kMaxFrameBytes);
    ProcessFrameOfSize(sampleTime, buffer, handedLength, width, height);
    return S_OK;
}

}  // namespace tovrek::alarm
