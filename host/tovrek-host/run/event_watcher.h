// The host's waiting thread: counts the frames each camera publishes (its live event, as the
// host's live window would be woken) and hands the state-change event to the host's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"

namespace tovrek::host {

// Started and stopped on the host's thread; the watcher thread only resets the live events,
// counts, and writes one byte to wakeFd per state change.
class EventWatcher {
public:
    EventWatcher() = default;
    ~EventWatcher() { Stop(); }
    EventWatcher(const EventWatcher &) = delete;
    EventWatcher &operator=(const EventWatcher &) = delete;

    // The handles stay owned by the caller and must outlive Stop. At most 63 live events.
    void Start(HANDLE stateChangeEvent, const std::vector<HANDLE> &liveEvents, int wakeFd);
    void Stop();

    uint64_t Frames(size_t camera) const;
    // True once for every state change seen since the last call.
    bool TakeStateChange() { return stateChanged.exchange(false); }

private:
    void Loop();

    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stateChanged{false};
    std::vector<HANDLE> handles;  // the state-change event first, then the live events
    std::unique_ptr<std::atomic<uint64_t>[]> frames;
    size_t cameraCount = 0;
    int wakeFd = -1;
};

}  // namespace tovrek::host
