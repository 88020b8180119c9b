// The device's pages in the property frame: V4L2 controls on the fake kernel (integer, boolean
// and menu controls, a refused value), brightness changing a synthetic camera's picture, the
// format page changing the capture size, and the inputs of a crossbar in the setup dialog.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>

#include "alarm/live_frame_buffer.h"
#include "platform/identity/identity.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/registry/registry.h"
#include "tests/platform/v4l2/v4l2_fixture.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/ui_application.h"
#include "ui/pages/pages.h"
#include "ui/preview/preview_window.h"
#include "ui/setup/setup_dialog.h"

#include "server/camera.h"

namespace tovrek::ui {
namespace {

using tovrek::test::Eventually;
using tovrek::test::MessageAnswers;
using tovrek::test::ProcessEventsUntil;
using tovrek::test::SaveScreenshot;

// ---------------------------------------------------------------------------------------------
// V4L2 controls on the fake kernel.

class V4l2ControlsPage : public tovrek::test::V4l2Test {
protected:
    void SetUp() override {
        V4l2Test::SetUp();
        // Google Test skips the test body when a fatal assertion fails here but still runs
        // TearDown, so TearDown has to cope with messages being null; reset() on an empty
        // unique_ptr does.
        ASSERT_TRUE(EnsureApplication());
        messages = std::make_unique<MessageAnswers>();
    }
    void TearDown() override {
        // Goes before the base class takes down the environment it was created in, the reverse of
        // the order in SetUp.
        messages.reset();
        V4l2Test::TearDown();
    }
    std::unique_ptr<MessageAnswers> messages;
};

// The page names its widgets after the decimal V4L2 control id, so findChild with
// QString::number(id) picks a control without relying on its label or position. No OK or Apply is
// pressed in this test: the fake kernel's value is read straight after the widget changes.
TEST_F(V4l2ControlsPage, EachKindActsOnTheDeviceAtOnceAndARefusalShowsTheDriversAnswer) {
    auto webcam = tovrek::test::UsbWebcam();
    // The refusal is written into the description before the node is added, so contrast is the one
    // control whose writes fail with EBUSY.
    for (auto &control : webcam.controls) {
        if (control.id == V4L2_CID_CONTRAST) {
            control.setError = EBUSY;
        }
    }
    fake->AddNode("video0", webcam);
    auto devices = tovrek::test::ListDevices();
    ASSERT_EQ(devices.size(), 1u);
    {
        ComPtr<IBaseFilter> filter = tovrek::test::Bind(devices[0].moniker.Get());
        ASSERT_TRUE(filter);
        // The last argument is the number of page class ids the pointer leads to, here a single
        // one. The frame is declared after the filter, so it is destroyed first, and both are gone
        // before the device list is cleared.
        PropertyFrame frame(nullptr, filter.Get(), &CLSID_VideoProcAmpPropertyPage, 1);
        ASSERT_EQ(frame.PageCount(), 1);
        frame.show();
        SaveScreenshot(frame, "controls_page_v4l2");

        auto *brightness = frame.findChild<QSlider *>(QString::number(V4L2_CID_BRIGHTNESS));
        ASSERT_NE(brightness, nullptr);
        EXPECT_EQ(brightness->minimum(), -64);
        EXPECT_EQ(brightness->maximum(), 64);
        brightness->setValue(40);
        EXPECT_EQ(fake->ControlValue("video0", V4L2_CID_BRIGHTNESS), 40);

        auto *autoWhite =
            frame.findChild<QCheckBox *>(QString::number(V4L2_CID_AUTO_WHITE_BALANCE));
        ASSERT_NE(autoWhite, nullptr);
        EXPECT_TRUE(autoWhite->isChecked());
        // click() toggles as a user would: the box starts checked, so the device value has to
        // become 0.
        autoWhite->click();
        EXPECT_EQ(fake->ControlValue("video0", V4L2_CID_AUTO_WHITE_BALANCE), 0);

        auto *powerLine =
            frame.findChild<QComboBox *>(QString::number(V4L2_CID_POWER_LINE_FREQUENCY));
        ASSERT_NE(powerLine, nullptr);
        ASSERT_EQ(powerLine->count(), 3);
        EXPECT_EQ(powerLine->currentText(), "50 Hz");
        powerLine->setCurrentIndex(2);
        // Qt emits activated() for a user's choice but not for setCurrentIndex(), so the test
        // emits it itself after moving the index.
        emit powerLine->activated(2);
        EXPECT_EQ(fake->ControlValue("video0", V4L2_CID_POWER_LINE_FREQUENCY), 2);

        EXPECT_TRUE(messages->texts.empty());
        auto *contrast = frame.findChild<QSlider *>(QString::number(V4L2_CID_CONTRAST));
        ASSERT_NE(contrast, nullptr);
        contrast->setValue(50);
        // Exactly one message is allowed, so putting the slider back to 32 after the refusal must
        // not raise another. The text is the C library's wording for EBUSY.
        ASSERT_EQ(messages->texts.size(), 1u);
        EXPECT_NE(messages->texts[0].find("Device or resource busy"), std::string::npos)
            << messages->texts[0];
        EXPECT_EQ(contrast->value(), 32);
        EXPECT_EQ(fake->ControlValue("video0", V4L2_CID_CONTRAST), 32);
    }
    devices.clear();
}

// ---------------------------------------------------------------------------------------------
// Synthetic cameras through the camera and the setup dialog.

class SyntheticPages : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(EnsureApplication());
        messages = std::make_unique<MessageAnswers>();
    }
    void TearDown() override {
        // The observer is kept outside the fixture and may hold references to a finished test's
        // local variables, so it is removed before anything else is released.
        SetPropertyFrameObserver(nullptr);
        camera.reset();
        messages.reset();
        IsolatedTest::TearDown();
    }

    // The inputs are given as one string separated by semicolons; the default empty string
    // describes a camera without a choice of inputs.
    void MakeCamera(const std::string &inputs = "") {
        tovrek::media::SyntheticCameraConfig config;
        config.friendlyName = "Synthetic Porch";
        config.width = 320;
        config.height = 240;
        config.frameRate = 10;
        config.scene = "still";
        config.inputs = inputs;
        ASSERT_EQ(tovrek::media::WriteSyntheticCamera(0, config), ERROR_SUCCESS);
        camera = std::make_unique<server::Camera>();
        // The camera number and the device index are separate: camera 2 uses synthetic device 0.
        // The live frame reader is opened with the 2, while the device name and the registry key
        // carry the 0.
        camera->SetCameraNumber(2);
        server::CameraSettings &settings = camera->Settings();
        settings.SetDeviceDisplayName("@synthetic:0");
        settings.SetDeviceFriendlyName("Synthetic Porch");
        settings.SetCameraName("Porch");
        settings.SetEnabled(1);
        settings.SetDetectFps(10);
        settings.SetFrameRect(0, 0, 320, 240);
        char computer[MAX_PATH] = {};
        // GetComputerNameA takes the buffer's capacity in this variable and writes the name's
        // length back, so it has to be set before the call.
        DWORD size = sizeof(computer);
        GetComputerNameA(computer, &size);
        settings.SetComputerName(computer);
    }

    // The mean of the pixels of the next frames published for the camera, or -1.
    double NextMean(alarm::LiveFrameReader &reader, alarm::LiveFrame *frame) {
        // All three rounds run even when the first succeeds. Each copy overwrites the one before,
        // so a frame that was already under way when a slider moved is not the one measured.
        for (int tries = 0; tries < 3; ++tries) {
            if (!reader.WaitForFrame(5000) || !reader.Copy(frame)) {
                continue;
            }
        }
        // Returning here also keeps the division below from having a zero divisor.
        if (frame->pixels.empty()) {
            return -1;
        }
        // The mean is taken over bytes, not whole pixels, so every colour channel counts alike.
        double sum = 0;
        for (BYTE byte : frame->pixels) {
            sum += byte;
        }
        return sum / static_cast<double>(frame->pixels.size());
    }

    std::unique_ptr<server::Camera> camera;
    std::unique_ptr<MessageAnswers> messages;
};

TEST_F(SyntheticPages, BrightnessAndContrastChangeTheSyntheticPicture) {
    MakeCamera();
    alarm::LiveFrameReader reader;
    ASSERT_TRUE(reader.Open(2, alarm::LiveWindowEventName(2)));
    camera->SetPreview(1);
    ASSERT_EQ(camera->Capture().hasFilterPages, 1);
    alarm::LiveFrame frame;
    const double before = NextMean(reader, &frame);
    ASSERT_GT(before, 0);
    {
        PropertyFrame properties(nullptr, camera->Capture().CaptureFilter(),
                                 &CLSID_VideoProcAmpPropertyPage, 1);
        properties.show();
        // 0x00980900 is the V4L2 id for brightness and 0x00980901 the one for contrast; the
        // synthetic camera's page names its sliders by the same ids as a kernel device's.
        auto *brightness = properties.findChild<QSlider *>(QString::number(0x00980900));
        ASSERT_NE(brightness, nullptr);
        // 228 is 100 above the 128 set again further down. The check asks for a rise of just over
        // 40, because a byte ends at 255 and bright pixels can gain less than the full step.
        brightness->setValue(228);
        SaveScreenshot(properties, "controls_page_synthetic");
    }
    const double brighter = NextMean(reader, &frame);
    EXPECT_GT(brighter, before + 40);
    {
        PropertyFrame properties(nullptr, camera->Capture().CaptureFilter(),
                                 &CLSID_VideoProcAmpPropertyPage, 1);
        // Brightness has to return to 128 along with the zero contrast, or the flat picture would
        // not settle on 128. This frame is never shown; the sliders act all the same.
        properties.findChild<QSlider *>(QString::number(0x00980900))->setValue(128);
        properties.findChild<QSlider *>(QString::number(0x00980901))->setValue(0);
    }
    alarm::LiveFrame flat;
    NextMean(reader, &flat);
    // No contrast: every byte is the middle grey.
    EXPECT_TRUE(
        std::all_of(flat.pixels.begin(), flat.pixels.end(), [](BYTE byte) { return byte == 128; }));
    camera->SetPreview(0);
}

TEST_F(SyntheticPages, TheFormatPageFromThePinButtonChangesTheCaptureSize) {
    MakeCamera();
    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    ASSERT_TRUE(dialog.Control(setup_ids::kPinPages)->isEnabled());
    bool shown = false;
    // The observer runs while the click on the pin button is still in progress, so it can fill in
    // the page and press the frame's OK from inside that call, and its references to locals stay
    // valid.
    SetPropertyFrameObserver([&](PropertyFrame &frame) {
        shown = true;
        frame.findChild<QSpinBox *>("width")->setValue(160);
        frame.findChild<QSpinBox *>("height")->setValue(120);
        SaveScreenshot(frame, "format_page");
        static_cast<QAbstractButton *>(frame.findChild<QWidget *>(QString::number(kFrameOk)))
            ->click();
    });
    static_cast<QAbstractButton *>(dialog.Control(setup_ids::kPinPages))->click();
    EXPECT_TRUE(shown);
    int32_t x = 0, y = 0, width = 0, height = 0;
    camera->Settings().GetFrameRect(&x, &y, &width, &height);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);
    // The preview takes the new size through the event loop, so the test pumps events instead of
    // checking at once.
    EXPECT_TRUE(
        ProcessEventsUntil([&] { return dialog.Preview()->PictureSize() == QSize(160, 120); }));
    alarm::LiveFrameReader reader;
    ASSERT_TRUE(reader.Open(2, alarm::LiveWindowEventName(2)));
    // Frames of the old 320 x 240 size may still arrive first, so the test polls until one carries
    // the new size in its header.
    EXPECT_TRUE(Eventually([&] {
        alarm::LiveFrame frame;
        return reader.WaitForFrame(1000) && reader.Copy(&frame) && frame.header.biWidth == 160 &&
               frame.header.biHeight == 120;
    }));
    EXPECT_TRUE(messages->texts.empty());
    messages->answer = IDYES;
    dialog.reject();
}

TEST_F(SyntheticPages, TheInputsOfACrossbarFillTheInputListAndChooseTheInput) {
    MakeCamera("Composite;S-Video;Tuner");
    CameraSetupDialog dialog(*camera);
    dialog.show();
    auto *inputs = static_cast<QComboBox *>(dialog.Control(setup_ids::kInputs1));
    EXPECT_TRUE(inputs->isEnabled());
    ASSERT_EQ(inputs->count(), 3);
    // The list shows the crossbar's own name for the input type, not the "S-Video" from the
    // configuration.
    EXPECT_EQ(inputs->itemText(1).toStdString(), "Video SVideo");
    EXPECT_FALSE(dialog.Control(setup_ids::kInputs2)->isEnabled());
    EXPECT_EQ(static_cast<QComboBox *>(dialog.Control(setup_ids::kInputs2))->count(), 0);
    inputs->setCurrentIndex(1);
    emit inputs->activated(1);
    EXPECT_EQ(camera->Capture().SelectedInput(), 1);
    SaveScreenshot(dialog, "camera_setup_inputs");
    messages->answer = IDYES;
    dialog.reject();
}

TEST_F(SyntheticPages, UnpluggingTheDeviceWhileOpenLeavesTheDialogUsableAndOkStores) {
    MakeCamera();
    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    alarm::LiveFrameReader reader;
    ASSERT_TRUE(reader.Open(2, alarm::LiveWindowEventName(2)));
    // A frame must arrive first; otherwise the silence awaited below could simply mean that the
    // stream never started.
    ASSERT_TRUE(reader.WaitForFrame(5000));
    // The synthetic camera's description goes away: its stream ends within about a second.
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(tovrek::media::kSyntheticCamerasKey) + "\\0").c_str()),
              ERROR_SUCCESS);
    // At 10 frames a second one is due every 100 ms, so 1500 ms without any means the stream has
    // ended.
    EXPECT_TRUE(Eventually([&] { return !reader.WaitForFrame(1500); }));
    static_cast<QScrollBar *>(dialog.Control(setup_ids::kJpegArrows))
        ->triggerAction(QAbstractSlider::SliderSingleStepSub);
    static_cast<QAbstractButton *>(dialog.Control(setup_ids::kOk))->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(messages->texts.empty());
    // A fresh settings object reads the stored record, so the check cannot pass on values that are
    // merely in the dialog's memory. The single step up takes the JPEG quality from 55 to 56.
    server::CameraSettings stored;
    stored.SetCameraNumber(2);
    ASSERT_EQ(stored.LoadSettings(), system::RecordState::kStored);
    EXPECT_EQ(stored.GetJpegQuality(), 56);
}

}  // namespace
}  // namespace tovrek::ui
