// Where the built-in filters and the graph manager let a test make a step fail, and how a test
// watches the property frames nobody could be shown. Nothing is installed in the product.
#pragma once

#include "platform/media/media.h"

namespace tovrek::media {

// Points of the built-in filters and the graph manager where a test may inject a failure.
enum class GraphFault {
    kCreateClass,          // MediaCreateInstance of `classId` fails with the result
    kSetFiltergraph,       // ICaptureGraphBuilder2::SetFiltergraph
    kGrabberSetMediaType,  // ISampleGrabber::SetMediaType
    kConnectGrabber,       // connecting any pin to a Sample Grabber input
    kConnectNullRenderer,  // connecting any pin to a Null Renderer input
    kQueryMediaControl,    // QueryInterface of the graph for IMediaControl
};

// Consulted at every GraphFault point: a failure result makes the step fail with it. None is
// installed in the product (every step goes ahead).
using GraphFaultSource = HRESULT (*)(GraphFault fault, REFCLSID classId);
// Told of every property frame shown while no presenter is installed.
using PropertyFrameObserver = void (*)(ULONG objectCount, const CLSID *pages, ULONG pageCount);
void SetGraphFaultSource(GraphFaultSource source);
void SetPropertyFrameObserver(PropertyFrameObserver observer);

}  // namespace tovrek::media
