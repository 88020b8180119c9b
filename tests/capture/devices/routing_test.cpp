// Crossbar routings: discovery order, chained crossbars, routing and input names.
#include <string>
#include <utility>
#include <vector>

#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using tovrek::media::FakeCrossbar;
using tovrek::media::FakeCrossbarInput;
using tovrek::media::FakeDeviceSpec;

// related is the index of the input pin that goes with this one, such as the audio line of a
// composite input; the default -1 leaves the pin without a partner.
FakeCrossbarInput Input(LONG type, LONG related = -1) {
    FakeCrossbarInput input;
    input.physicalType = type;
    input.related = related;
    return input;
}

// A card with one crossbar: composite (audio line related), S-Video, tuner and two audio
// inputs.
FakeDeviceSpec SingleCrossbarCard() {
    FakeDeviceSpec blueprint;
    blueprint.friendlyName = u"TV Card";
    FakeCrossbar crossbar;
    crossbar.inputs = {Input(PhysConn_Video_Composite, 3), Input(PhysConn_Video_SVideo),
                       Input(PhysConn_Video_Tuner), Input(PhysConn_Audio_Line),
                       Input(PhysConn_Audio_Tuner)};
    crossbar.inputs[2].tunerUpstream = true;
    crossbar.outputTypes = {PhysConn_Video_VideoDecoder, PhysConn_Audio_AudioDecoder};
    // Output 0 (video) and output 1 (audio) name each other as partners. Together with the
    // composite input's related pin 3 this turns one selection into two routes: input 0 to output
    // 0, then input 3 to output 1.
    crossbar.outputRelated = {1, 0};
    blueprint.crossbars = {crossbar};
    return blueprint;
}

class Routing : public CaptureTest {};

TEST_F(Routing, OneCrossbarGivesOneRoutingPerVideoInputInInputOrder) {
    auto card = AddDevice(SingleCrossbarCard());
    StartWith(*card);
    ASSERT_NE(graph->Router(), nullptr);
    ASSERT_EQ(graph->InputCount(), 3);

    const std::vector<std::string> expected = {"Video Composite", "Video SVideo", "Video Tuner"};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        ASSERT_NE(graph->InputName(i), nullptr) << i;
        EXPECT_EQ(graph->InputName(i), expected[i]);
        EXPECT_EQ(graph->Router()->Routings()[i].size(), 1u);
    }
    EXPECT_EQ(graph->InputName(3), nullptr);
    EXPECT_EQ(graph->InputName(0xFFFFFFFFu), nullptr);

    // The composite input switches its related audio too; S-Video has no audio partner.
    const size_t before = card->RouteCalls(0).size();
    EXPECT_EQ(graph->SelectInput(0), S_OK);
    EXPECT_EQ(camera->selectedInput, 0);
    auto calls = card->RouteCalls(0);
    // Calls are counted from a mark taken after StartWith, because starting the device routes the
    // stored input too. Each pair is output, then input, and the video route comes before the
    // audio one.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], std::make_pair(LONG{0}, LONG{0}));
    EXPECT_EQ(calls[before + 1], std::make_pair(LONG{1}, LONG{3}));
    EXPECT_EQ(graph->SelectInput(1), S_OK);
    EXPECT_EQ(card->RoutedInput(0, 0), 1);
    EXPECT_EQ(card->RouteCalls(0).size(), before + 3);
    EXPECT_EQ(graph->SelectedInput(), 1);
    EXPECT_EQ(graph->Router()->CurrentIndex(), 1);
}

TEST_F(Routing, OutOfRangeIndexChangesNothing) {
    auto card = AddDevice(SingleCrossbarCard());
    StartWith(*card);
    CrossbarRouter *router = graph->Router();
    ASSERT_NE(router, nullptr);
    // Starting from input 2 instead of 0 makes an unwanted reset to the first input visible in the
    // checks after the loop.
    ASSERT_EQ(router->RouteInput(2), S_OK);
    const size_t calls = card->RouteCalls(0).size();
    for (int32_t index : {3, -1, 1000}) {
        EXPECT_EQ(router->RouteInput(index), E_FAIL) << index;
        char name[32] = "untouched";
        EXPECT_EQ(router->GetInputName(index, name, sizeof name), E_FAIL);
        EXPECT_STREQ(name, "untouched");
    }
    EXPECT_EQ(card->RouteCalls(0).size(), calls);
    EXPECT_EQ(router->CurrentIndex(), 2);
    EXPECT_EQ(card->RoutedInput(0, 0), 2);

    // Six bytes hold five characters and the terminator, so "Video Composite" is cut to "Video".
    // Truncation counts as success; a null buffer or a size of 0 does not.
    char small[6];
    EXPECT_EQ(router->GetInputName(0, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Video");
    EXPECT_EQ(router->GetInputName(0, nullptr, 10), E_FAIL);
    EXPECT_EQ(router->GetInputName(0, small, 0), E_FAIL);
}

TEST_F(Routing, ChainedCrossbarsGiveTwoElementRoutingsUpstreamFirst) {
    FakeDeviceSpec blueprint;
    FakeCrossbar nearCrossbar;  // feeds the capture filter
    nearCrossbar.inputs = {Input(PhysConn_Video_Composite), Input(PhysConn_Video_VideoDecoder)};
    // The upstream value is an index into blueprint.crossbars, where the far crossbar is entry 1.
    // This pin adds no routing of its own but is replaced by the two inputs behind it, which gives
    // 1 + 2 = 3 inputs.
    nearCrossbar.inputs[1].upstreamCrossbar = 1;
    FakeCrossbar farCrossbar;
    farCrossbar.inputs = {Input(PhysConn_Video_SVideo), Input(PhysConn_Video_Tuner)};
    farCrossbar.inputs[1].tunerUpstream = true;
    blueprint.crossbars = {nearCrossbar, farCrossbar};
    auto card = AddDevice(blueprint);
    StartWith(*card);
    ASSERT_EQ(graph->InputCount(), 3);

    const auto &routings = graph->Router()->Routings();
    ASSERT_EQ(routings[0].size(), 1u);
    EXPECT_EQ(routings[0][0].inputType, PhysConn_Video_Composite);
    // A routing lists the far crossbar first, at depth 1, and the one next to the capture filter
    // last, at depth 0. Both chained routings enter the near crossbar through its pin 1.
    for (size_t i : {1u, 2u}) {
        ASSERT_EQ(routings[i].size(), 2u);
        EXPECT_EQ(routings[i][0].depth, 1);
        EXPECT_EQ(routings[i][1].depth, 0);
        EXPECT_EQ(routings[i][1].videoInputIndex, 1);
    }
    EXPECT_STREQ(graph->InputName(1), "Video SVideo");
    EXPECT_STREQ(graph->InputName(2), "Video Tuner");

    const size_t nearBefore = card->RouteCalls(0).size();
    const size_t farBefore = card->RouteCalls(1).size();
    EXPECT_EQ(graph->SelectInput(2), S_OK);
    EXPECT_EQ(card->RoutedInput(1, 0), 1);
    EXPECT_EQ(card->RoutedInput(0, 0), 1);
    EXPECT_EQ(card->RouteCalls(1).size(), farBefore + 1);
    EXPECT_EQ(card->RouteCalls(0).size(), nearBefore + 1);
}

TEST_F(Routing, RefusedRoutesAndUnknownConnectors) {
    FakeDeviceSpec blueprint;
    FakeCrossbar crossbar;
    // Type 14 has no name but still gives a routing, while the refused composite pin is left out.
    // Routing 1 is therefore pin 2, so a routing index is not a pin number.
    crossbar.inputs = {Input(14), Input(PhysConn_Video_Composite), Input(PhysConn_Video_RGB)};
    crossbar.inputs[1].refuseRoute = true;  // CanRoute says no: not a routing
    crossbar.routeResult = E_ACCESSDENIED;
    blueprint.crossbars = {crossbar};
    auto card = AddDevice(blueprint);
    StartWith(*card);
    ASSERT_EQ(graph->InputCount(), 2);
    EXPECT_STREQ(graph->InputName(0), "Unknown");
    EXPECT_STREQ(graph->InputName(1), "Video RGB");
    // A refused Route comes back to the caller; nothing is logged.
    const size_t lines = ErrorLines().size();
    EXPECT_EQ(graph->SelectInput(1), E_ACCESSDENIED);
    EXPECT_EQ(ErrorLines().size(), lines);
}

TEST_F(Routing, DeviceWithoutCrossbarHasNoInputs) {
    auto device = AddDevice();
    StartWith(*device);
    EXPECT_EQ(graph->Router(), nullptr);
    EXPECT_EQ(graph->InputCount(), 0);
    EXPECT_EQ(graph->InputName(0), nullptr);
    EXPECT_EQ(graph->SelectInput(2), E_FAIL);
    EXPECT_EQ(camera->selectedInput, 2);  // the choice is kept for a later device
}

TEST(ConnectorNames, EveryTypeHasItsNameAndOthersAreUnknown) {
    struct Case {
        int32_t type;
        const char *name;
    };
    // The types form two runs, 1 to 13 for video and 0x1000 to 0x1009 for audio. The cases take
    // the ends of both runs and the values just outside them: 0, 14 and 0x100A.
    for (const Case &c :
         {Case{1, "Video Tuner"}, Case{7, "Video ParallelDigital"}, Case{13, "Video Encoder"},
          Case{0x1000, "Audio Tuner"}, Case{0x1004, "Audio SPDIFDigital"},
          Case{0x1009, "Audio Decoder"}, Case{0, "Unknown"}, Case{14, "Unknown"},
          Case{0x100A, "Unknown"}, Case{-1, "Unknown"}}) {
        EXPECT_STREQ(ConnectorName(c.type), c.name) << c.type;
    }
}

}  // namespace
}  // namespace tovrek::capture
