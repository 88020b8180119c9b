// The host's reading of whether a camera works.
#include "host/tovrek-host/run/camera_health.h"

#include <algorithm>
#include <cctype>

namespace tovrek::host {
namespace {

// One frame counted just after the problem was read may still be from before it: the waiting
// thread counts a little behind the camera.
constexpr uint64_t kFramesToRecover = 2;

// The answer picks which counter later ends the problem. Matching ignores case, so "Picture" and
// ".JPG" count too.
bool MentionsPictures(const std::string &text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("picture") != std::string::npos || lower.find(".jpg") != std::string::npos;
}

}  // namespace

std::string LogLineText(const std::string &line) {
    // The stamp ends with a blank and eleven dots; a name in the text cannot come before it.
    static const std::string kStampEnd = " ...........";
    const size_t utc = line.find(" UTC ");
    // Searching from " UTC " on keeps a row of dots earlier in the line from being taken for the
    // stamp's end.
    const size_t end = utc == std::string::npos ? std::string::npos : line.find(kStampEnd, utc);
    return end == std::string::npos ? line : line.substr(end + kStampEnd.size());
}

bool ParseCameraProblem(const std::string &line, int32_t *camera, std::string *problem) {
    const std::string text = LogLineText(line);
    if (text.compare(0, 3, "Cam") != 0) {
        return false;
    }
    size_t at = 3;
    int64_t number = 0;
    // Nine digits at most, so the number fits int32_t; a tenth digit fails the ": " test below.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0 &&
           at < 3 + 9) {
        number = number * 10 + (text[at] - '0');
        ++at;
    }
    if (at == 3 || text.compare(at, 2, ": ") != 0) {
        return false;
    }
    *camera = static_cast<int32_t>(number);
    *problem = text.substr(at + 2);
    return true;
}

// A standing problem stays, but its frame baseline drops to 0 with the new count; an old baseline
// of 5000 would hold it until frame 5002.
void CameraHealth::Restart(Clock::time_point now) {
    lastFrames = 0;
    framesAtProblem = 0;
    lastFrameAt = now;
}

void CameraHealth::SawProblem(const std::string &text, uint64_t frames, uint64_t pictures) {
    problem = text.empty() ? "problem without a text" : text;
    problemWithPictures = MentionsPictures(text);
    framesAtProblem = frames;
    picturesAtProblem = pictures;
}

void CameraHealth::Update(Clock::time_point now, uint64_t frames, uint64_t pictures,
                          bool isRunning) {
    // Starting to run also resets the time, or the stopped period would count as silence.
    if (frames != lastFrames || (isRunning && !running)) {
        lastFrameAt = now;
    }
    lastFrames = frames;
    running = isRunning;
    if (problem.empty()) {
        return;
    }
    // With a problem read at frame 100, frame 101 is not enough and 102 clears it; for pictures a
    // single new one does.
    const bool recovered = problemWithPictures ? pictures > picturesAtProblem
                                               : frames >= framesAtProblem + kFramesToRecover;
    if (recovered) {
        problem.clear();
    }
}

bool CameraHealth::NoFrames(Clock::time_point now) const {
    return running && now - lastFrameAt >= kNoFramesAfter;
}

std::string CameraHealth::Describe(Clock::time_point now) const {
    std::string text;
    if (NoFrames(now)) {
        // The cast drops fractions, so 7.9 s of silence shows as 7 s.
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - lastFrameAt);
        text = "no frames for " + std::to_string(silent.count()) + " s";
    }
    if (!problem.empty()) {
        text += (text.empty() ? "" : " | ") + problem;
    }
    return text;
}

}  // namespace tovrek::host
