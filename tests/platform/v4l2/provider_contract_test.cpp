// What every device provider owes the capture code, checked the same way over the synthetic
// cameras, the fake devices and a V4L2 webcam on the fake kernel: one device listed under its
// provider's prefix with its name, opened by display name, streaming 320x240 BGR frames to the
// grabber, and stopped with nothing left running.
#include "platform/media/synthetic_cameras.h"
#include "platform/media/testing/fake_devices.h"
#include "tests/platform/v4l2/v4l2_fixture.h"

namespace tovrek::test {
namespace {

using media::AddFakeDevice;
using media::FakeDevice;
using media::FakeDeviceSpec;

enum class Provider { kSynthetic, kFake, kV4l2 };

struct ProviderCase {
    const char *name;
    Provider provider;
    std::u16string displayName;
    std::u16string friendlyName;
};

class ProviderContract : public V4l2Test, public ::testing::WithParamInterface<ProviderCase> {
protected:
    void TearDown() override {
        fakeDevice.reset();
        media::ResetFakeMedia();
        V4l2Test::TearDown();
    }

    void AddDevice() {
        switch (GetParam().provider) {
            case Provider::kSynthetic: {
                media::SyntheticCameraConfig config;
                config.friendlyName = "Hall";
                ASSERT_EQ(media::WriteSyntheticCamera(0, config), ERROR_SUCCESS);
                break;
            }
            case Provider::kFake: {
                FakeDeviceSpec blueprint;
                blueprint.friendlyName = u"Porch";
                fakeDevice = AddFakeDevice(blueprint);
                break;
            }
            case Provider::kV4l2:
                fake->AddNode("video0", UsbWebcam());
                break;
        }
    }

    // Offers the device one frame (a synthetic camera renders its own); false when the device
    // takes none, as a stopped V4L2 device does.
    bool Feed() {
        switch (GetParam().provider) {
            case Provider::kSynthetic:
                return true;
            case Provider::kFake:
                return fakeDevice->PushFrame(
                    std::vector<BYTE>(media::FrameBytes(fakeDevice->CurrentFormat()), 0x40));
            case Provider::kV4l2:
                return fake->DeliverFrame("video0", QuadrantsYuyv(320, 240));
        }
        return false;
    }

    std::shared_ptr<FakeDevice> fakeDevice;
};

TEST_P(ProviderContract, ListsOpensStreamsAndStops) {
    const ProviderCase &test = GetParam();
    AddDevice();

    std::vector<ListedDevice> listed = ListDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].displayName, test.displayName);
    EXPECT_EQ(listed[0].friendlyName, test.friendlyName);
    EXPECT_FALSE(listed[0].devicePath.empty());

    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(test.displayName).Get(), &recorder, 320, 240), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    ASSERT_TRUE(Feed());
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    EXPECT_EQ(recorder.Frame(0).size(), 320u * 240u * 3u);

    // Stopped means stopped: no frame arrives after Stop returned.
    const size_t count = recorder.Count();
    Feed();  // refused or left undelivered
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(recorder.Count(), count);
    EXPECT_TRUE(Errors().empty());
}

TEST_P(ProviderContract, ADisplayNameOfNoDeviceParsesButDoesNotBind) {
    const ProviderCase &test = GetParam();
    HRESULT result = S_OK;
    ComPtr<IMoniker> moniker = Parse(test.displayName);
    ASSERT_NE(moniker.Get(), nullptr);
    EXPECT_EQ(Bind(moniker.Get(), &result).Get(), nullptr);
    EXPECT_TRUE(FAILED(result));
}

INSTANTIATE_TEST_SUITE_P(
    Providers, ProviderContract,
    ::testing::Values(ProviderCase{"Synthetic", Provider::kSynthetic, u"@synthetic:0", u"Hall"},
                      ProviderCase{"Fake", Provider::kFake, u"@fake:1", u"Porch"},
                      ProviderCase{"V4l2", Provider::kV4l2, u"@v4l2:uvcvideo:usb-0000:00:14.0-1",
                                   u"USB 2.0 Camera"}),
    [](const ::testing::TestParamInfo<ProviderCase> &testCase) { return testCase.param.name; });

}  // namespace
}  // namespace tovrek::test
