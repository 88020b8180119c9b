// Live frame sharing: the producer that publishes each processed frame and the reader side.
#include "alarm/live_frame_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "system/os_version.h"

namespace tovrek::alarm {

namespace {

std::string CameraObjectName(const char *prefix, uint32_t cameraNumber) {
    system::OsVersion version;
    return system::SharedObjectName(version, (prefix + std::to_string(cameraNumber)).c_str());
}

void Secure(HANDLE object) {
    system::OsVersion version;
    system::SecureSharedObject(version, object);
}

}  // namespace

LiveFrameHeader MakeLiveFrameHeader(int32_t width, int32_t height) {
    LiveFrameHeader header{};
    header.biSize = sizeof(LiveFrameHeader);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    return header;
}

std::string LiveSectionName(uint32_t cameraNumber) {
    return CameraObjectName("KORVABufferCamera", cameraNumber);
}

std::string PreviewWindowEventName(uint32_t cameraNumber) {
    return CameraObjectName("KORVAPreviewWindowEvent", cameraNumber);
}

std::string LiveWindowEventName(uint32_t cameraNumber) {
    return CameraObjectName("KORVALiveWindowEvent", cameraNumber);
}

std::string LiveVideoWindowEventName(uint32_t cameraNumber) {
    return CameraObjectName("KORVALiveVideoWindowEvent", cameraNumber);
}

namespace {

bool IsFrameHeader(const LiveFrameHeader &header) {
    return header.biSize == sizeof(LiveFrameHeader) && header.biBitCount == 24 &&
           header.biCompression == 0;
}

}  // namespace

size_t LivePixelBytes(const LiveFrameHeader &header) {
    if (!IsFrameHeader(header)) {
        return 0;
    }
    const uint64_t width = static_cast<uint64_t>(std::llabs(static_cast<int64_t>(header.biWidth)));
    const uint64_t height =
        static_cast<uint64_t>(std::llabs(static_cast<int64_t>(header.biHeight)));
    return static_cast<size_t>(std::min<uint64_t>(width * height * 3, kLivePixelBytes));
}

// ---- Producer

LiveFrameBuffer::~LiveFrameBuffer() {
    Unmap();
}

void LiveFrameBuffer::Unmap() {
    CloseEvents();
    if (view != nullptr) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    mapping.Reset();
}

void LiveFrameBuffer::SetCameraNumber(uint32_t number) {
    if (number != cameraNumber) {
        Unmap();  // the next publication maps the new camera's section and names its events
        cameraNumber = number;
        names[0].clear();
    }
}

BOOL LiveFrameBuffer::MapLiveBuffer() {
    if (view != nullptr) {
        return TRUE;
    }
    const std::string name = LiveSectionName(cameraNumber);
    mapping.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kLiveSectionBytes), name.c_str()));
    if (!mapping.IsValid()) {
        return FALSE;
    }
    // The size is named, not left to the section: a section of this name made smaller by
    // someone else then fails to map instead of being written past its end.
    view =
        static_cast<BYTE *>(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, kLiveSectionBytes));
    Secure(mapping.Get());
    if (view == nullptr) {
        mapping.Reset();
        return FALSE;
    }
    return TRUE;
}

int32_t LiveFrameBuffer::PublishFrame(const BYTE *frame, int32_t length,
                                      const LiveFrameHeader &header) {
    if (view == nullptr) {
        MapLiveBuffer();
    }
    if (view == nullptr) {
        return 1;
    }
    std::memcpy(view, &header, kLiveHeaderBytes);
    const size_t bytes = std::min<size_t>(std::max<int32_t>(length, 0), kLivePixelBytes);
    if (frame != nullptr && bytes > 0) {
        std::memcpy(view + kLiveHeaderBytes, frame, bytes);
    }

    if (names[0].empty()) {
        names[0] = PreviewWindowEventName(cameraNumber);
        names[1] = LiveWindowEventName(cameraNumber);
        names[2] = LiveVideoWindowEventName(cameraNumber);
    }
    // Only an event that a reader holds can be waited on, so only those are set: one made
    // here would vanish again unseen when closed. A name without a reader is looked up for
    // every frame (the platform answers from memory while nothing changed), so a reader that
    // opens its event later gets the next frame's set. An event found is kept open between
    // frames, and given up now and then so that it vanishes soon after its last reader.
    const auto now = std::chrono::steady_clock::now();
    if (now - eventsOpened >= eventHold) {
        CloseEvents();
        eventsOpened = now;
    }
    platform::NameLookupBatch batch;  // one look at the namespace for the three names
    for (size_t i = 0; i < 3; ++i) {
        if (!events[i].IsValid()) {
            events[i].Reset(OpenEventA(EVENT_MODIFY_STATE, FALSE, names[i].c_str()));
        }
        if (events[i].IsValid()) {
            SetEvent(events[i].Get());
        }
    }
    return 1;
}

void LiveFrameBuffer::CloseEvents() {
    for (platform::UniqueHandle &event : events) {
        event.Reset();
    }
}

// ---- Reader

LiveFrameReader::~LiveFrameReader() {
    Close();
}

void LiveFrameReader::Close() {
    if (view != nullptr) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    mapping.Reset();
    event.Reset();
}

bool LiveFrameReader::Open(uint32_t cameraNumber, const std::string &eventName) {
    Close();
    mapping.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kLiveSectionBytes),
                                     LiveSectionName(cameraNumber).c_str()));
    if (!mapping.IsValid()) {
        return false;
    }
    Secure(mapping.Get());
    view = static_cast<const BYTE *>(
        MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, kLiveSectionBytes));
    event.Reset(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    if (event.IsValid()) {
        Secure(event.Get());
    }
    if (view == nullptr || !event.IsValid()) {
        Close();
        return false;
    }
    return true;
}

bool LiveFrameReader::WaitForFrame(DWORD milliseconds) {
    if (!event.IsValid() || WaitForSingleObject(event.Get(), milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    ResetEvent(event.Get());
    return true;
}

bool LiveFrameReader::Copy(LiveFrame *frame) const {
    if (view == nullptr || frame == nullptr) {
        return false;
    }
    std::memcpy(&frame->header, view, kLiveHeaderBytes);
    if (!IsFrameHeader(frame->header)) {
        frame->pixels.clear();
        return false;
    }
    const size_t bytes = LivePixelBytes(frame->header);
    frame->pixels.assign(view + kLiveHeaderBytes, view + kLiveHeaderBytes + bytes);
    return true;
}

}  // namespace tovrek::alarm
