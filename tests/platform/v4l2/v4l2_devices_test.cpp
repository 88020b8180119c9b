// V4L2 devices as the media layer offers them: enumeration and names, formats and sizes, the
// crossbar of a capture card, property pages, and devices that answer badly.
#include <fcntl.h>

#include <algorithm>

#include "platform/v4l2/v4l2_device.h"
#include "tests/platform/v4l2/v4l2_fixture.h"

namespace tovrek::test {
namespace {

// The tests here plug nodes into the fixture's fake kernel, reach them through the media layer's
// interfaces and compare two views: what those interfaces report and what the fake was set to. The
// usual path is AddNode, then Parse of a display name, Bind to a capture filter, and
// StreamConfigOf to read or set its format. A node must be present by the time Bind runs, while
// Parse also works without it. The connector test stands apart: it calls a plain function and
// needs no device.
const std::u16string kWebcamName = u"@v4l2:uvcvideo:usb-0000:00:14.0-1";
const std::u16string kCardName = u"@v4l2:bttv:PCI:0000:05:00.0";

// A display name is "@v4l2:", the driver, a colon and the bus info. When two capture nodes would
// get the same name, the later one has "#2" appended, as video11 does after video10.
TEST_F(V4l2Test, ListsEachCaptureDeviceByCardNameUnderANameFromDriverAndBus) {
    fake->AddNode("video0", UsbWebcam());
    // This node comes from the same webcam as video0, so listing it would give a second entry for
    // that camera. The expected table has no entry for it.
    fake->AddNode("video1", WebcamMetadataNode(UsbWebcam()));
    fake->AddNode("video2", CaptureCard());
    fake->AddNode("video3", UsbWebcam("USB 2.0 Camera", "usb-0000:00:14.0-2"));
    // Only driver and card differ from the card on video2. The bus info stays the same, so the
    // driver part alone keeps these names apart from kCardName.
    FakeNodeSpec channel = CaptureCard();
    channel.driver = "tw686x";
    channel.card = "tw6869";
    fake->AddNode("video10", channel);  // two channels of one card share driver and bus
    fake->AddNode("video11", channel);
    fake->AddNode("vbi0", CaptureCard());     // not a video node: never opened
    fake->AddNode("videoX", UsbWebcam());     // not a node name

    std::vector<ListedDevice> devices = ListDevices();
    struct Expected {
        std::u16string displayName;
        std::u16string friendlyName;
        std::string node;
    };
    // The order is that of the node numbers: video10 follows video3, where sorting the file names
    // as text would put it before video2. The metadata node, vbi0 and videoX are absent.
    const Expected expected[] = {
        {kWebcamName, u"USB 2.0 Camera", "video0"},
        {kCardName, u"BT878 video (Hauppauge (bt878))", "video2"},
        {u"@v4l2:uvcvideo:usb-0000:00:14.0-2", u"USB 2.0 Camera", "video3"},
        {u"@v4l2:tw686x:PCI:0000:05:00.0", u"tw6869", "video10"},
        {u"@v4l2:tw686x:PCI:0000:05:00.0#2", u"tw6869", "video11"},
    };
    // This has to stop the test on a mismatch, because the loop below indexes expected with the
    // position in devices.
    ASSERT_EQ(devices.size(), std::size(expected));
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i].displayName, expected[i].displayName);
        EXPECT_EQ(devices[i].friendlyName, expected[i].friendlyName);
        EXPECT_EQ(Narrow(devices[i].devicePath.c_str()), nodeDirectory + "/" + expected[i].node);
        // Round trip: the listed name must parse to a moniker equal to the enumerated one, and
        // that moniker must bind. For video11 this shows that the "#2" suffix is understood when
        // parsing too.
        ComPtr<IMoniker> parsed = Parse(devices[i].displayName);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->IsEqual(devices[i].moniker.Get()), S_OK);
        HRESULT hr = E_FAIL;
        EXPECT_TRUE(Bind(parsed.Get(), &hr));
        EXPECT_EQ(hr, S_OK);
    }
    // The record is read after the loop, so it covers the opens made by binding as well as those
    // made by listing.
    for (const auto &[path, nonBlocking] : fake->Opens()) {
        EXPECT_TRUE(nonBlocking) << path;
        // The search starts where the directory part ends and must match right there, so the path
        // has to be the directory followed by "/video". An open of vbi0 would give npos and fail.
        EXPECT_EQ(path.find("/video", nodeDirectory.size()), nodeDirectory.size()) << path;
        // videoX would pass the prefix check above, so it needs a check of its own.
        EXPECT_EQ(path.find("videoX"), std::string::npos);
    }
    EXPECT_TRUE(Errors().empty());
}

// The moniker is parsed once and kept across the unplugging. It can bind again later because its
// name holds driver and bus info, not the node path, which changes from video0 to video4.
TEST_F(V4l2Test, DisplayNameStaysWithThePortWhenTheCameraIsPluggedInAgain) {
    fake->AddNode("video0", UsbWebcam());
    fake->AddNode("video1", WebcamMetadataNode(UsbWebcam()));
    ComPtr<IMoniker> stored = Parse(kWebcamName);

    fake->Unplug("video0");
    fake->Unplug("video1");
    EXPECT_TRUE(ListDevices().empty());
    // Starting from S_OK, the opposite of the outcome expected below, proves that Bind wrote the
    // result.
    HRESULT hr = S_OK;
    EXPECT_FALSE(Bind(stored.Get(), &hr));
    EXPECT_EQ(hr, VFW_E_NOT_FOUND);

    // Back in the same port after other devices took the low node numbers.
    fake->AddNode("video4", UsbWebcam());
    std::vector<ListedDevice> devices = ListDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].displayName, kWebcamName);
    EXPECT_EQ(Narrow(devices[0].devicePath.c_str()), nodeDirectory + "/video4");
    EXPECT_TRUE(Bind(stored.Get(), &hr));
    EXPECT_EQ(hr, S_OK);
}

// A row of the expected capabilities; fastest is a frame interval in units of 100 ns, so 30 frames
// per second is 10000000 / 30 = 333333.
struct OfferedSize {
    LONG width;
    LONG height;
    REFERENCE_TIME fastest;
};

// The capabilities are compared by index, so their order is part of what is checked. Sizes found
// in both camera formats appear once: 640x480 is a single row although the camera has more than
// one format.
TEST_F(V4l2Test, CapturePinOffersEverySizeOfTheDeviceAsBottomUpBgrAtItsFastestRate) {
    fake->AddNode("video0", UsbWebcam());
    ComPtr<IBaseFilter> filter = Bind(Parse(kWebcamName).Get());
    ASSERT_TRUE(filter);
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter.Get());
    ASSERT_TRUE(config);

    // YUYV's sizes first, then what only MJPEG has; 1280x720 runs at MJPEG's 30 frames per
    // second although YUYV manages 10.
    const OfferedSize expected[] = {
        {640, 480, 333333}, {320, 240, 333333}, {1280, 720, 333333}, {160, 120, 333333}};
    int count = 0;
    int size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    ASSERT_EQ(count, static_cast<int>(std::size(expected)));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        AM_MEDIA_TYPE *type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        // Each call hands over a newly allocated media type that the caller must free. The header
        // points into its format block, so every check has to come before DeleteMediaType.
        ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE *>(&caps)), S_OK);
        const auto *header = reinterpret_cast<const VIDEOINFOHEADER *>(type->pbFormat);
        EXPECT_EQ(type->subtype, MEDIASUBTYPE_RGB24);
        EXPECT_EQ(header->bmiHeader.biBitCount, 24);
        EXPECT_EQ(header->bmiHeader.biWidth, expected[i].width);
        EXPECT_EQ(header->bmiHeader.biHeight, expected[i].height);  // positive: bottom-up
        // The smallest interval is the highest rate. Had 1280x720 been taken from YUYV at 10
        // frames per second, this would be 1000000 instead of 333333.
        EXPECT_EQ(caps.MinFrameInterval, expected[i].fastest);
        DeleteMediaType(type);
    }

    // Nothing has called SetFormat yet, so this is the pin's starting format, and it equals the
    // first size offered.
    AM_MEDIA_TYPE *current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    const auto *header = reinterpret_cast<const VIDEOINFOHEADER *>(current->pbFormat);
    EXPECT_EQ(header->bmiHeader.biWidth, 640);
    EXPECT_EQ(header->bmiHeader.biHeight, 480);
    DeleteMediaType(current);
}

// One request to the capture pin and its outcome. For a refused request cameraFormat and rate are
// placeholders that the loop does not read.
struct FormatCase {
    LONG width;
    LONG height;
    REFERENCE_TIME interval;
    bool taken;
    uint32_t cameraFormat;  // what the device is set to when taken
    v4l2_fract rate;
};

// All cases run on one filter, so each starts from the state the one before left. That is what
// lets a refused request be checked for leaving the device alone.
TEST_F(V4l2Test, SetFormatSetsTheCameraModeAndRateAndRefusesSizesItDoesNotTake) {
    fake->AddNode("video0", UsbWebcam());
    ComPtr<IBaseFilter> filter = Bind(Parse(kWebcamName).Get());
    ASSERT_TRUE(filter);
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter.Get());

    // Intervals are in units of 100 ns: 666666 is 10000000 / 15, hence the rate 1/15, and 333333
    // stands for 1/30. The refused rows follow accepted ones, so there is a known mode to compare
    // with.
    const FormatCase cases[] = {
        {320, 240, 666666, true, V4L2_PIX_FMT_YUYV, {1, 15}},
        {160, 120, 333333, true, V4L2_PIX_FMT_MJPEG, {1, 30}},  // only MJPEG has it
        {352, 288, 333333, false, 0, {}},                       // the capture code's default
        {1280, 720, 333333, true, V4L2_PIX_FMT_MJPEG, {1, 30}},  // YUYV is too slow there
        {0, 0, 333333, false, 0, {}},
    };
    // Holds the size the device should still have after a refusal, and moves on only when a
    // request is taken. After 352x288 is refused, for example, the device must still be at
    // 160x120.
    v4l2_pix_format last = fake->CurrentFormat("video0");
    for (const FormatCase &test : cases) {
        SCOPED_TRACE(std::to_string(test.width) + "x" + std::to_string(test.height));
        HRESULT hr = SetCaptureFormat(config.Get(), test.width, test.height, test.interval);
        const v4l2_pix_format now = fake->CurrentFormat("video0");
        if (!test.taken) {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(now.width, last.width);
            EXPECT_EQ(now.height, last.height);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(now.pixelformat, test.cameraFormat);
        EXPECT_EQ(now.width, static_cast<uint32_t>(test.width));
        EXPECT_EQ(now.height, static_cast<uint32_t>(test.height));
        // Comparing the denominators is enough here, since the numerator is 1 in each accepted
        // row.
        EXPECT_EQ(fake->CurrentInterval("video0").denominator, test.rate.denominator);
        AM_MEDIA_TYPE *current = nullptr;
        ASSERT_EQ(config->GetFormat(&current), S_OK);
        const auto *header = reinterpret_cast<const VIDEOINFOHEADER *>(current->pbFormat);
        EXPECT_EQ(header->bmiHeader.biWidth, test.width);
        // The pin must report the interval of the rate that was set: 10000000 / 15 gives 666666
        // and 10000000 / 30 gives 333333, both rounded down.
        EXPECT_EQ(header->AvgTimePerFrame, 10000000 / test.rate.denominator);
        DeleteMediaType(current);
        last = now;
    }
}

// Asks each filter of the graph for the crossbar interface and returns the first that has it, or
// null when none does. Filters are found by what they answer, so no filter name matters.
ComPtr<IAMCrossbar> CrossbarIn(IGraphBuilder *graph) {
    ComPtr<IEnumFilters> filters;
    EXPECT_EQ(graph->EnumFilters(filters.Put()), S_OK);
    ComPtr<IBaseFilter> filter;
    while (filters->Next(1, filter.Put(), nullptr) == S_OK) {
        ComPtr<IAMCrossbar> crossbar;
        if (SUCCEEDED(filter.As(IID_IAMCrossbar, &crossbar))) {
            return crossbar;
        }
    }
    return nullptr;
}

// The test adds just the capture filter to the graph. The crossbar and the tuner it then finds
// there were not added by the test itself, so they have to come with the capture filter.
TEST_F(V4l2Test, CaptureCardShowsACrossbarWithOneRoutingPerInputThatSwitchesTheInput) {
    fake->AddNode("video0", CaptureCard());
    ComPtr<IBaseFilter> filter = Bind(Parse(kCardName).Get());
    ASSERT_TRUE(filter);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ASSERT_EQ(graph->AddFilter(filter.Get(), nullptr), S_OK);
    ComPtr<IAMCrossbar> crossbar = CrossbarIn(graph.Get());
    ASSERT_TRUE(crossbar);

    LONG outputs = 0;
    LONG inputs = 0;
    ASSERT_EQ(crossbar->get_PinCounts(&outputs, &inputs), S_OK);
    EXPECT_EQ(outputs, 1);
    ASSERT_EQ(inputs, 3);
    // Indexed by crossbar input pin, in the order of the card's own inputs, so pin 2 here is also
    // input 2 in the fake's CurrentInput.
    const LONG types[] = {PhysConn_Video_Tuner, PhysConn_Video_Composite, PhysConn_Video_SVideo};
    for (LONG i = 0; i < inputs; ++i) {
        LONG related = 0;
        LONG type = 0;
        // TRUE asks about an input pin; output pins are numbered separately from 0.
        ASSERT_EQ(crossbar->get_CrossbarPinInfo(TRUE, i, &related, &type), S_OK);
        EXPECT_EQ(type, types[i]) << i;
        EXPECT_EQ(crossbar->CanRoute(0, i), S_OK) << i;
    }
    LONG routed = -1;
    ASSERT_EQ(crossbar->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 1);  // the card was found on composite

    // Route takes the output first and then the input, so this leads S-Video to the single output.
    // The fake is asked afterwards to show that the device itself was switched.
    EXPECT_EQ(crossbar->Route(0, 2), S_OK);
    EXPECT_EQ(fake->CurrentInput("video0"), 2u);
    EXPECT_EQ(crossbar->Route(0, 0), S_OK);
    EXPECT_EQ(fake->CurrentInput("video0"), 0u);
    // Inputs run from 0 to 2, so 3 is the first index out of range. It has to fail and leave the
    // device on input 0, chosen just before.
    EXPECT_TRUE(FAILED(crossbar->Route(0, 3)));
    EXPECT_EQ(fake->CurrentInput("video0"), 0u);

    // The tuner input is fed by a tuner filter, as on the system the capture code was made for.
    ComPtr<IEnumFilters> filters;
    ASSERT_EQ(graph->EnumFilters(filters.Put()), S_OK);
    int count = 0;
    ComPtr<IBaseFilter> each;
    while (filters->Next(1, each.Put(), nullptr) == S_OK) {
        ++count;
    }
    EXPECT_EQ(count, 3);  // capture filter, crossbar, tuner
}

// The requested interval of 100 is 10 microseconds, or 100000 frames per second. The call still
// succeeds, and the pin then reports the standard's 1/25 second, which is 400000, so on this card
// the interval asked for does not decide the outcome.
TEST_F(V4l2Test, CardWithoutSizeListTakesTheSizesItAcceptsAtTheStandardsRate) {
    fake->AddNode("video0", CaptureCard());
    ComPtr<IBaseFilter> filter = Bind(Parse(kCardName).Get());
    ASSERT_TRUE(filter);
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter.Get());
    ASSERT_EQ(SetCaptureFormat(config.Get(), 352, 288, 100), S_OK);
    EXPECT_EQ(fake->CurrentFormat("video0").width, 352u);
    EXPECT_EQ(fake->CurrentFormat("video0").height, 288u);
    AM_MEDIA_TYPE *current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER *>(current->pbFormat)->AvgTimePerFrame,
              400000);  // 25 frames per second: the card has no rate of its own
    DeleteMediaType(current);
    EXPECT_TRUE(FAILED(SetCaptureFormat(config.Get(), 1920, 1080, 400000)));  // beyond the card
}

TEST_F(V4l2Test, SingleInputCameraHasNoCrossbarAndControlsBecomePropertyPages) {
    // The second camera differs from the first in its names and in having no controls, so the
    // different answers about property pages below come from the controls. The other bus info also
    // gives it a display name of its own.
    FakeNodeSpec plain = UsbWebcam("Plain Camera", "usb-0000:00:14.0-3");
    plain.controls.clear();
    fake->AddNode("video0", UsbWebcam());
    fake->AddNode("video2", plain);

    ComPtr<IBaseFilter> webcam = Bind(Parse(kWebcamName).Get());
    ASSERT_TRUE(webcam);
    EXPECT_FALSE(PinOf(webcam.Get(), PINDIR_INPUT));  // no analogue input: no crossbar
    ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(webcam.As(IID_ISpecifyPropertyPages, &pages), S_OK);
    CAUUID list{};
    ASSERT_EQ(pages->GetPages(&list), S_OK);
    // All of the webcam's controls are picture controls, so they share a single page.
    ASSERT_EQ(list.cElems, 1u);
    EXPECT_EQ(list.pElems[0], CLSID_VideoProcAmpPropertyPage);
    // GetPages allocates the array and the caller frees it, so its element is read first.
    CoTaskMemFree(list.pElems);

    ComPtr<IBaseFilter> other = Bind(Parse(u"@v4l2:uvcvideo:usb-0000:00:14.0-3").Get());
    ASSERT_TRUE(other);
    ComPtr<ISpecifyPropertyPages> none;
    // Without controls the filter does not offer the interface at all, rather than offering it
    // with an empty list.
    EXPECT_EQ(other.As(IID_ISpecifyPropertyPages, &none), E_NOINTERFACE);
}

// ConnectorTypeOf works from its three arguments alone, so this is a plain TEST without the
// fixture and its fake kernel.
TEST(V4l2Connectors, InputTypeAndNameGiveTheConnector) {
    struct Case {
        uint32_t type;
        const char *name;
        bool usb;
        LONG connector;
    };
    // The tuner type maps to the tuner connector. The other rows share one input type, so there
    // the name decides, with spellings such as "S-Video" and "SVideo 2" giving the same result.
    // Where the name tells nothing, the usb flag does: "Camera 1" is USB with it and AUX without.
    const Case cases[] = {
        {V4L2_INPUT_TYPE_TUNER, "Television", false, PhysConn_Video_Tuner},
        {V4L2_INPUT_TYPE_CAMERA, "Composite1", false, PhysConn_Video_Composite},
        {V4L2_INPUT_TYPE_CAMERA, "CVBS", false, PhysConn_Video_Composite},
        {V4L2_INPUT_TYPE_CAMERA, "S-Video", false, PhysConn_Video_SVideo},
        {V4L2_INPUT_TYPE_CAMERA, "SVideo 2", false, PhysConn_Video_SVideo},
        {V4L2_INPUT_TYPE_CAMERA, "Component", false, PhysConn_Video_YRYBY},
        {V4L2_INPUT_TYPE_CAMERA, "HDMI", false, PhysConn_Video_SerialDigital},
        {V4L2_INPUT_TYPE_CAMERA, "Camera 1", true, PhysConn_Video_USB},
        {V4L2_INPUT_TYPE_CAMERA, "Camera 1", false, PhysConn_Video_AUX},
        {V4L2_INPUT_TYPE_CAMERA, "Input 3", false, PhysConn_Video_AUX},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(v4l2::ConnectorTypeOf(test.type, test.name, test.usb), test.connector)
            << test.name;
    }
}

// Three cameras are present together and their error lines land in one list, so each has its own
// card name to tie a line to its device, and its own bus info to be bound by.
TEST_F(V4l2Test, BadAnswersAreReportedWithTheDeviceNameAndNeverUsed) {
    FakeNodeSpec zeroSize = UsbWebcam("Zero Size Camera", "usb-0000:00:14.0-4");
    // The bad size is added to an otherwise sound webcam, so the count of 4 below, the same as for
    // the unchanged webcam, shows that one bad entry is dropped without losing the others.
    zeroSize.formats[1].sizes.push_back({0, 0, {{1, 30}}});
    FakeNodeSpec broken = UsbWebcam("Broken Camera", "usb-0000:00:14.0-5");
    // ENUM_FMT fails with EIO, whose text is the "Input/output error" expected below. With no
    // formats there are no sizes either, so a second line follows and the bind fails.
    broken.enumFormatError = EIO;
    FakeNodeSpec unknown = UsbWebcam("Odd Camera", "usb-0000:00:14.0-6");
    unknown.formats = {{v4l2_fourcc('Q', 'Z', 'X', '9'), "Vendor format", 0,
                        {{640, 480, {{1, 30}}}}}};
    fake->AddNode("video0", zeroSize);
    fake->AddNode("video2", broken);
    fake->AddNode("video4", unknown);

    ComPtr<IBaseFilter> zero = Bind(Parse(u"@v4l2:uvcvideo:usb-0000:00:14.0-4").Get());
    ASSERT_TRUE(zero);
    int count = 0;
    int size = 0;
    ASSERT_EQ(StreamConfigOf(zero.Get())->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 4);  // the sizes that are not 0
    EXPECT_TRUE(ContainsLine(Errors(), "Zero Size Camera: the device offers a frame size of 0"));

    HRESULT hr = S_OK;
    EXPECT_FALSE(Bind(Parse(u"@v4l2:uvcvideo:usb-0000:00:14.0-5").Get(), &hr));
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(ContainsLine(Errors(), "Broken Camera: VIDIOC_ENUM_FMT failed: Input/output error"));
    EXPECT_TRUE(ContainsLine(Errors(), "Broken Camera: the device offers no frame size"));

    // A camera format the converter does not know: listed, but no size can be set.
    ComPtr<IBaseFilter> odd = Bind(Parse(u"@v4l2:uvcvideo:usb-0000:00:14.0-6").Get());
    ASSERT_TRUE(odd);
    EXPECT_TRUE(FAILED(SetCaptureFormat(StreamConfigOf(odd.Get()).Get(), 640, 480, 333333)));
    EXPECT_TRUE(ContainsLine(Errors(), "Odd Camera: no camera format converts to 24-bit BGR"));
}

}  // namespace
}  // namespace tovrek::test
