// Live frame sharing: each camera's processed frames in a named shared section
// ("KORVABufferCamera%d", 40-byte bitmap header + pixels) with three named events for readers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::alarm {

// The 40-byte bitmap header at the start of the section (same layout as the Windows
// BITMAPINFOHEADER, little-endian).
struct LiveFrameHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;  // positive: rows bottom-up
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(LiveFrameHeader) == 40);

constexpr size_t kLiveHeaderBytes = 40;
constexpr size_t kLivePixelBytes = 1440000;                               // 800 x 600 x 3
constexpr size_t kLiveSectionBytes = kLiveHeaderBytes + kLivePixelBytes;  // 1,440,040

// Header of a frame of the given size: 40, width, height, 1 plane, 24 bits, the rest 0.
LiveFrameHeader MakeLiveFrameHeader(int32_t width, int32_t height);

// Object names of a camera, in the form the naming rule gives on this system.
std::string LiveSectionName(uint32_t cameraNumber);
std::string PreviewWindowEventName(uint32_t cameraNumber);
std::string LiveWindowEventName(uint32_t cameraNumber);
std::string LiveVideoWindowEventName(uint32_t cameraNumber);

// The producer side, owned by the camera's MotionDetector. PublishFrame runs on the streaming
// thread; the mapping stays until the object is destroyed (or the camera number changes).
class LiveFrameBuffer {
public:
    LiveFrameBuffer() = default;
    ~LiveFrameBuffer();  // unmaps the view, closes the section
    LiveFrameBuffer(const LiveFrameBuffer &) = delete;
    LiveFrameBuffer &operator=(const LiveFrameBuffer &) = delete;

    // Which camera's section and events to use; a change drops the current mapping.
    void SetCameraNumber(uint32_t number);
    // Creates or opens the camera's section and maps it for writing; TRUE when mapped.
    BOOL MapLiveBuffer();
    // Copies header and frame (length capped to 1,440,000 bytes) into the section and sets
    // those of the preview, live and live video events that readers hold; always 1.
    int32_t PublishFrame(const BYTE *frame, int32_t length, const LiveFrameHeader &header);

    bool IsMapped() const { return view != nullptr; }

    // How long the events that readers hold are kept open between frames (1 s): a reader
    // that has closed its event sees it vanish at most this much later.
    static constexpr std::chrono::milliseconds kDefaultEventHold{1000};
    void SetEventHold(std::chrono::milliseconds hold) { eventHold = hold; }

private:
    void Unmap();
    void CloseEvents();

    uint32_t cameraNumber = 0;
    // The event names of the camera, made once per camera number rather than per frame.
    std::string names[3];
    // The camera's events that readers held when last looked for (null for the others).
    platform::UniqueHandle events[3];
    std::chrono::steady_clock::time_point eventsOpened{};
    std::chrono::milliseconds eventHold = kDefaultEventHold;
    platform::UniqueHandle mapping;
    BYTE *view = nullptr;
};

// One frame copied out of a section.
struct LiveFrame {
    LiveFrameHeader header{};
    // The pixel bytes the header describes, never more than the section holds (at most
    // 1,440,000: for frames above 800 x 600 only the lowest rows).
    std::vector<BYTE> pixels;
};

// The reader side (preview windows, tests): holds the section mapped for reading and one of the
// camera's events open (created when missing), so that the producer's sets reach it.
class LiveFrameReader {
public:
    LiveFrameReader() = default;
    ~LiveFrameReader();
    LiveFrameReader(const LiveFrameReader &) = delete;
    LiveFrameReader &operator=(const LiveFrameReader &) = delete;

    // Opens or creates the section and the named event (one of the three names above).
    bool Open(uint32_t cameraNumber, const std::string &eventName);
    // Waits for the event (milliseconds, INFINITE for none); resets it when it was set.
    bool WaitForFrame(DWORD milliseconds);
    // Copies the current header and pixels. The pixel count comes from the header, bounded by
    // the section whatever the header says; false when the header is not a 24-bit frame.
    bool Copy(LiveFrame *frame) const;
    HANDLE Event() const { return event.Get(); }

private:
    void Close();

    platform::UniqueHandle mapping;
    const BYTE *view = nullptr;
    platform::UniqueHandle event;
};

// Bytes of pixels a header describes that a section can hold: |width| * |height| * 3 capped at
// 1,440,000; 0 for a header that is not a 24-bit uncompressed frame.
size_t LivePixelBytes(const LiveFrameHeader &header);

}  // namespace tovrek::alarm
