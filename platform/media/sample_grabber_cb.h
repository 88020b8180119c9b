// The frame callback interface of the Sample Grabber, apart so that the detector can implement
// it without the rest of the media layer.
#pragma once

#include "platform/com/com_base.h"

struct IMediaSample;  // declared by the media layer

// {6F0A3C5E-52D8-4B71-9E2A-C4B17D90E3F6}
constexpr IID IID_ISampleGrabberCB = {
    0x6F0A3C5E, 0x52D8, 0x4B71, {0x9E, 0x2A, 0xC4, 0xB1, 0x7D, 0x90, 0xE3, 0xF6}};

struct ISampleGrabberCB : public IUnknown {
    virtual HRESULT SampleCB(double sampleTime, IMediaSample *sample) = 0;
    // A frame of bufferLength bytes, on the graph's streaming thread.
    virtual HRESULT BufferCB(double sampleTime, BYTE *buffer, LONG bufferLength) = 0;
};
