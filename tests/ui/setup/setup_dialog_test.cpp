// The camera setup dialog on real Qt widgets (offscreen), driven by control id: the enable
// rules, the arrows at their range ends, Cancel's question, OK storing the record, the preview
// window following "Enabled" and the name, and a camera of another computer.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/windowing/windowing.h"
#include "server/camera.h"
#include "tests/support/test_support.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/ui_application.h"
#include "ui/preview/preview_window.h"
#include "ui/setup/setup_dialog.h"

namespace {

using namespace setup_ids;
using tovrek::testing::MessageAnswers;
using tovrek::testing::SaveScreenshot;

const std::vector<int> kAllControls = {
    kEnabled,        kDeviceName, kNameLabel,      kName,        kLegacyGroup,
    kDisplay,        kSource,     kFormat,         kFilterPages, kInputs1Label,
    kInputs1,        kPinPages,   kInputs2Label,   kInputs2,     kJpegGroup,
    kJpegLabel,      kJpegValue,  kJpegArrows,     kRotate,      kDetectorGroup,
    kNoiseLabel,     kNoiseValue, kNoiseArrows,    kMatrixLabel, kMatrixValue,
    kMatrixArrows,   kFpsLabel,   kFpsValue,       kFpsArrows,   kLeaveGroup,
    kLeaveImmediate, kLeaveWait,  kLeaveSound,     kLeaveLabel,  kLeaveValue,
    kLeaveArrows,    kEnterGroup, kEnterImmediate, kEnterWait,   kEnterSound,
    kEnterLabel,     kEnterValue, kEnterArrows,    kOk,          kTest,
    kCancel};

std::string ThisComputer() {
    char name[MAX_PATH] = {};
    DWORD size = sizeof(name);
    GetComputerNameA(name, &size);
    return name;
}

class SetupDialogTest : public tovrek::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(ui::EnsureApplication());
        messages = std::make_unique<MessageAnswers>();
        camera = std::make_unique<Camera>();
        camera->SetCameraNumber(0);
        camera->Settings().SetCameraName("Camera 0");
        camera->Settings().SetComputerName(ThisComputer().c_str());
        camera->Settings().SetDeviceFriendlyName("Porch webcam");
        camera->Settings().SetFrameRect(0, 0, 320, 240);
    }
    void TearDown() override {
        camera.reset();
        messages.reset();
        IsolatedTest::TearDown();
    }

    std::string Shown(CameraSetupDialog &dialog, int id) {
        return static_cast<QLabel *>(dialog.Control(id))->text().toStdString();
    }
    void Arrow(CameraSetupDialog &dialog, int id, bool up) {
        static_cast<QScrollBar *>(dialog.Control(id))
            ->triggerAction(up ? QAbstractSlider::SliderSingleStepSub
                               : QAbstractSlider::SliderSingleStepAdd);
    }
    void Click(CameraSetupDialog &dialog, int id) {
        static_cast<QAbstractButton *>(dialog.Control(id))->click();
    }

    std::unique_ptr<Camera> camera;
    std::unique_ptr<MessageAnswers> messages;
};

struct EnableCase {
    const char *name;
    int enabled, leaveImmediate, enterImmediate;
    int format, source, display, filterPages, pinPages, crossbar, secondCrossbar;
    std::set<int> disabled;
};

class EnableRules : public SetupDialogTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableRules, ControlsFollowEnabledTheChoicesAndTheDeviceDialogs) {
    const EnableCase &c = GetParam();
    camera->Settings().SetEnabled(c.enabled);
    camera->Settings().SetLeaveImmediate(c.leaveImmediate);
    camera->Settings().SetEnterImmediate(c.enterImmediate);
    CameraSetupDialog dialog(*camera);
    CaptureGraph &graph = camera->Capture();
    graph.hasFormatDialog = c.format;
    graph.hasSourceDialog = c.source;
    graph.hasDisplayDialog = c.display;
    graph.hasFilterPages = c.filterPages;
    graph.hasCapturePinPages = c.pinPages;
    graph.hasCrossbarPages = c.crossbar;
    graph.hasSecondCrossbarPages = c.secondCrossbar;
    dialog.OnArrow(kFpsArrows, CameraSetupDialog::Arrow::kOther);  // applies, changes nothing
    dialog.show();
    for (int id : kAllControls) {
        EXPECT_EQ(dialog.Control(id)->isEnabled(), c.disabled.count(id) == 0) << "control " << id;
    }
    EXPECT_EQ(dialog.Preview() != nullptr, c.enabled != 0);
    SaveScreenshot(dialog, std::string("camera_setup_") + c.name);
    messages->answer = IDYES;
    dialog.reject();
}

const std::set<int> kEveryDeviceDialog = {kDisplay,     kSource,      kFormat,  kLegacyGroup,
                                          kFilterPages, kPinPages,    kInputs1, kInputs1Label,
                                          kInputs2,     kInputs2Label};

std::set<int> Union(std::set<int> a, const std::set<int> &b) {
    a.insert(b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableRules,
    ::testing::Values(
        // Cleared: everything but "Enabled", the device name, OK and Cancel.
        EnableCase{"disabled", 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,
                   [] {
                       std::set<int> all(kAllControls.begin(), kAllControls.end());
                       for (int id : {kEnabled, kDeviceName, kOk, kCancel}) {
                           all.erase(id);
                       }
                       return all;
                   }()},
        EnableCase{"enabled_plain", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, kEveryDeviceDialog},
        EnableCase{
            "leave_immediate", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
            Union(kEveryDeviceDialog, {kLeaveSound, kLeaveLabel, kLeaveValue, kLeaveArrows})},
        EnableCase{
            "enter_immediate", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0,
            Union(kEveryDeviceDialog, {kEnterSound, kEnterLabel, kEnterValue, kEnterArrows})},
        EnableCase{"legacy_format",
                   1,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   {kDisplay, kSource, kFilterPages, kPinPages, kInputs1, kInputs1Label, kInputs2,
                    kInputs2Label}},
        EnableCase{
            "legacy_source_display",
            1,
            0,
            0,
            0,
            1,
            1,
            0,
            0,
            0,
            0,
            {kFormat, kFilterPages, kPinPages, kInputs1, kInputs1Label, kInputs2, kInputs2Label}},
        EnableCase{"pages_and_crossbar",
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   1,
                   1,
                   1,
                   0,
                   {kDisplay, kSource, kFormat, kLegacyGroup, kInputs2, kInputs2Label}},
        EnableCase{"second_crossbar",
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   1,
                   {kDisplay, kSource, kFormat, kLegacyGroup, kFilterPages, kPinPages, kInputs1,
                    kInputs1Label}}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

struct ArrowCase {
    const char *name;
    int arrowsId;
    int valueId;
    int32_t stored;
    bool up;
    const char *shownBefore;
    const char *shownAfter;
};

class Arrows : public SetupDialogTest, public ::testing::WithParamInterface<ArrowCase> {};

TEST_P(Arrows, MoveByOneInsideTheRangeAndOnlyTowardItFromOutside) {
    const ArrowCase &c = GetParam();
    CameraSettings &settings = camera->Settings();
    settings.SetEnabled(0);  // no preview needed for the values
    switch (c.arrowsId) {
        case kFpsArrows:
            settings.SetDetectFps(c.stored);
            break;
        case kNoiseArrows:
            settings.SetNoiseFactor(c.stored);
            break;
        case kMatrixArrows:
            settings.SetMatrixSize(c.stored);
            break;
        case kJpegArrows:
            settings.SetJpegQuality(c.stored);
            break;
        case kLeaveArrows:
            settings.SetLeaveTime(c.stored);
            break;
        case kEnterArrows:
            settings.SetEnterTime(c.stored);
            break;
    }
    CameraSetupDialog dialog(*camera);
    EXPECT_EQ(Shown(dialog, c.valueId), c.shownBefore);
    Arrow(dialog, c.arrowsId, c.up);
    EXPECT_EQ(Shown(dialog, c.valueId), c.shownAfter);
    messages->answer = IDYES;
    dialog.reject();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arrows,
    ::testing::Values(
        ArrowCase{"fps_top_stays", kFpsArrows, kFpsValue, 10, true, "10", "10"},
        ArrowCase{"fps_above_up_stays", kFpsArrows, kFpsValue, 15, true, "15", "15"},
        ArrowCase{"fps_above_down", kFpsArrows, kFpsValue, 15, false, "15", "14"},
        ArrowCase{"fps_bottom_stays", kFpsArrows, kFpsValue, 1, false, "1", "1"},
        ArrowCase{"noise_bottom_stays", kNoiseArrows, kNoiseValue, 2, false, "2", "2"},
        ArrowCase{"noise_top_stays", kNoiseArrows, kNoiseValue, 32, true, "32", "32"},
        ArrowCase{"matrix_default_up", kMatrixArrows, kMatrixValue, 16, true, "16 * 16", "17 * 17"},
        ArrowCase{"matrix_top_stays", kMatrixArrows, kMatrixValue, 64, true, "64 * 64", "64 * 64"},
        ArrowCase{"jpeg_top_stays", kJpegArrows, kJpegValue, 100, true, "100", "100"},
        ArrowCase{"jpeg_bottom_stays", kJpegArrows, kJpegValue, 5, false, "5", "5"},
        ArrowCase{"leave_bottom_stays", kLeaveArrows, kLeaveValue, 5, false, "5", "5"},
        ArrowCase{"enter_top_stays", kEnterArrows, kEnterValue, 60, true, "60", "60"},
        // Compared unsigned: a negative stored value is far above the range.
        ArrowCase{"negative_up_stays", kEnterArrows, kEnterValue, -1, true, "4294967295",
                  "4294967295"},
        ArrowCase{"below_range_up", kLeaveArrows, kLeaveValue, 0, true, "0", "1"}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(SetupDialogTest, CancelAsksAndOnlyYesRestoresTheStoredValues) {
    camera->Settings().SetEnabled(0);
    camera->Settings().SetDetectFps(5);
    ASSERT_TRUE(camera->SaveSettings());
    CameraSetupDialog dialog(*camera);
    dialog.show();
    Arrow(dialog, kFpsArrows, true);
    ASSERT_EQ(camera->Settings().GetDetectFps(), 6);

    messages->answer = IDNO;
    Click(dialog, kCancel);
    ASSERT_EQ(messages->texts.size(), 1u);
    EXPECT_EQ(messages->texts[0], "Leave without Changes !");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(Shown(dialog, kFpsValue), "6");
    EXPECT_EQ(camera->Settings().GetDetectFps(), 6);

    messages->answer = IDYES;
    Click(dialog, kCancel);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(camera->Settings().GetDetectFps(), 5);
}

TEST_F(SetupDialogTest, OkStoresTheEditedRecordAndTheNameRetitlesThePreviewAtOnce) {
    camera->Settings().SetEnabled(1);
    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    EXPECT_NE(FindWindowA(nullptr, "Camera 0"), nullptr);
    auto *name = static_cast<QLineEdit *>(dialog.Control(kName));
    name->setText("Back");
    EXPECT_NE(FindWindowA(nullptr, "Back"), nullptr);
    name->setText("Back door");
    EXPECT_NE(FindWindowA(nullptr, "Back door"), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Back"), nullptr);
    Arrow(dialog, kJpegArrows, false);
    Click(dialog, kLeaveImmediate);
    Click(dialog, kRotate);
    SaveScreenshot(dialog, "camera_setup_edited");
    Click(dialog, kOk);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Preview(), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Back door"), nullptr);

    CameraSettings stored;
    stored.SetCameraNumber(0);
    ASSERT_EQ(stored.LoadSettings(), RecordState::kStored);
    EXPECT_EQ(stored.GetCameraName(), "Back door");
    EXPECT_EQ(stored.GetJpegQuality(), 54);
    EXPECT_EQ(stored.GetLeaveImmediate(), 1);
    EXPECT_EQ(stored.GetRotate180(), 1);
    EXPECT_TRUE(messages->texts.empty());
}

TEST_F(SetupDialogTest, ClearingEnabledClosesThePreviewAndTickingItReopensIt) {
    camera->Settings().SetEnabled(1);
    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    Click(dialog, kEnabled);
    EXPECT_EQ(dialog.Preview(), nullptr);
    EXPECT_EQ(camera->Settings().GetEnabled(), 0);
    EXPECT_EQ(FindWindowA(nullptr, "Camera 0"), nullptr);
    Click(dialog, kEnabled);
    ASSERT_NE(dialog.Preview(), nullptr);
    EXPECT_NE(FindWindowA(nullptr, "Camera 0"), nullptr);
    messages->answer = IDYES;
    Click(dialog, kCancel);
    EXPECT_EQ(dialog.Preview(), nullptr);
}

TEST_F(SetupDialogTest, AComputerNameDifferingOnlyInCaseOrEmptyIsThisComputer) {
    std::string lower = ThisComputer();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const std::string &owner : {lower, std::string()}) {
        camera->Settings().SetComputerName(owner.c_str());
        camera->Settings().SetEnabled(0);
        camera->Settings().SetDetectFps(5);
        CameraSetupDialog dialog(*camera);
        Arrow(dialog, kFpsArrows, true);
        EXPECT_TRUE(messages->texts.empty()) << "computer \"" << owner << "\"";
        EXPECT_EQ(Shown(dialog, kFpsValue), "6");
    }
}

TEST_F(SetupDialogTest, AnotherComputersCameraWithoutSlaveServerSaysSoAndKeepsTheShownValues) {
    camera->Settings().SetComputerName("SOMEWHERE-ELSE");
    camera->Settings().SetEnabled(0);
    CameraSetupDialog dialog(*camera);
    // Opening already tried: once for the name put into the edit, once at the end.
    EXPECT_EQ(messages->texts, std::vector<std::string>(2, "REGDB_E_CLASSNOTREG"));
    messages->texts.clear();
    const std::string shownBefore = Shown(dialog, kFpsValue);
    Arrow(dialog, kFpsArrows, true);
    EXPECT_EQ(messages->texts, std::vector<std::string>{"REGDB_E_CLASSNOTREG"});
    // In memory, not shown: the shown value is refreshed only by a change that went through.
    EXPECT_EQ(camera->Settings().GetDetectFps(), 6);
    EXPECT_EQ(Shown(dialog, kFpsValue), shownBefore);
    messages->answer = IDYES;
    dialog.reject();
}

}  // namespace
