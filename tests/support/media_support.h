// Helpers of the tests that stream through the media layer: a recorder of the frames a sample
// grabber hands its callback, and a finder of a filter's pins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/media.h"

namespace tovrek::test {

// Frames arrive on the streaming thread; the test thread waits for and reads them. The
// reference count is real so that a test can see the grabber let go of its callback; the
// recorder itself lives on the test's stack and outlives the graph.
class FrameRecorder : public ISampleGrabberCB {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SampleCB(double, IMediaSample *) override { return S_OK; }
    HRESULT BufferCB(double, BYTE *buffer, LONG length) override {
        std::lock_guard<std::mutex> guard(lock);
        frames.emplace_back(buffer, buffer + length);
        arrived.notify_all();
        return S_OK;
    }
    // Generous: the build machines are shared, and only a failing test waits it out.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(20),
                                [&] { return frames.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::vector<BYTE> Frame(size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        return frames.at(index);
    }
    // References the graph holds; zero once it let go.
    ULONG References() const { return refs.load(); }

private:
    std::atomic<ULONG> refs{0};
    std::mutex lock;  // guards frames
    std::condition_variable arrived;
    std::vector<std::vector<BYTE>> frames;
};

// The index-th pin of the filter in the given direction; null when it has none.
inline ComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION direction, int index = 0) {
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.Put()), S_OK);
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION found;
        pin->QueryDirection(&found);
        if (found == direction && index-- == 0) {
            return pin;
        }
    }
    return nullptr;
}

}  // namespace tovrek::test
