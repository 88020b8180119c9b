// The layer's own filters: Smart Tee, Sample Grabber, Null Renderer, Video Renderer and the
// format converter that intelligent connect inserts; media samples and media type enumerators.
#include <algorithm>
#include <cstring>

#include "platform/base/mutex.h"
#include "platform/media/enumerators.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// Callers go on to read the picture's size and frame time, so a type that names the format but
// carries no header is turned down.
bool IsVideoInfo(const VideoType &type) {
    return type.major == MEDIATYPE_Video && type.formatType == FORMAT_VideoInfo && type.hasHeader;
}

// The size test comes last because it needs the header that IsVideoInfo has checked; a frame size
// of 0 marks dimensions that cannot be used.
bool IsUncompressedRgb(const VideoType &type) {
    return IsVideoInfo(type) &&
           (type.subtype == MEDIASUBTYPE_RGB24 || type.subtype == MEDIASUBTYPE_RGB32) &&
           FrameBytesOf(type.subtype, type.Width(), type.Height()) != 0;
}

// ---------------------------------------------------------------------------------------------

class MediaTypeEnumerator : public RefCounted, public IEnumMediaTypes {
public:
    // The list is the enumerator's own, so later changes to a pin's types do not reach it.
    // position must stay between 0 and types.size(), which Skip relies on for its subtraction.
    MediaTypeEnumerator(std::vector<VideoType> newTypes, size_t newPosition)
        : types(std::move(newTypes)), position(newPosition) {}

    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IEnumMediaTypes) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IEnumMediaTypes *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT Next(ULONG count, AM_MEDIA_TYPE **out, ULONG *fetched) override {
        // fetched may be null only for a count of 0 or 1, where the return code alone tells how
        // many entries were written.
        if (out == nullptr || (count > 1 && fetched == nullptr)) {
            return E_POINTER;
        }
        ULONG done = 0;
        while (done < count && position < types.size()) {
            // Each returned type is a new allocation that passes to the caller. If one fails,
            // position stays on it, so the next call tries the same type again.
            AM_MEDIA_TYPE *type = types[position].NewMediaType();
            if (type == nullptr) {
                break;
            }
            ++position;
            out[done++] = type;
        }
        if (fetched != nullptr) {
            *fetched = done;
        }
        // With three types and position 2, Next(2) writes one entry, reports 1 as fetched and
        // answers S_FALSE; slots past that count are left untouched.
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // Clamped to the end: with three types and position 1, Skip(5) moves to 3 and answers
        // S_FALSE because only two were left.
        size_t left = types.size() - position;
        position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumMediaTypes **copy) override {
        if (copy == nullptr) {
            return E_POINTER;
        }
        // The clone continues from the current position, and the two advance separately from then
        // on.
        auto *clone = new MediaTypeEnumerator(types, position);
        clone->AddRef();
        *copy = clone;
        return S_OK;
    }

private:
    std::vector<VideoType> types;
    size_t position;
};

// A sample handed to SampleCB: the frame's memory, valid during the call.
class FrameSample : public RefCounted, public IMediaSample {
public:
    // Copies the Frame fields but not the picture: data still points at the streaming thread's
    // buffer. A callback that keeps a reference keeps this object, not the bytes.
    FrameSample(const Frame &newFrame, const VideoType &newType) : frame(newFrame), type(newType) {}

    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IMediaSample) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IMediaSample *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // The pointer is writable and refers to the frame itself, so what a callback changes here is
    // what the grabber then delivers downstream.
    HRESULT GetPointer(BYTE **buffer) override {
        if (buffer == nullptr) {
            return E_POINTER;
        }
        *buffer = frame.data;
        return S_OK;
    }
    LONG GetSize() override { return static_cast<LONG>(frame.length); }
    // The end is the start plus the nominal frame time: 1000000 with 333333 per frame ends at
    // 1333333. Without a header the duration is 0.
    HRESULT GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override {
        if (start == nullptr || end == nullptr) {
            return E_POINTER;
        }
        *start = frame.start;
        *end = frame.start + (type.hasHeader ? type.header.AvgTimePerFrame : 0);
        return S_OK;
    }
    // The setters refuse because the sample only describes a frame already on its way; nothing
    // would carry the changed values on.
    HRESULT SetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return E_NOTIMPL; }
    // These queries answer through the code itself, S_OK for yes and S_FALSE for no. Both count as
    // success, so callers must compare with S_OK instead of using SUCCEEDED.
    HRESULT IsSyncPoint() override { return S_OK; }
    HRESULT SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    HRESULT IsPreroll() override { return S_FALSE; }
    HRESULT SetPreroll(BOOL) override { return E_NOTIMPL; }
    LONG GetActualDataLength() override { return static_cast<LONG>(frame.length); }
    HRESULT SetActualDataLength(LONG) override { return E_NOTIMPL; }
    HRESULT GetMediaType(AM_MEDIA_TYPE **result) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        *result = nullptr;
        return S_FALSE;  // the type is the connection's, unchanged
    }
    HRESULT SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    HRESULT IsDiscontinuity() override { return S_FALSE; }
    HRESULT SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    HRESULT GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_NOT_FOUND; }
    HRESULT SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

private:
    Frame frame;
    VideoType type;
};

// ---------------------------------------------------------------------------------------------

// Hands the frame of its input to the capture and the preview output. Frames arrive on the
// streaming thread only.
class SmartTee : public FilterBase {
public:
    SmartTee() : FilterBase(CLSID_SmartTee) {
        input = AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"Input"));
        capture = AddPin(
            std::make_unique<PinBase>(this, PINDIR_OUTPUT, u"Capture", PIN_CATEGORY_CAPTURE));
        preview = AddPin(
            std::make_unique<PinBase>(this, PINDIR_OUTPUT, u"Preview", PIN_CATEGORY_PREVIEW));
    }

    // A type must at least name its major type; otherwise any format passes, since the tee never
    // interprets the bytes.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return type.major != GUID_NULL;
    }
    // The outputs have no format of their own, so the input must be connected first; after that
    // they offer exactly its type.
    std::vector<VideoType> OfferedTypes(const PinBase *) override {
        if (!input->IsConnected()) {
            return {};
        }
        return {input->ConnectedType()};
    }
    // One interested branch is enough, because both are fed from the same incoming frame.
    bool WantsFrames(const PinBase *) override {
        return capture->PeerWantsFrames() || preview->PeerWantsFrames();
    }
    void Receive(PinBase *, Frame &frame) override {
        if (capture->IsConnected() && preview->IsConnected()) {
            // Each branch may change its frame in place: the capture branch gets a copy.
            copy.assign(frame.data, frame.data + frame.length);
            // The copied Frame keeps the timing and length, and only its data is redirected to the
            // duplicate. The duplicate is filled before either branch runs, so neither sees the
            // other's edits.
            Frame branch = frame;
            branch.data = copy.data();
            capture->Deliver(branch);
            preview->Deliver(frame);
        } else {
            // At most one output is connected here, so no other branch can be affected by in-place
            // changes and the copy is saved.
            capture->Deliver(frame);
            preview->Deliver(frame);
        }
    }

private:
    PinBase *input;
    PinBase *capture;
    PinBase *preview;
    std::vector<BYTE> copy;  // streaming thread only
};

// Hands every 24-bit RGB frame to a callback. Set up on the graph-building thread; frames and
// callbacks on the streaming thread; callbackLock guards the callback, the buffered copy and
// the one-shot state between them.
class SampleGrabber : public FilterBase, public ISampleGrabber {
public:
    SampleGrabber() : FilterBase(CLSID_SampleGrabber) {
        input = AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"Input"));
        output = AddPin(std::make_unique<PinBase>(this, PINDIR_OUTPUT, u"Output"));
    }

    // Both base classes declare the IUnknown methods. Forwarding all three to FilterBase gives
    // callers one reference count, whichever interface pointer they hold.
    HRESULT QueryInterface(REFIID iid, void **object) override {
        return FilterBase::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return FilterBase::AddRef(); }
    ULONG Release() override { return FilterBase::Release(); }

    // The cast matters because the ISampleGrabber base lies at a different address from the filter
    // itself. The added reference belongs to the caller; on E_NOINTERFACE object is left as it
    // was.
    HRESULT LookupFilterInterface(REFIID iid, void **object) override {
        if (iid != IID_ISampleGrabber) {
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<ISampleGrabber *>(this);
        return S_OK;
    }

    // Only the input is subject to kConnectGrabber; the output pin answers S_OK regardless.
    HRESULT CanConnect(const PinBase *pin) override {
        return pin == input ? FaultResult(GraphFault::kConnectGrabber) : S_OK;
    }
    // The fixed limits come first: whatever was requested, only RGB24 with a usable header passes.
    // Then each field of wanted must match or be GUID_NULL, so a request naming just the major
    // type leaves the other two open.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        if (type.subtype != MEDIASUBTYPE_RGB24 || !IsUncompressedRgb(type)) {
            return false;
        }
        platform::MutexLocker guard(callbackLock);
        return (wanted.major == GUID_NULL || wanted.major == type.major) &&
               (wanted.subtype == GUID_NULL || wanted.subtype == type.subtype) &&
               (wanted.formatType == GUID_NULL || wanted.formatType == type.formatType);
    }
    std::vector<VideoType> OfferedTypes(const PinBase *) override {
        if (!input->IsConnected()) {
            return {};
        }
        return {input->ConnectedType()};
    }

    // Every call re-arms the shot. Clearing shotTaken is necessary even on first use, since
    // Receive sets it for frames that pass while one-shot is off; otherwise the next frame would
    // be dropped instead of taken.
    HRESULT SetOneShot(BOOL enabled) override {
        platform::MutexLocker guard(callbackLock);
        oneShot = enabled != FALSE;
        shotTaken = false;
        return S_OK;
    }
    // GUID_NULL fields act as wildcards. The stored request is replaced only after all checks
    // pass, so a refused type leaves the previous one in force, and it is consulted by AcceptsType
    // rather than applied to a connection already made.
    HRESULT SetMediaType(const AM_MEDIA_TYPE *type) override {
        if (type == nullptr) {
            return E_POINTER;
        }
        HRESULT fault = FaultResult(GraphFault::kGrabberSetMediaType);
        if (FAILED(fault)) {
            return fault;
        }
        VideoType parsed;
        if (!VideoType::FromMediaType(*type, &parsed)) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        if ((parsed.major != GUID_NULL && parsed.major != MEDIATYPE_Video) ||
            (parsed.subtype != GUID_NULL && parsed.subtype != MEDIASUBTYPE_RGB24) ||
            (parsed.formatType != GUID_NULL && parsed.formatType != FORMAT_VideoInfo)) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        platform::MutexLocker guard(callbackLock);
        wanted = parsed;
        return S_OK;
    }
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE *type) override {
        if (type == nullptr) {
            return E_POINTER;
        }
        return input->ConnectionMediaType(type);
    }
    // Switching off discards the kept frame, so after switching on again GetCurrentBuffer answers
    // VFW_E_WRONG_STATE until a new one arrives. Switching on twice keeps what is there.
    HRESULT SetBufferSamples(BOOL bufferThem) override {
        platform::MutexLocker guard(callbackLock);
        buffering = bufferThem != FALSE;
        if (!buffering) {
            buffered.clear();
            hasBuffered = false;
        }
        return S_OK;
    }
    // Meant to be called twice: a null buffer reports the size, then a real one receives the
    // bytes. size counts bytes although buffer is a LONG pointer. Buffering off and no frame yet
    // have separate error codes.
    HRESULT GetCurrentBuffer(LONG *size, LONG *buffer) override {
        if (size == nullptr) {
            return E_POINTER;
        }
        platform::MutexLocker guard(callbackLock);
        if (!buffering) {
            return E_INVALIDARG;
        }
        if (!hasBuffered) {
            return VFW_E_WRONG_STATE;
        }
        if (buffer == nullptr) {
            *size = static_cast<LONG>(buffered.size());
            return S_OK;
        }
        // The kept frame may have been replaced since the size was asked for, so the capacity is
        // compared with the present frame, under the same lock as the copy.
        if (*size < static_cast<LONG>(buffered.size())) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(buffer, buffered.data(), buffered.size());
        *size = static_cast<LONG>(buffered.size());
        return S_OK;
    }
    HRESULT GetCurrentSample(IMediaSample **sample) override {
        if (sample != nullptr) {
            *sample = nullptr;
        }
        return E_NOTIMPL;
    }
    // which selects the method Receive calls: 0 for SampleCB, 1 for BufferCB. A null receiver
    // removes the callback along with its demand interface.
    HRESULT SetCallback(ISampleGrabberCB *receiver, LONG which) override {
        if (which != 0 && which != 1) {
            return E_INVALIDARG;
        }
        ComPtr<IFrameDemand> newDemand;
        if (receiver != nullptr) {
            void *face = nullptr;
            // Asked before taking callbackLock, since this runs the receiver's code. IFrameDemand
            // is optional; without it newDemand stays empty and WantsFrames assumes the callback
            // wants every frame.
            if (SUCCEEDED(receiver->QueryInterface(IID_IFrameDemand, &face)) && face != nullptr) {
                newDemand = ComPtr<IFrameDemand>::Attach(static_cast<IFrameDemand *>(face));
            }
        }
        // Declared outside the locked block so that they outlive the guard: dropping the last
        // reference can run the receiver's own cleanup code, which must not happen with
        // callbackLock held.
        ComPtr<ISampleGrabberCB> old;
        ComPtr<IFrameDemand> oldDemand;
        {
            platform::MutexLocker guard(callbackLock);
            old = std::move(callback);
            oldDemand = std::move(demand);
            // The callback, its demand and the mode change under one lock, so the streaming thread
            // never pairs a new receiver with the old mode.
            callback = ComPtr<ISampleGrabberCB>(receiver);
            demand = std::move(newDemand);
            callbackMode = which;
        }
        return S_OK;  // `old` is released outside the lock
    }

    // A frame is wanted when it is kept (buffering, a one-shot still to take), when a callback
    // without a say gets it, when the callback says it will look, or when downstream wants it.
    bool WantsFrames(const PinBase *) override {
        {
            // The inner block releases the lock before the question goes downstream, so other
            // filters are not called with it held.
            platform::MutexLocker guard(callbackLock);
            if (buffering || (oneShot && !shotTaken)) {
                return true;
            }
            if (callback && (!demand || demand->WantsNextFrame() != FALSE)) {
                return true;
            }
        }
        return output->PeerWantsFrames();
    }

    // Works in three stages: record state under the lock, call the callback without it, then pass
    // the frame on. Downstream sees the frame only after the callback returns, including any
    // changes made in place.
    void Receive(PinBase *, Frame &frame) override {
        ComPtr<ISampleGrabberCB> target;
        LONG mode = 1;
        {
            platform::MutexLocker guard(callbackLock);
            // Once the shot is taken, later frames are withheld from the output as well as from
            // the callback.
            if (oneShot && shotTaken) {
                return;
            }
            shotTaken = true;
            if (buffering) {
                // Copied before the callback runs, so the buffer holds the frame as it arrived.
                buffered.assign(frame.data, frame.data + frame.length);
                hasBuffered = true;
            }
            // The local reference keeps the receiver alive if SetCallback replaces it meanwhile.
            // Calling it outside the lock lets it use the grabber's methods, but also means a
            // replaced receiver may still be in a call when SetCallback returns.
            target = callback;
            mode = callbackMode;
        }
        if (target) {
            if (mode == 1) {
                target->BufferCB(frame.seconds, frame.data, static_cast<LONG>(frame.length));
            } else {
                auto *sample = new FrameSample(frame, input->ConnectedType());
                // This reference spans the callback; the matching Release destroys the sample
                // unless the callback took a reference of its own.
                sample->AddRef();
                target->SampleCB(frame.seconds, sample);
                sample->Release();
            }
        }
        output->Deliver(frame);
    }

private:
    PinBase *input;
    PinBase *output;
    platform::Mutex callbackLock;
    VideoType wanted GUARDED_BY(callbackLock);
    ComPtr<ISampleGrabberCB> callback GUARDED_BY(callbackLock);
    // The callback's own say, when it has one.
    ComPtr<IFrameDemand> demand GUARDED_BY(callbackLock);
    LONG callbackMode GUARDED_BY(callbackLock) = 1;
    bool oneShot GUARDED_BY(callbackLock) = false;
    bool shotTaken GUARDED_BY(callbackLock) = false;
    bool buffering GUARDED_BY(callbackLock) = false;
    // Kept apart from buffered being empty, so that "no frame yet" does not depend on the frame's
    // length.
    bool hasBuffered GUARDED_BY(callbackLock) = false;
    std::vector<BYTE> buffered GUARDED_BY(callbackLock);
};

// Takes frames and drops them: the end of a stream nobody watches.
class NullRenderer : public FilterBase {
public:
    NullRenderer() : FilterBase(CLSID_NullRenderer) {
        input = AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"In"));
    }
    HRESULT CanConnect(const PinBase *) override {
        return FaultResult(GraphFault::kConnectNullRenderer);
    }
    // Lets the filters before it skip their work: a converter or tee whose outputs lead only here
    // has no reason to process the frame.
    bool WantsFrames(const PinBase *) override { return false; }
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return type.major != GUID_NULL;
    }

private:
    PinBase *input;
};

// The video window renderer. There is no on-screen output here: it takes uncompressed RGB as the
// system's renderer does and discards it.
class VideoRenderer : public FilterBase {
public:
    VideoRenderer() : FilterBase(CLSID_VideoRenderer) {
        AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"Input"));
    }
    // YUY2 and I420 are refused, so such a stream has to be converted to RGB before it can connect
    // here.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return IsUncompressedRgb(type);
    }
};

// Converts RGB32, YUY2, I420 or top-down RGB24 to 24-bit BGR rows bottom-up of the same size.
class FormatConverter : public FilterBase {
public:
    FormatConverter() : FilterBase(CLSID_VideoFormatConverter) {
        input = AddPin(std::make_unique<PinBase>(this, PINDIR_INPUT, u"XForm In"));
        output = AddPin(std::make_unique<PinBase>(this, PINDIR_OUTPUT, u"XForm Out"));
    }
    // IsConvertibleSubtype must admit only what ConvertToBgr24 handles: its final branch treats
    // anything other than RGB24, RGB32 and YUY2 as I420, so a subtype added to one needs a branch
    // in the other.
    bool AcceptsType(const PinBase *, const VideoType &type) override {
        return IsVideoInfo(type) && IsConvertibleSubtype(type.subtype) &&
               FrameBytesOf(type.subtype, type.Width(), type.Height()) != 0;
    }
    std::vector<VideoType> OfferedTypes(const PinBase *pin) override {
        if (!input->IsConnected()) {
            return {};
        }
        return {OutputTypeFor(pin, input->ConnectedType())};
    }
    // The output height is made positive, which declares rows bottom-up, matching how
    // ConvertToBgr24 writes them: an input of 640 by -480 is offered as 640 by 480. Width and
    // frame time carry over.
    VideoType OutputTypeFor(const PinBase *, const VideoType &in) override {
        VideoType out;
        out.major = MEDIATYPE_Video;
        out.subtype = MEDIASUBTYPE_RGB24;
        out.formatType = FORMAT_VideoInfo;
        out.hasHeader = true;
        LONG height = in.Height() < 0 ? -in.Height() : in.Height();
        out.header =
            MakeVideoInfo(MEDIASUBTYPE_RGB24, in.Width(), height, in.header.AvgTimePerFrame);
        return out;
    }
    // The converter has no use for frames itself, so conversion can be skipped whenever nothing
    // after it is interested.
    bool WantsFrames(const PinBase *) override { return output->PeerWantsFrames(); }
    void Receive(PinBase *, Frame &frame) override {
        const VideoType &in = input->ConnectedType();
        size_t expected = FrameBytesOf(in.subtype, in.Width(), in.Height());
        if (frame.length < expected) {
            return;  // a short frame would be read past its end
        }
        LONG height = in.Height() < 0 ? -in.Height() : in.Height();
        // ConvertToBgr24 does not check the target's size, so it must be set first: 640 by 480
        // needs 921600 bytes. The buffer is kept between frames, so a steady format needs no
        // further allocation.
        converted.resize(static_cast<size_t>(in.Width()) * height * 3);
        ConvertToBgr24(in, frame.data, frame.length, converted.data());
        // Timing is carried over from the incoming frame, while data and length describe the
        // converted picture; the source bytes are left unmodified.
        Frame out = frame;
        out.data = converted.data();
        out.length = converted.size();
        output->Deliver(out);
    }

private:
    PinBase *input;
    PinBase *output;
    std::vector<BYTE> converted;  // streaming thread only
};

// The temporary reference keeps the filter alive through QueryInterface. After Release the
// caller's reference is the only one left, or, if the interface was refused, the filter is
// destroyed.
template <typename Filter>
HRESULT CreateFilter(REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    auto *filter = new Filter();
    filter->AddRef();
    HRESULT hr = filter->QueryInterface(iid, object);
    filter->Release();
    return hr;
}

inline BYTE Clip(int value) {
    return static_cast<BYTE>(std::clamp(value, 0, 255));
}

// Fixed-point arithmetic scaled by 256, where adding 128 before the shift rounds to nearest. With
// u and v at 128, y = 16 gives 0 and y = 235 gives 65390 >> 8 = 255. Other inputs can leave the
// byte range, such as y = 255 giving 278, hence Clip. The output order is blue, green, red.
inline void YuvToBgr(int y, int u, int v, BYTE *out) {
    int c = y - 16;
    int d = u - 128;
    int e = v - 128;
    out[0] = Clip((298 * c + 516 * d + 128) >> 8);
    out[1] = Clip((298 * c - 100 * d - 208 * e + 128) >> 8);
    out[2] = Clip((298 * c + 409 * e + 128) >> 8);
}

}  // namespace

// Hands out the enumerator with one reference, owned by the caller. out must not be null.
HRESULT CreateMediaTypeEnumerator(std::vector<VideoType> types, IEnumMediaTypes **out) {
    auto *enumerator = new MediaTypeEnumerator(std::move(types), 0);
    enumerator->AddRef();
    *out = enumerator;
    return S_OK;
}

// The source length parameter is unused, so the caller must make sure a whole frame is present, as
// FormatConverter::Receive does. The target needs width * height * 3 bytes and must not overlap
// the source.
void ConvertToBgr24(const VideoType &input, const BYTE *source, size_t, BYTE *target) {
    const LONG width = input.Width();
    const bool bottomUpSource = input.Height() > 0;
    const LONG height = bottomUpSource ? input.Height() : -input.Height();
    const size_t targetStride = static_cast<size_t>(width) * 3;
    // Output row for the picture row `row` counted from the top.
    auto targetRow = [&](LONG row) { return target + (height - 1 - row) * targetStride; };
    if (input.subtype == MEDIASUBTYPE_RGB24 || input.subtype == MEDIASUBTYPE_RGB32) {
        const size_t bytes = input.subtype == MEDIASUBTYPE_RGB24 ? 3 : 4;
        const size_t stride = static_cast<size_t>(width) * bytes;
        for (LONG row = 0; row < height; ++row) {
            // Both sides count rows from the top of the picture. A bottom-up source therefore
            // keeps its row order in memory, while a top-down one is flipped: of 480 rows, its row
            // 0 lands in output row 479.
            const BYTE *from = source + (bottomUpSource ? height - 1 - row : row) * stride;
            BYTE *to = targetRow(row);
            if (bytes == 3) {
                std::memcpy(to, from, stride);
            } else {
                for (LONG x = 0; x < width; ++x) {
                    // The first three bytes of a 32-bit pixel are already blue, green and red; the
                    // fourth is dropped.
                    std::memcpy(to + x * 3, from + x * 4, 3);
                }
            }
        }
        return;
    }
    // YUV formats are always stored top-down.
    if (input.subtype == MEDIASUBTYPE_YUY2) {
        const size_t stride = static_cast<size_t>(width) * 2;
        for (LONG row = 0; row < height; ++row) {
            const BYTE *from = source + row * stride;
            BYTE *to = targetRow(row);
            for (LONG x = 0; x < width; x += 2) {
                // Four bytes hold two pixels, as Y, U, Y, V, with the colour pair shared by both.
                // At x = 2 the group starts at byte 4 and fills output bytes 6 to 11.
                const BYTE *quad = from + x * 2;
                YuvToBgr(quad[0], quad[1], quad[3], to + x * 3);
                YuvToBgr(quad[2], quad[1], quad[3], to + (x + 1) * 3);
            }
        }
        return;
    }
    // I420: Y plane, then U and V planes of half width and height.
    const BYTE *lumaPlane = source;
    // For a 4 by 4 picture, 16 luma bytes come first, U starts at 16 and V at 20, each with 4
    // bytes, which makes 24 in all.
    const BYTE *uPlane = source + static_cast<size_t>(width) * height;
    const BYTE *vPlane = uPlane + static_cast<size_t>(width / 2) * (height / 2);
    for (LONG row = 0; row < height; ++row) {
        BYTE *to = targetRow(row);
        for (LONG x = 0; x < width; ++x) {
            // Each 2 by 2 block of pixels shares one colour sample. In a 4 by 4 picture, row 3 and
            // x = 2 give 1 * 2 + 1 = 3, the last sample of each colour plane.
            size_t chroma = static_cast<size_t>(row / 2) * (width / 2) + x / 2;
            YuvToBgr(lumaPlane[static_cast<size_t>(row) * width + x], uPlane[chroma],
                     vPlane[chroma], to + x * 3);
        }
    }
}

// This and the following functions are the way in from other source files, since the filter
// classes have internal linkage. Each returns what CreateFilter does, including E_POINTER for a
// null object.
HRESULT CreateSmartTee(REFIID iid, void **object) {
    return CreateFilter<SmartTee>(iid, object);
}
HRESULT CreateSampleGrabber(REFIID iid, void **object) {
    return CreateFilter<SampleGrabber>(iid, object);
}
HRESULT CreateNullRenderer(REFIID iid, void **object) {
    return CreateFilter<NullRenderer>(iid, object);
}
HRESULT CreateVideoRenderer(REFIID iid, void **object) {
    return CreateFilter<VideoRenderer>(iid, object);
}
HRESULT CreateFormatConverter(REFIID iid, void **object) {
    return CreateFilter<FormatConverter>(iid, object);
}

}  // namespace tovrek::media
