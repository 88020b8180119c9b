// The frame callback interface of the Sample Grabber, apart so that the detector can implement
// it without the rest of the media layer.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::platform::win32 {

struct IMediaSample;  // declared by the media layer

// {6F0A3C5E-52D8-4B71-9E2A-C4B17D90E3F6}
constexpr IID IID_ISampleGrabberCB = {
    0x6F0A3C5E, 0x52D8, 0x4B71, {0x9E, 0x2A, 0xC4, 0xB1, 0x7D, 0x90, 0xE3, 0xF6}};

struct ISampleGrabberCB : public IUnknown {
    virtual HRESULT SampleCB(double sampleTime, IMediaSample *sample) = 0;
    // A frame of bufferLength bytes, on the graph's streaming thread.
    virtual HRESULT BufferCB(double sampleTime, BYTE *buffer, LONG bufferLength) = 0;
};

// {0B7D4E91-3C2A-4F86-A15E-7D9C2B40E8A3}
constexpr IID IID_IFrameDemand = {
    0x0B7D4E91, 0x3C2A, 0x4F86, {0xA1, 0x5E, 0x7D, 0x9C, 0x2B, 0x40, 0xE8, 0xA3}};

// What a frame callback may also answer (through QueryInterface): whether it will look at the
// next frame. A source skips a frame nobody will look at without converting or decoding it, so
// a camera that captures faster than its frames are analysed pays only for those analysed. A
// callback without it gets every frame. Asked on the streaming thread, often: it must be cheap.
struct IFrameDemand : public IUnknown {
    virtual BOOL WantsNextFrame() = 0;
};

}  // namespace tovrek::platform::win32
