// The device state every filter bound from one device shares: its blueprint, format, routes,
// dialogs, presence and the problems its source reports.
#include <algorithm>
#include <cstring>

#include "platform/media/media_internal.h"

namespace tovrek::media {

// ---------------------------------------------------------------------------------------------
// DeviceState

DeviceState::DeviceState(DeviceBlueprint deviceSpec) : blueprint(std::move(deviceSpec)) {
    // The current format is taken from the front of the list, so the list must not be empty; a
    // blueprint without formats gets one default VideoFormat.
    if (blueprint.formats.empty()) {
        blueprint.formats.push_back(VideoFormat{});
    }
    format = blueprint.formats.front();
    for (const CrossbarBlueprint &crossbar : blueprint.crossbars) {
        // Each output starts routed to the first input of its kind, as a card after power-up.
        std::vector<LONG> outputs;
        for (LONG type : crossbar.outputTypes) {
            // Stays -1, meaning nothing routed, when the crossbar has no input of the output's
            // kind.
            LONG first = -1;
            for (size_t i = 0; i < crossbar.inputs.size() && first < 0; ++i) {
                // PhysConn values for audio start at 0x1000 and those for video lie below it. With
                // inputs video, audio, video, a video output starts on input 0 and an audio output
                // on input 1.
                if ((crossbar.inputs[i].physicalType >= 0x1000) == (type >= 0x1000)) {
                    first = static_cast<LONG>(i);
                }
            }
            outputs.push_back(first);
        }
        routed.push_back(outputs);
        // One empty log per crossbar keeps routeLog and routed the same length, so one crossbar
        // index fits both.
        routeLog.emplace_back();
    }
}

VideoFormat DeviceState::Format() const {
    platform::MutexLocker guard(stateLock);
    return format;
}

// Checks the request against the offered formats, lets CommitFormat apply it and only then stores
// it. The lock is held throughout, and any failure leaves the current format untouched.
HRESULT DeviceState::SetFormat(const VideoType &type) {
    if (!type.hasHeader) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    platform::MutexLocker guard(stateLock);
    if (type.formatType != GUID_NULL && type.formatType != format.formatType) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // A null subtype means the caller did not choose one, so the current subtype is kept.
    const GUID subtype = type.subtype == GUID_NULL ? format.subtype : type.subtype;
    const LONG width = type.Width();
    const LONG height = type.Height();
    bool subtypeKnown = false;
    bool sizeListed = false;
    REFERENCE_TIME fastest = 0;
    for (const VideoFormat &offered : blueprint.formats) {
        if (offered.subtype != subtype) {
            continue;
        }
        subtypeKnown = true;
        sizeListed = sizeListed || (offered.width == width && offered.height == height);
        // The fastest interval is taken over all offered formats of this subtype, whatever their
        // size.
        if (fastest == 0 || offered.frameInterval < fastest) {
            fastest = offered.frameInterval;
        }
    }
    // A negative height, which means top-down rows, is refused along with zero. Without anySize,
    // the size must be listed for this very subtype.
    if (!subtypeKnown || height <= 0 || FrameBytesOf(subtype, width, height) == 0 ||
        (!blueprint.anySize && !sizeListed)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // Refused sizes take precedence, even over a listed size or anySize.
    for (const auto &[refusedWidth, refusedHeight] : blueprint.refusedSizes) {
        if (refusedWidth == width && refusedHeight == height) {
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    REFERENCE_TIME interval = type.header.AvgTimePerFrame;
    // No usable interval in the request means keeping the current one.
    if (interval <= 0) {
        interval = format.frameInterval;
    }
    // This compares the interval as requested, before it is limited below, so a fixed-rate device
    // refuses a faster rate instead of adjusting it.
    if (FixedFrameInterval() && interval != format.frameInterval) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // A device cannot go faster than its fastest mode: it takes the nearest rate it has.
    VideoFormat wanted = format;
    // Intervals are in 100 ns units, so larger is slower. If the fastest is 333333, a request for
    // 166667 becomes 333333, while 400000 stays.
    wanted.frameInterval = std::max(interval, fastest);
    wanted.subtype = subtype;
    wanted.width = width;
    wanted.height = height;
    // Gets a pointer to the working copy, so whatever it leaves there is what becomes the current
    // format.
    HRESULT hr = CommitFormat(&wanted);
    if (FAILED(hr)) {
        return hr;
    }
    format = wanted;
    return S_OK;
}

// Replaces the format without SetFormat's checks or CommitFormat, so the caller must pass one the
// device can really deliver.
void DeviceState::ForceFormat(const VideoFormat &newFormat) {
    platform::MutexLocker guard(stateLock);
    format = newFormat;
}

void DeviceState::MarkGone() {
    // Cleared before the wake-up, so whoever is woken already finds the device gone.
    present = false;
    Wake();
}

void DeviceState::RecordDialog(int dialog) {
    platform::MutexLocker guard(stateLock);
    if (dialog >= 0 && dialog < static_cast<int>(dialogCounts.size())) {
        ++dialogCounts[dialog];
    }
}

int DeviceState::Dialogs(int dialog) const {
    platform::MutexLocker guard(stateLock);
    return (dialog >= 0 && dialog < static_cast<int>(dialogCounts.size())) ? dialogCounts[dialog]
                                                                           : 0;
}

HRESULT DeviceState::Route(int crossbar, LONG output, LONG input) {
    platform::MutexLocker guard(stateLock);
    // Logged before the attempt, so Routes also lists calls that CommitRoute refused.
    routeLog[crossbar].push_back({output, input});
    HRESULT hr = CommitRoute(crossbar, output, input);
    if (FAILED(hr)) {
        return hr;
    }
    routed[crossbar][output] = input;
    return S_OK;
}

// Records a route without logging it or calling CommitRoute. Indices out of range are ignored.
void DeviceState::NoteRoute(int crossbar, LONG output, LONG input) {
    platform::MutexLocker guard(stateLock);
    if (crossbar >= 0 && crossbar < static_cast<int>(routed.size()) && output >= 0 &&
        output < static_cast<LONG>(routed[crossbar].size())) {
        routed[crossbar][output] = input;
    }
}

// Gives -1 for an unknown crossbar or output as well as for an output with no input.
LONG DeviceState::Routed(int crossbar, LONG output) const {
    platform::MutexLocker guard(stateLock);
    if (crossbar < 0 || crossbar >= static_cast<int>(routed.size()) || output < 0 ||
        output >= static_cast<LONG>(routed[crossbar].size())) {
        return -1;
    }
    return routed[crossbar][output];
}

std::vector<std::pair<LONG, LONG>> DeviceState::Routes(int crossbar) const {
    platform::MutexLocker guard(stateLock);
    if (crossbar < 0 || crossbar >= static_cast<int>(routeLog.size())) {
        return {};
    }
    return routeLog[crossbar];
}

// Reports the change to failing, not each failure: further calls add nothing until
// SourceDelivering ends the episode.
void DeviceState::SourceFailing(const std::string &text) {
    platform::MutexLocker guard(problemLock);
    if (sourceFailing) {
        return;
    }
    sourceFailing = true;
    failingText = text;
    problems.push_back({true, text});
}

void DeviceState::SourceDelivering() {
    platform::MutexLocker guard(problemLock);
    if (!sourceFailing) {
        return;
    }
    sourceFailing = false;
    // Named after what failed, so a reader pairs it with the failure line.
    const size_t colon = failingText.find(": ");
    // "Camera: no signal" becomes "Camera: delivering frames again". Without a ": " the position
    // is npos, and substr keeps the whole text.
    problems.push_back({false, failingText.substr(0, colon) + ": delivering frames again"});
}

bool DeviceState::IsSourceFailing() const {
    platform::MutexLocker guard(problemLock);
    return sourceFailing;
}

// Empties the list as it returns it, so each problem is handed out once. Whether the source is
// failing now is not affected.
std::vector<StreamSource::Problem> DeviceState::TakeProblems() {
    platform::MutexLocker guard(problemLock);
    return std::exchange(problems, {});
}

void DeviceState::AttachWaker(std::function<void()> newWaker) {
    // Waits for a waker call in progress, so once this returns the old waker is no longer running.
    platform::MutexLocker guard(wakerLock);
    waker = std::move(newWaker);
}

// Takes a frame as NextFrame does, but into a member buffer in place of one from the caller.
bool DeviceState::SkipFrame(double secondsSinceStart) {
    return NextFrame(secondsSinceStart, &skipScratch);
}

void DeviceState::Wake() {
    // Called under wakerLock so that a graph detaching its waker never has it called after.
    platform::MutexLocker guard(wakerLock);
    if (waker) {
        waker();
    }
}

}  // namespace tovrek::media
