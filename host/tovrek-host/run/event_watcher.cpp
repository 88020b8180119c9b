// The waiting thread of the running host.
#include "host/tovrek-host/run/event_watcher.h"

#include <unistd.h>

namespace tovrek::host {
namespace {

// How often the thread looks at its stop flag while nothing is signalled.
constexpr DWORD kWaitSliceMs = 200;

}  // namespace

void EventWatcher::Start(HANDLE stateChangeEvent, const std::vector<HANDLE> &liveEvents, int fd) {
    Stop();
    handles.clear();
    handles.push_back(stateChangeEvent);
    for (HANDLE event : liveEvents) {
        if (handles.size() < MAXIMUM_WAIT_OBJECTS) {
            handles.push_back(event);
        }
    }
    cameraCount = liveEvents.size();
    frames = std::make_unique<std::atomic<uint64_t>[]>(cameraCount == 0 ? 1 : cameraCount);
    wakeFd = fd;
    running = true;
    thread = std::thread([this] { Loop(); });
}

void EventWatcher::Stop() {
    if (thread.joinable()) {
        running = false;
        thread.join();
    }
}

uint64_t EventWatcher::Frames(size_t camera) const {
    return camera < cameraCount ? frames[camera].load() : 0;
}

void EventWatcher::Loop() {
    while (running) {
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                    handles.data(), FALSE, kWaitSliceMs);
        if (result == WAIT_TIMEOUT) {
            continue;
        }
        if (result >= handles.size()) {
            Sleep(kWaitSliceMs);  // a handle went bad; keep the stop flag in reach
            continue;
        }
        if (result == 0) {
            stateChanged = true;
            const char byte = 's';
            [[maybe_unused]] ssize_t written = ::write(wakeFd, &byte, 1);
            continue;
        }
        // The live events are manual-reset: the reader resets its own before counting.
        ResetEvent(handles[result]);
        ++frames[result - 1];
    }
}

}  // namespace tovrek::host
