// Input routing through a capture device's crossbars: every path from a physical video
// connector to the capture filter, and switching the crossbars along one of them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/media.h"

namespace tovrek::capture {

// Name of a physical connector type; "Unknown" for a type without one. At most 21 characters.
const char *ConnectorName(int32_t physicalType);

// One hop of a path: which input of a crossbar to route to which output.
struct RoutingStep {
    IAMCrossbar *crossbar = nullptr;  // borrowed while exploring; counted in a saved Routing
    int32_t videoInputIndex = 0;
    int32_t videoOutputIndex = 0;
    int32_t audioInputIndex = -1;
    int32_t audioOutputIndex = -1;
    int32_t inputType = 0;
    int32_t outputType = 0;
    int32_t depth = 0;
    // Neighbours while a path is explored: the hop one level further from and nearer to the
    // capture filter.
    RoutingStep *upstream = nullptr;
    RoutingStep *downstream = nullptr;
};

// A saved hop: the step's values with a counted reference on its crossbar.
struct RoutingElement {
    ComPtr<IAMCrossbar> crossbar;
    int32_t videoInputIndex = 0;
    int32_t videoOutputIndex = 0;
    int32_t audioInputIndex = -1;
    int32_t audioOutputIndex = -1;
    int32_t inputType = 0;
    int32_t outputType = 0;
    int32_t depth = 0;
};

// Element 0 is the most upstream crossbar (its input is the physical connector); the last
// element feeds the capture filter.
using Routing = std::vector<RoutingElement>;

// Created on the camera's thread by the base build and used only there.
class CrossbarRouter {
public:
    // Collects the routings that reach analogVideoIn, the capture filter's analog video input.
    explicit CrossbarRouter(IPin *analogVideoIn);
    CrossbarRouter(const CrossbarRouter &) = delete;
    CrossbarRouter &operator=(const CrossbarRouter &) = delete;

    HRESULT GetInputCount(int32_t *count) const;
    // The connector name of the routing's first step, truncated to bufferSize characters with
    // the terminator.
    HRESULT GetInputName(int32_t index, char *buffer, int32_t bufferSize) const;
    // Switches every crossbar of the routing, upstream first; the last video Route's result.
    HRESULT RouteInput(int32_t index);

    int32_t CurrentIndex() const { return currentIndex; }
    const std::vector<Routing> &Routings() const { return routingList; }

    // Depth-first search from inputPin; S_OK, S_FALSE at the end of a path, E_FAIL when the
    // pin at depth 0 leads to no crossbar.
    HRESULT BuildRoutings(IPin *inputPin, RoutingStep *step, int32_t depth);
    // Appends the path that ends at step (its most upstream hop).
    HRESULT SaveRouting(const RoutingStep *step);

private:
    ComPtr<IPin> startPin;
    std::vector<Routing> routingList;  // "RoutingList"
    RoutingStep rootStep;
    int32_t currentIndex = 0;
};

}  // namespace tovrek::capture
