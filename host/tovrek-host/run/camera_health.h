// Whether a camera works as the host can tell: the latest problem the camera server wrote to the
// error log about it ("Cam<number>: ..."), and frames that stopped coming while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovrek::host {

// The text of a log line after its time stamp ("14:03:22 UTC June 05 2004 ..........."); the
// whole line when it has no stamp.
std::string LogLineText(const std::string &line);

// A log line whose text starts with "Cam<number>: ": true with the number and the text after
// the colon and blank.
bool ParseCameraProblem(const std::string &line, int32_t *camera, std::string *problem);

// Owned by the host's thread.
class CameraHealth {
public:
    using Clock = std::chrono::steady_clock;

    // A camera that runs and delivers no frame for this long is shown with "no frames".
    static constexpr std::chrono::seconds kNoFramesAfter{5};

    // The frame count restarts (the cameras were restarted); a running camera gets the full
    // time before it counts as silent.
    void Restart(Clock::time_point now);
    // A problem logged about this camera, with the counts the host has at that moment. It
    // replaces any earlier one.
    void SawProblem(const std::string &text, uint64_t frames, uint64_t pictures);
    // The counts now; a problem is over once what failed works again: new pictures for a
    // problem with pictures, new frames for any other.
    void Update(Clock::time_point now, uint64_t frames, uint64_t pictures, bool running);

    const std::string &Problem() const { return problem; }
    bool NoFrames(Clock::time_point now) const;
    // "no frames for 7 s | <problem>", the parts that apply; empty when the camera is well.
    std::string Describe(Clock::time_point now) const;

private:
    std::string problem;
    bool problemWithPictures = false;
    uint64_t framesAtProblem = 0;
    uint64_t picturesAtProblem = 0;
    uint64_t lastFrames = 0;
    bool running = false;
    Clock::time_point lastFrameAt{};
};

}  // namespace tovrek::host
