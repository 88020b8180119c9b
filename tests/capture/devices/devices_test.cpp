// The device table, the presence test by friendly name, the legacy-driver test and the
// fallback of selection by display name.
#include <string>

#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using tovrek::media::FakeDeviceSpec;
using tovrek::media::kFailBindToObject;
using tovrek::media::kFailFriendlyName;

class DeviceTable : public CaptureTest {};

TEST_F(DeviceTable, NoDeviceReportsNoHardwareAndSelectsNothing) {
    graph->EnumerateDevices();
    EXPECT_EQ(camera->deviceCount, 0);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Sorry, you have no video capture hardware"});

    camera->deviceCount = 3;  // a stored record claims devices; the table is still empty
    graph->previewWanted = 1;
    graph->SelectDeviceByName("@fake:1");
    EXPECT_EQ(graph->SelectedDevice(), nullptr);
    EXPECT_EQ(graph->Graph(), nullptr);
}

TEST_F(DeviceTable, DevicesBeyondTheSlotsAreCountedButNotKept) {
    for (int i = 0; i < kDeviceSlots + 1; ++i) {
        FakeDeviceSpec blueprint;
        blueprint.friendlyName = u"Cam " + std::u16string(1, static_cast<char16_t>(u'0' + i));
        // A device whose name cannot be read keeps its slot empty but is counted.
        if (i == 2) {
            blueprint.failures = kFailFriendlyName;
        }
        AddDevice(blueprint);
    }
    graph->EnumerateDevices();
    EXPECT_EQ(camera->deviceCount, kDeviceSlots + 1);
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        EXPECT_EQ(graph->DeviceSlot(slot) == nullptr, slot == 2) << slot;
    }
    EXPECT_EQ(graph->DeviceSlot(kDeviceSlots), nullptr);
    EXPECT_TRUE(ErrorLines().empty());

    // A second enumeration does nothing, even after the count was replaced by a stored one.
    camera->deviceCount = 4;
    graph->EnumerateDevices();
    EXPECT_EQ(camera->deviceCount, 4);
}

// One host with sixteen cameras has sixteen devices: the camera of the sixteenth selects its
// own device, not the first one (which the first camera holds).
TEST_F(DeviceTable, TheSixteenthDeviceIsSelectedByItsName) {
    tovrek::media::FakeDeviceSpec blueprint;
    std::u16string sixteenthName;
    for (int i = 0; i < 16; ++i) {
        blueprint.friendlyName = u"Cam " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        auto device = AddDevice(blueprint);
        if (i == 15) {
            sixteenthName = device->DisplayName();
        }
    }
    graph->EnumerateDevices();
    ASSERT_EQ(camera->deviceCount, 16);
    graph->SelectDeviceByName(std::string(sixteenthName.begin(), sixteenthName.end()).c_str());
    ASSERT_NE(graph->SelectedDevice(), nullptr);
    EXPECT_EQ(graph->SelectedDevice()->IsEqual(graph->DeviceSlot(15)), S_OK);
    EXPECT_NE(graph->SelectedDevice()->IsEqual(graph->DeviceSlot(0)), S_OK);
}

TEST_F(DeviceTable, PresenceIsExactCaseSensitiveAndNarrowsTheLowByte) {
    FakeDeviceSpec blueprint;
    blueprint.friendlyName = u"USB Video";
    AddDevice(blueprint);
    AddDevice(blueprint);  // two devices of one name
    // U+0141 narrows to 0x41 'A', U+00E9 to 0xE9.
    blueprint.friendlyName = u"Cam\u0141\u00e9";
    AddDevice(blueprint);
    blueprint.friendlyName = u"Hidden";
    blueprint.failures = kFailFriendlyName;
    AddDevice(blueprint);

    struct Case {
        const char *name;
        int present;
    };
    for (const Case &c : {Case{"USB Video", 1}, Case{"usb video", 0}, Case{"USB Video ", 0},
                          Case{"USB", 0}, Case{"CamA\xe9", 1}, Case{"Hidden", 0}, Case{"", 0}}) {
        EXPECT_EQ(IsDevicePresent(c.name), c.present) << c.name;
    }
    EXPECT_EQ(IsDevicePresent(nullptr), 0);
}

TEST_F(DeviceTable, PresenceIsZeroWithoutAnEnumerator) {
    AddDevice();
    tovrek::media::SetGraphFault(tovrek::media::GraphFault::kCreateClass, E_OUTOFMEMORY,
                                 CLSID_SystemDeviceEnum);
    EXPECT_EQ(IsDevicePresent("Fake Camera"), 0);
    graph->EnumerateDevices();
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Error Creating Device Enumerator"});
    EXPECT_EQ(graph->DeviceSlot(0), nullptr);
}

TEST_F(DeviceTable, LegacyDriversAreNotWdm) {
    FakeDeviceSpec modern;
    AddDevice(modern);
    FakeDeviceSpec legacy;
    legacy.legacyDialogs = VfwCaptureDialog_Format | VfwCaptureDialog_Source;
    AddDevice(legacy);
    FakeDeviceSpec unbindable;
    unbindable.failures = kFailBindToObject;
    AddDevice(unbindable);

    graph->EnumerateDevices();
    ASSERT_EQ(camera->deviceCount, 3);
    EXPECT_EQ(IsWdmDevice(graph->DeviceSlot(0)), 1);
    EXPECT_EQ(IsWdmDevice(graph->DeviceSlot(1)), 0);
    EXPECT_EQ(IsWdmDevice(graph->DeviceSlot(2)), 0);
    EXPECT_EQ(IsWdmDevice(nullptr), 0);
}

TEST_F(DeviceTable, UnknownDisplayNameFallsBackToSlotZeroOnlyWithAStoredCount) {
    FakeDeviceSpec first;
    first.friendlyName = u"First";
    auto firstDevice = AddDevice(first);
    FakeDeviceSpec second;
    second.friendlyName = u"Second";
    auto secondDevice = AddDevice(second);
    graph->EnumerateDevices();
    ASSERT_EQ(camera->deviceCount, 2);

    // The name of the second device selects it.
    const std::u16string wide = secondDevice->DisplayName();
    graph->SelectDeviceByName(std::string(wide.begin(), wide.end()).c_str());
    ASSERT_NE(graph->SelectedDevice(), nullptr);
    EXPECT_EQ(graph->SelectedDevice()->IsEqual(graph->DeviceSlot(1)), S_OK);

    // A stored count of 0 (a record loaded after the enumeration) means no fallback.
    camera->deviceCount = 0;
    IMoniker *before = graph->SelectedDevice();
    graph->SelectDeviceByName("@fake:gone");
    EXPECT_EQ(graph->SelectedDevice(), before);

    camera->deviceCount = 2;
    graph->SelectDeviceByName("@fake:gone");
    EXPECT_EQ(graph->SelectedDevice(), graph->DeviceSlot(0));
    EXPECT_NE(graph->CaptureFilter(), nullptr);
}

TEST_F(DeviceTable, SelectingByNameRebuildsEveryTime) {
    auto device = AddDevice();
    StartWith(*device);
    ASSERT_TRUE(graph->running);
    IGraphBuilder *firstGraph = graph->Graph();
    firstGraph->AddRef();
    StartWith(*device);
    EXPECT_TRUE(graph->running);
    EXPECT_NE(graph->Graph(), firstGraph);
    firstGraph->Release();
    // Selecting the very object already selected changes nothing.
    IGraphBuilder *current = graph->Graph();
    graph->UseDevice(graph->SelectedDevice());
    EXPECT_EQ(graph->Graph(), current);
}

}  // namespace
}  // namespace tovrek::capture
