// Collecting and applying crossbar routings.
#include "capture/crossbar_router.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "capture/media_helpers.h"

namespace tovrek::capture {

namespace {

// The first audio connector type; video types lie below it.
constexpr int32_t kFirstAudioType = 0x1000;

}  // namespace

// The result is a static string and never null: unlisted values fall through to "Unknown", so
// GetInputName can measure and copy it unchecked.
const char *ConnectorName(int32_t physicalType) {
    switch (physicalType) {
        case 1:
            return "Video Tuner";
        case 2:
            return "Video Composite";
        case 3:
            return "Video SVideo";
        case 4:
            return "Video RGB";
        case 5:
            return "Video YRYBY";
        case 6:
            return "Video SerialDigital";
        case 7:
            return "Video ParallelDigital";
        case 8:
            return "Video SCSI";
        case 9:
            return "Video AUX";
        case 10:
            return "Video 1394";
        case 11:
            return "Video USB";
        case 12:
            return "Video Decoder";
        case 13:
            return "Video Encoder";
        case 0x1000:
            return "Audio Tuner";
        case 0x1001:
            return "Audio Line";
        case 0x1002:
            return "Audio Mic";
        case 0x1003:
            return "Audio AESDigital";
        case 0x1004:
            return "Audio SPDIFDigital";
        case 0x1005:
            return "Audio SCSI";
        case 0x1006:
            return "Audio AUX";
        case 0x1007:
            return "Audio 1394";
        case 0x1008:
            return "Audio USB";
        case 0x1009:
            return "Audio Decoder";
        default:
            return "Unknown";
    }
}

// The whole search runs here, once, and its result is not kept: with no crossbar upstream the
// routing list stays empty, GetInputCount gives 0 and RouteInput refuses every index.
CrossbarRouter::CrossbarRouter(IPin *analogVideoIn) : startPin(analogVideoIn) {
    rootStep = RoutingStep{};
    BuildRoutings(analogVideoIn, &rootStep, 0);
}

// Counts complete routings, one for each end input that can reach the device, not the input pins
// of a single crossbar.
HRESULT CrossbarRouter::GetInputCount(int32_t *count) const {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<int32_t>(routingList.size());
    return S_OK;
}

HRESULT CrossbarRouter::GetInputName(int32_t index, char *buffer, int32_t bufferSize) const {
    if (index < 0 || static_cast<size_t>(index) >= routingList.size() || buffer == nullptr ||
        bufferSize <= 0 || routingList[static_cast<size_t>(index)].empty()) {
        return E_FAIL;
    }
    // Element 0 is the hop farthest from the device, because SaveRouting starts there, so the name
    // is that of the outer connector and not of a link between two crossbars.
    const char *name = ConnectorName(routingList[static_cast<size_t>(index)][0].inputType);
    // One byte is kept for the terminator: a bufferSize of 8 turns "Video Tuner" into "Video T".
    // The check above rules out sizes below 1, which would wrap in this subtraction.
    const size_t length = std::min(std::strlen(name), static_cast<size_t>(bufferSize) - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return S_OK;
}

HRESULT CrossbarRouter::RouteInput(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= routingList.size()) {
        return E_FAIL;
    }
    HRESULT videoResult = E_FAIL;
    for (const RoutingElement &element : routingList[static_cast<size_t>(index)]) {
        videoResult = element.crossbar->Route(element.videoOutputIndex, element.videoInputIndex);
        // -1 marks a video pin without a related audio pin; audio is switched only when both ends
        // have one.
        if (element.audioOutputIndex != -1 && element.audioInputIndex != -1) {
            element.crossbar->Route(element.audioOutputIndex, element.audioInputIndex);
        }
    }
    currentIndex = index;
    return videoResult;
}

// Walks upstream depth first, one call per crossbar level. S_FALSE tells the calling level that no
// crossbar feeds its input, so that input ends a routing; S_OK means a crossbar was found and this
// level has saved its own routings.
HRESULT CrossbarRouter::BuildRoutings(IPin *inputPin, RoutingStep *step, int32_t depth) {
    // At depth 0 there is no calling level to save anything, so a missing crossbar is a plain
    // failure.
    const HRESULT noCrossbar = depth > 0 ? S_FALSE : E_FAIL;
    ComPtr<IPin> outputPin;
    if (inputPin == nullptr || inputPin->ConnectedTo(outputPin.Put()) != S_OK || !outputPin) {
        return noCrossbar;
    }
    PIN_INFO outputInfo{};
    if (FAILED(outputPin->QueryPinInfo(&outputInfo))) {
        return S_OK;
    }
    // QueryPinInfo hands over a counted reference to the filter; Attach adopts it, so it is
    // released on every return below.
    ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Attach(outputInfo.pFilter);
    ComPtr<IAMCrossbar> crossbar;
    if (!filter || FAILED(filter.As(IID_IAMCrossbar, &crossbar)) || !crossbar) {
        return noCrossbar;
    }

    LONG outputs = 0;
    LONG inputs = 0;
    crossbar->get_PinCounts(&outputs, &inputs);
    // Position counts input pins first, while crossbar calls number outputs from 0: with 4 inputs,
    // position 5 is output 1.
    const int32_t outputIndex = PinPosition(filter.Get(), outputPin.Get()) - inputs;
    LONG outputRelated = -1;
    LONG outputType = 0;
    crossbar->get_CrossbarPinInfo(FALSE, outputIndex, &outputRelated, &outputType);

    for (LONG i = 0; i < inputs; ++i) {
        LONG inputRelated = -1;
        LONG inputType = 0;
        crossbar->get_CrossbarPinInfo(TRUE, i, &inputRelated, &inputType);
        // Audio inputs start no routing of their own; they are switched along with the video input
        // they are related to.
        if (inputType >= kFirstAudioType) {
            continue;
        }
        if (crossbar->CanRoute(outputIndex, i) != S_OK) {
            continue;
        }
        ComPtr<IPin> crossbarInput = PinAt(filter.Get(), i);
        // A borrowed pointer, valid while this call holds its own reference, which covers the
        // recursion and the save below. The step is refilled for each input, so a routing must be
        // saved before the loop moves on.
        step->crossbar = crossbar.Get();
        step->videoInputIndex = i;
        step->videoOutputIndex = outputIndex;
        step->audioInputIndex = inputRelated;
        step->audioOutputIndex = outputRelated;
        step->inputType = inputType;
        step->outputType = outputType;
        step->depth = depth;
        // The next step lives on this stack frame; its link is cleared after the recursion so that
        // nothing points at it once it is gone.
        RoutingStep next{};
        next.downstream = step;
        step->upstream = &next;
        if (BuildRoutings(crossbarInput.Get(), &next, depth + 1) == S_FALSE) {
            SaveRouting(step);
        }
        step->upstream = nullptr;
    }
    return S_OK;
}

HRESULT CrossbarRouter::SaveRouting(const RoutingStep *step) {
    if (step == nullptr || step->depth < 0) {
        return E_FAIL;
    }
    try {
        Routing routing;
        routing.reserve(static_cast<size_t>(step->depth) + 1);
        // Copies from the outermost hop down to the device: a step at depth 1 gives two elements,
        // depth 1 and then depth 0.
        for (const RoutingStep *hop = step; hop != nullptr; hop = hop->downstream) {
            RoutingElement element;
            element.crossbar = ComPtr<IAMCrossbar>(hop->crossbar);
            element.videoInputIndex = hop->videoInputIndex;
            element.videoOutputIndex = hop->videoOutputIndex;
            element.audioInputIndex = hop->audioInputIndex;
            element.audioOutputIndex = hop->audioOutputIndex;
            element.inputType = hop->inputType;
            element.outputType = hop->outputType;
            element.depth = hop->depth;
            routing.push_back(std::move(element));
            if (hop->depth == 0) {
                break;
            }
        }
        // Added only when complete, so running out of memory loses this routing and leaves the
        // earlier ones intact.
        routingList.push_back(std::move(routing));
    } catch (const std::bad_alloc &) {
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace tovrek::capture
