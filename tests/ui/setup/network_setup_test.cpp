// The camera setup dialog of a network camera (an HTTP MJPEG camera on loopback): its name, the
// legacy driver buttons disabled, and the format page showing the stream's format read-only.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "platform/identity/identity.h"
#include "platform/media/synthetic_cameras.h"
#include "server/camera.h"
#include "system/network_cameras_store.h"
#include "tests/support/network_servers/loopback_server.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/ui_application.h"
#include "ui/pages/pages.h"
#include "ui/setup/setup_dialog.h"

namespace tovrek::ui {

namespace {

using setup_ids::kDeviceName;
using setup_ids::kDisplay;
using setup_ids::kFilterPages;
using setup_ids::kFormat;
using setup_ids::kLegacyGroup;
using setup_ids::kName;
using setup_ids::kPinPages;
using setup_ids::kSource;
using tovrek::test::LoopbackServer;
using tovrek::test::MessageAnswers;
using tovrek::test::SaveScreenshot;

// Each test stores a device, builds a camera naming it with MakeCamera, opens the setup dialog on
// that camera and clicks its pin page button. The property frame then comes up inside that click,
// so an observer installed beforehand has to inspect it and press one of its buttons; the lines
// after the click rely on the observer having run. Message boxes are recorded and answered through
// the messages object.
class NetworkSetupTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(ui::EnsureApplication());
        messages = std::make_unique<MessageAnswers>();
        system::InstallNetworkCameraSource();
    }
    void TearDown() override {
        // The observers capture locals of the test body by reference, so none may stay installed
        // once the body has returned. TearDown also runs after a failed ASSERT, which makes this
        // the place to clear it.
        SetPropertyFrameObserver(nullptr);
        camera.reset();
        messages.reset();
        IsolatedTest::TearDown();
    }

    // Fills in the settings in memory only. The display name carries the device's number, so
    // "@network:0" goes with a device stored under number 0, and both tests store theirs before
    // calling this.
    void MakeCamera(const std::string &displayName, const std::string &deviceName) {
        camera = std::make_unique<server::Camera>();
        camera->SetCameraNumber(0);
        server::CameraSettings &settings = camera->Settings();
        settings.SetDeviceDisplayName(displayName.c_str());
        settings.SetDeviceFriendlyName(deviceName.c_str());
        settings.SetCameraName("Shed door");
        settings.SetEnabled(1);
        // The size equals the one the format page is expected to show, so the check after OK
        // proves that it was kept.
        settings.SetFrameRect(0, 0, 320, 240);
        char computer[MAX_PATH] = {};
        // Goes in as the buffer's capacity and comes back as the name's length. Naming this
        // computer makes the camera a local one; settings of another computer's camera would be
        // pushed to its slave.
        DWORD size = sizeof computer;
        GetComputerNameA(computer, &size);
        settings.SetComputerName(computer);
    }

    std::unique_ptr<server::Camera> camera;
    std::unique_ptr<MessageAnswers> messages;
};

TEST_F(NetworkSetupTest, ShowsTheNameAndTheStreamsFormatReadOnlyWithoutLegacyButtons) {
    // Declared before the dialog and so destroyed after it, which keeps the stream served for as
    // long as the dialog exists.
    LoopbackServer http("http_camera.py", {"--fps", "10"});
    tovrek::media::NetworkCameraConfig config;
    config.number = 0;
    config.name = "Shed";
    config.url = http.Url("http", "/mjpeg");
    system::SettingsStore store;
    ASSERT_TRUE(system::AddNetworkCamera(store, config));
    MakeCamera("@network:0", "Shed");

    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    EXPECT_EQ(static_cast<QLabel *>(dialog.Control(kDeviceName))->text(), "Shed");
    EXPECT_EQ(static_cast<QLineEdit *>(dialog.Control(kName))->text(), "Shed door");
    for (int id : {kLegacyGroup, kDisplay, kSource, kFormat, kFilterPages}) {
        EXPECT_FALSE(dialog.Control(id)->isEnabled()) << id;
    }
    // An ASSERT, because click() does nothing on a disabled button and the observer would then
    // never run.
    ASSERT_TRUE(dialog.Control(kPinPages)->isEnabled());
    SaveScreenshot(dialog, "network_setup");

    bool shown = false;
    SetPropertyFrameObserver([&](PropertyFrame &frame) {
        shown = true;
        auto *width = frame.findChild<QSpinBox *>("width");
        auto *height = frame.findChild<QSpinBox *>("height");
        ASSERT_NE(width, nullptr);
        EXPECT_EQ(width->value(), 320);
        EXPECT_EQ(height->value(), 240);
        // The casts give the braced list a single element type, which the loop needs to deduce it
        // from different widget classes.
        for (QWidget *widget : {static_cast<QWidget *>(frame.findChild<QComboBox *>("format")),
                                static_cast<QWidget *>(width), static_cast<QWidget *>(height),
                                static_cast<QWidget *>(frame.findChild<QSpinBox *>("rate"))}) {
            EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
        }
        SaveScreenshot(frame, "network_format_page");
        // The frame's buttons are found by object name, which is their id written in decimal.
        static_cast<QAbstractButton *>(frame.findChild<QWidget *>(QString::number(kFrameOk)))
            ->click();
    });
    static_cast<QAbstractButton *>(dialog.Control(kPinPages))->click();
    EXPECT_TRUE(shown);
    int32_t x = 0, y = 0, width = 0, height = 0;
    camera->Settings().GetFrameRect(&x, &y, &width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_TRUE(messages->texts.empty());
    // Set only after the check that no message has appeared so far, and before reject(), so that a
    // question about leaving is answered Yes.
    messages->answer = IDYES;
    dialog.reject();
}

// The page of a device that renders any size stays open to change.
TEST_F(NetworkSetupTest, ASyntheticCamerasFormatPageStaysEditable) {
    tovrek::media::SyntheticCameraConfig synthetic;
    synthetic.friendlyName = "Porch";
    // Slot 0 here is the 0 in "@synthetic:0" below.
    ASSERT_EQ(tovrek::media::WriteSyntheticCamera(0, synthetic), ERROR_SUCCESS);
    MakeCamera("@synthetic:0", "Porch");
    CameraSetupDialog dialog(*camera);
    dialog.show();
    bool shown = false;
    SetPropertyFrameObserver([&](PropertyFrame &frame) {
        shown = true;
        EXPECT_TRUE(frame.findChild<QSpinBox *>("width")->isEnabled());
        // Leaves through Cancel, since only the enabled state matters here and no format needs to
        // be applied.
        static_cast<QAbstractButton *>(frame.findChild<QWidget *>(QString::number(kFrameCancel)))
            ->click();
    });
    static_cast<QAbstractButton *>(dialog.Control(kPinPages))->click();
    EXPECT_TRUE(shown);
    messages->answer = IDYES;
    dialog.reject();
}

}  // namespace

}  // namespace tovrek::ui
