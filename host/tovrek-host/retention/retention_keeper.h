// Retention of the alarm pictures: keeps the install root's disk from filling by deleting the
// oldest alarm pictures (with their index files) below a free-space floor or beyond an age.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/mutex.h"

namespace tovrek::host::retention {

struct RetentionPolicy {
    // Free space kept on the install root's file system: the smaller of the two when both are
    // set (so that neither a small card nor a large disk is emptied for nothing); 0 leaves a
    // part out, both 0 switch the floor off.
    uint64_t floorMiB = 1024;
    uint32_t floorPercent = 5;
    // Pictures older than this many days go whatever the space; 0 is off.
    uint32_t maxAgeDays = 0;
};

struct DiskSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;  // available to the host (not the blocks kept for root)
};

struct RetentionConfig {
    std::string installRoot;
    RetentionPolicy policy;
    std::chrono::seconds interval{60};
    // A camera's alarm is running while its pre-alarm directory holds files or its newest alarm
    // picture is younger than this; its episode is the newest picture and every picture before
    // it written less than this apart.
    std::chrono::seconds episodeGap{120};
    // Pictures named by a message still in the PostBox (the first and the next ones, as many as
    // a delivery attaches) are kept for its delivery.
    uint32_t picturesPerMessage = 5;
    // The file system's space; statvfs of the install root when empty (tests feed their own).
    std::function<bool(const std::string &path, DiskSpace *space)> diskSpace;
    // Called on the keeper's thread after a purge deleted pictures (the pages list them).
    std::function<void()> onPurge;
};

// What one purge did.
struct PurgeResult {
    uint64_t pictures = 0;
    uint64_t bytes = 0;
    uint64_t indexFiles = 0;
    bool floorUnreachable = false;  // every picture that may go went, and space is still short
};

// Created, started and stopped on the run loop's thread; purges on its own thread (or on the
// caller's through PurgeOnce). The counters are guarded by statusLock.
class RetentionKeeper {
public:
    explicit RetentionKeeper(RetentionConfig config);
    ~RetentionKeeper();  // stops
    RetentionKeeper(const RetentionKeeper &) = delete;
    RetentionKeeper &operator=(const RetentionKeeper &) = delete;

    void Start();
    void Stop();
    // One pass now on the calling thread: one history line when it deleted pictures.
    PurgeResult PurgeOnce();
    std::string StatusLine() const;

private:
    void Loop();

    const RetentionConfig config;
    std::thread worker;
    mutable platform::Mutex statusLock;  // guards the stop request and the counters
    platform::ConditionVariable wakeUp;
    bool stopping GUARDED_BY(statusLock) = false;
    uint64_t purgedPictures GUARDED_BY(statusLock) = 0;
    uint64_t purgedBytes GUARDED_BY(statusLock) = 0;
    bool floorUnreachable GUARDED_BY(statusLock) = false;
};

}  // namespace tovrek::host::retention
