// Retention of the alarm pictures: keeps the install root's disk from filling by deleting the
// oldest alarm pictures (with their index files) below a free-space floor or beyond an age, and
// thins a running alarm's pictures rather than let the disk's reserve for messages run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "alarm/disk_reserve.h"
#include "platform/base/mutex.h"
#include "platform/kernel/unique_handle.h"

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

using alarm::DiskSpace;

struct RetentionConfig {
    std::string installRoot;
    RetentionPolicy policy;
    // A whole pass (the age limit included) this often; between passes the free space is looked
    // at every checkInterval, and a camera that finds the disk short wakes the keeper at once.
    std::chrono::seconds interval{60};
    std::chrono::milliseconds checkInterval{1000};
    // A camera's alarm is running while its pre-alarm directory holds files or its newest alarm
    // picture is younger than this; its episode is the newest picture and every picture before
    // it written less than this apart.
    std::chrono::seconds episodeGap{120};
    // Pictures named by a message still in the PostBox (the first and the next ones, as many as
    // a delivery attaches) are kept for its delivery. Thinning a running alarm keeps as many of
    // its first and of its newest pictures.
    uint32_t picturesPerMessage = 5;
    // The file system's space; statvfs of the install root when empty (tests feed their own).
    std::function<bool(const std::string &path, alarm::DiskSpace *space)> diskSpace;
    // Called on the keeper's thread after a purge deleted pictures (the pages list them).
    std::function<void()> onPurge;
};

// What one purge did.
struct PurgeResult {
    uint64_t pictures = 0;  // thinned ones included
    uint64_t bytes = 0;
    uint64_t indexFiles = 0;
    uint64_t thinned = 0;           // of the pictures, those taken from running alarms
    bool floorUnreachable = false;  // every picture that may go went, and space is still short
};

// Created, started and stopped on the run loop's thread; purges on its own thread (or on the
// caller's through PurgeOnce); the cameras wake it through kRetentionWakeEventName. The
// counters are guarded by statusLock; StatusLine may be called from any thread.
class RetentionKeeper {
public:
    explicit RetentionKeeper(RetentionConfig config);
    ~RetentionKeeper();  // stops
    RetentionKeeper(const RetentionKeeper &) = delete;
    RetentionKeeper &operator=(const RetentionKeeper &) = delete;

    void Start();
    void Stop();
    // One pass now on the calling thread: one history line when it deleted pictures (and one
    // more when it had to thin a running alarm).
    PurgeResult PurgeOnce();
    // The disk as it is now (free space, size, the reserve), then what the keeper deleted since
    // it started.
    std::string StatusLine() const;

private:
    void Loop();
    // Whether the free space alone calls for a pass before the next whole one.
    bool SpaceCallsForPass(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point lastPass) const;
    // Waits for a wake, the check interval or the stop; true when stopping.
    bool WaitForWake();
    bool Space(DiskSpace *space) const;

    const RetentionConfig config;
    std::thread worker;
    // Shared with the cameras' picture writers of this process (kRetentionWakeEventName).
    platform::UniqueHandle wakeEvent;
    mutable platform::Mutex statusLock;  // guards the stop request and the counters
    platform::ConditionVariable wakeUp;
    bool stopping GUARDED_BY(statusLock) = false;
    uint64_t purgedPictures GUARDED_BY(statusLock) = 0;
    uint64_t purgedBytes GUARDED_BY(statusLock) = 0;
    uint64_t thinnedPictures GUARDED_BY(statusLock) = 0;
    bool floorUnreachable GUARDED_BY(statusLock) = false;
};

}  // namespace tovrek::host::retention
