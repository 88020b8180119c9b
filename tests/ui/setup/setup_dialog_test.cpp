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
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <QDesktopServices>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/windowing/windowing.h"
#include "server/camera.h"
#include "tests/support/test_support.h"
#include "tests/ui/support/ui_test_support.h"
#include "tests/ui/support/url_recorder.h"
#include "ui/common/ui_application.h"
#include "ui/preview/preview_window.h"
#include "ui/setup/setup_dialog.h"

namespace tovrek::ui {
namespace {

using tovrek::test::MessageAnswers;
using tovrek::test::ProcessEventsUntil;
using tovrek::test::SaveScreenshot;

// Keeps the event loop turning for the whole span, for tests that must show that nothing further
// happens. The condition is the clock alone; the limit of twice the span leaves it room to come
// true first.
void ProcessEventsFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    ProcessEventsUntil([&] { return std::chrono::steady_clock::now() >= end; }, span * 2);
}

// The enable rules are checked for the ids in this list, and the "disabled" case builds its
// expectation from it. A control added to the dialog but not here goes unchecked.
const std::vector<int> kAllControls = {setup_ids::kEnabled,        setup_ids::kDeviceName,
                                       setup_ids::kNameLabel,      setup_ids::kName,
                                       setup_ids::kLegacyGroup,    setup_ids::kDisplay,
                                       setup_ids::kSource,         setup_ids::kFormat,
                                       setup_ids::kFilterPages,    setup_ids::kInputs1Label,
                                       setup_ids::kInputs1,        setup_ids::kPinPages,
                                       setup_ids::kInputs2Label,   setup_ids::kInputs2,
                                       setup_ids::kJpegGroup,      setup_ids::kJpegLabel,
                                       setup_ids::kJpegValue,      setup_ids::kJpegArrows,
                                       setup_ids::kRotate,         setup_ids::kDetectorGroup,
                                       setup_ids::kNoiseLabel,     setup_ids::kNoiseValue,
                                       setup_ids::kNoiseArrows,    setup_ids::kMatrixLabel,
                                       setup_ids::kMatrixValue,    setup_ids::kMatrixArrows,
                                       setup_ids::kFpsLabel,       setup_ids::kFpsValue,
                                       setup_ids::kFpsArrows,      setup_ids::kLeaveGroup,
                                       setup_ids::kLeaveImmediate, setup_ids::kLeaveWait,
                                       setup_ids::kLeaveSound,     setup_ids::kLeaveLabel,
                                       setup_ids::kLeaveValue,     setup_ids::kLeaveArrows,
                                       setup_ids::kEnterGroup,     setup_ids::kEnterImmediate,
                                       setup_ids::kEnterWait,      setup_ids::kEnterSound,
                                       setup_ids::kEnterLabel,     setup_ids::kEnterValue,
                                       setup_ids::kEnterArrows,    setup_ids::kOk,
                                       setup_ids::kTest,           setup_ids::kCancel};

// The buffer starts zeroed, so a failed call yields an empty string, which the dialog also takes
// to mean this computer. The size variable holds the capacity on the way in and the length on the
// way out.
std::string ThisComputer() {
    char name[MAX_PATH] = {};
    DWORD size = sizeof(name);
    GetComputerNameA(name, &size);
    return name;
}

// Gives each test a fresh camera number 0 owned by this computer, and a recorder that answers
// message boxes in the user's place. Tests set messages->answer before an action that asks a
// question and read messages->texts to see what was said.
class SetupDialogTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(EnsureApplication());
        messages = std::make_unique<MessageAnswers>();
        camera = std::make_unique<server::Camera>();
        camera->SetCameraNumber(0);
        camera->Settings().SetCameraName("Camera 0");
        camera->Settings().SetComputerName(ThisComputer().c_str());
        camera->Settings().SetDeviceFriendlyName("Porch webcam");
        camera->Settings().SetFrameRect(0, 0, 320, 240);
    }
    void TearDown() override {
        // The camera is released while the message recorder and the isolated environment still
        // exist.
        camera.reset();
        messages.reset();
        IsolatedTest::TearDown();
    }

    // The cast is unchecked, so the id must belong to a label; the value ids do, while the arrow
    // ids belong to scroll bars.
    std::string Shown(CameraSetupDialog &dialog, int id) {
        return static_cast<QLabel *>(dialog.Control(id))->text().toStdString();
    }
    // On a scroll bar the upper arrow is the step that subtracts, so "up", which raises the shown
    // number, is SliderSingleStepSub. triggerAction() takes the same path as a user's press on the
    // arrow.
    void Arrow(CameraSetupDialog &dialog, int id, bool up) {
        static_cast<QScrollBar *>(dialog.Control(id))
            ->triggerAction(up ? QAbstractSlider::SliderSingleStepSub
                               : QAbstractSlider::SliderSingleStepAdd);
    }
    // Qt's click() does nothing on a disabled button, so a test that clicks one sees no change
    // rather than a failure at this line.
    void Click(CameraSetupDialog &dialog, int id) {
        static_cast<QAbstractButton *>(dialog.Control(id))->click();
    }

    std::unique_ptr<server::Camera> camera;
    std::unique_ptr<MessageAnswers> messages;
};

// One row of the enable table. The rows are filled by position, so the order of the fields
// matters: after the name come the three settings, then the seven device flags, then the expected
// set.
struct EnableCase {
    const char *name;
    int enabled, leaveImmediate, enterImmediate;
    int format, source, display, filterPages, pinPages, crossbar, secondCrossbar;
    // The ids expected to be disabled. All other ids of kAllControls must be enabled, so a row
    // checks both directions.
    std::set<int> disabled;
};

class EnableRules : public SetupDialogTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableRules, ControlsFollowEnabledTheChoicesAndTheDeviceDialogs) {
    const EnableCase &c = GetParam();
    camera->Settings().SetEnabled(c.enabled);
    camera->Settings().SetLeaveImmediate(c.leaveImmediate);
    camera->Settings().SetEnterImmediate(c.enterImmediate);
    CameraSetupDialog dialog(*camera);
    capture::CaptureGraph &graph = camera->Capture();
    // The flags are set after the dialog has been built, in place of whatever the graph found for
    // itself, so a row does not depend on a real device having such dialogs.
    graph.hasFormatDialog = c.format;
    graph.hasSourceDialog = c.source;
    graph.hasDisplayDialog = c.display;
    graph.hasFilterPages = c.filterPages;
    graph.hasCapturePinPages = c.pinPages;
    graph.hasCrossbarPages = c.crossbar;
    graph.hasSecondCrossbarPages = c.secondCrossbar;
    // The dialog does not watch the graph's flags; an arrow event of the "other" kind makes it
    // work out the enabled state again without moving the value.
    dialog.OnArrow(setup_ids::kFpsArrows,
                   CameraSetupDialog::Arrow::kOther);  // applies, changes nothing
    dialog.show();
    for (int id : kAllControls) {
        EXPECT_EQ(dialog.Control(id)->isEnabled(), c.disabled.count(id) == 0) << "control " << id;
    }
    // The preview follows "Enabled" alone, whichever device flags the row sets.
    EXPECT_EQ(dialog.Preview() != nullptr, c.enabled != 0);
    SaveScreenshot(dialog, std::string("camera_setup_") + c.name);
    // Leaving the dialog asks for confirmation; with any other answer prepared it could stay open.
    messages->answer = IDYES;
    dialog.reject();
}

// What is disabled when the device offers no dialogs or pages at all. The legacy group goes with
// its three buttons: one of format, source or display is enough to enable it, as the two legacy
// rows show.
const std::set<int> kEveryDeviceDialog = {
    setup_ids::kDisplay,     setup_ids::kSource,      setup_ids::kFormat,  setup_ids::kLegacyGroup,
    setup_ids::kFilterPages, setup_ids::kPinPages,    setup_ids::kInputs1, setup_ids::kInputs1Label,
    setup_ids::kInputs2,     setup_ids::kInputs2Label};

// Takes the first set by value, so the shared constant passed in is copied and stays unchanged.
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
                       // All device flags are 1 in this row, so it also shows that a cleared
                       // "Enabled" outweighs them. The set is the full list less the four controls
                       // that stay usable.
                       std::set<int> all(kAllControls.begin(), kAllControls.end());
                       for (int id : {setup_ids::kEnabled, setup_ids::kDeviceName, setup_ids::kOk,
                                      setup_ids::kCancel}) {
                           all.erase(id);
                       }
                       return all;
                   }()},
        EnableCase{"enabled_plain", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, kEveryDeviceDialog},
        EnableCase{"leave_immediate", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                   Union(kEveryDeviceDialog, {setup_ids::kLeaveSound, setup_ids::kLeaveLabel,
                                              setup_ids::kLeaveValue, setup_ids::kLeaveArrows})},
        EnableCase{"enter_immediate", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                   Union(kEveryDeviceDialog, {setup_ids::kEnterSound, setup_ids::kEnterLabel,
                                              setup_ids::kEnterValue, setup_ids::kEnterArrows})},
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
                   {setup_ids::kDisplay, setup_ids::kSource, setup_ids::kFilterPages,
                    setup_ids::kPinPages, setup_ids::kInputs1, setup_ids::kInputs1Label,
                    setup_ids::kInputs2, setup_ids::kInputs2Label}},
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
            {setup_ids::kFormat, setup_ids::kFilterPages, setup_ids::kPinPages, setup_ids::kInputs1,
             setup_ids::kInputs1Label, setup_ids::kInputs2, setup_ids::kInputs2Label}},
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
                   {setup_ids::kDisplay, setup_ids::kSource, setup_ids::kFormat,
                    setup_ids::kLegacyGroup, setup_ids::kInputs2, setup_ids::kInputs2Label}},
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
                   {setup_ids::kDisplay, setup_ids::kSource, setup_ids::kFormat,
                    setup_ids::kLegacyGroup, setup_ids::kFilterPages, setup_ids::kPinPages,
                    setup_ids::kInputs1, setup_ids::kInputs1Label}}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

// One press of one arrow: the value put into the settings beforehand and the label's text before
// and after. Both texts are written out because the matrix shows its number twice, as in "16 *
// 16".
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

// Up is refused at or above the upper limit and down at or below the lower one, but a value
// outside the range is not pulled into it. With a frame rate of 1 to 10, a stored 15 stays 15 on
// up and becomes 14 on down.
TEST_P(Arrows, MoveByOneInsideTheRangeAndOnlyTowardItFromOutside) {
    const ArrowCase &c = GetParam();
    server::CameraSettings &settings = camera->Settings();
    settings.SetEnabled(0);  // no preview needed for the values
    // Puts the stored value into the setting that belongs to the arrows. A new pair of arrows
    // needs its own case here, or its row would run against the default value.
    switch (c.arrowsId) {
        case setup_ids::kFpsArrows:
            settings.SetDetectFps(c.stored);
            break;
        case setup_ids::kNoiseArrows:
            settings.SetNoiseFactor(c.stored);
            break;
        case setup_ids::kMatrixArrows:
            settings.SetMatrixSize(c.stored);
            break;
        case setup_ids::kJpegArrows:
            settings.SetJpegQuality(c.stored);
            break;
        case setup_ids::kLeaveArrows:
            settings.SetLeaveTime(c.stored);
            break;
        case setup_ids::kEnterArrows:
            settings.SetEnterTime(c.stored);
            break;
    }
    // Built after the setting is in place, because the constructor fills the labels; the first
    // expectation reads them before any event is processed.
    CameraSetupDialog dialog(*camera);
    EXPECT_EQ(Shown(dialog, c.valueId), c.shownBefore);
    Arrow(dialog, c.arrowsId, c.up);
    EXPECT_EQ(Shown(dialog, c.valueId), c.shownAfter);
    messages->answer = IDYES;
    dialog.reject();
}

// The rows pin the limits: 1 to 10 for the frame rate, 2 to 32 for noise, 5 to 100 for JPEG, 64 at
// the top for the matrix, 5 at the bottom for leaving and 60 at the top for entering. In the last
// row a leave time of 0 rises to 1, not straight to the minimum of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arrows,
    ::testing::Values(ArrowCase{"fps_top_stays", setup_ids::kFpsArrows, setup_ids::kFpsValue, 10,
                                true, "10", "10"},
                      ArrowCase{"fps_above_up_stays", setup_ids::kFpsArrows, setup_ids::kFpsValue,
                                15, true, "15", "15"},
                      ArrowCase{"fps_above_down", setup_ids::kFpsArrows, setup_ids::kFpsValue, 15,
                                false, "15", "14"},
                      ArrowCase{"fps_bottom_stays", setup_ids::kFpsArrows, setup_ids::kFpsValue, 1,
                                false, "1", "1"},
                      ArrowCase{"noise_bottom_stays", setup_ids::kNoiseArrows,
                                setup_ids::kNoiseValue, 2, false, "2", "2"},
                      ArrowCase{"noise_top_stays", setup_ids::kNoiseArrows, setup_ids::kNoiseValue,
                                32, true, "32", "32"},
                      ArrowCase{"matrix_default_up", setup_ids::kMatrixArrows,
                                setup_ids::kMatrixValue, 16, true, "16 * 16", "17 * 17"},
                      ArrowCase{"matrix_top_stays", setup_ids::kMatrixArrows,
                                setup_ids::kMatrixValue, 64, true, "64 * 64", "64 * 64"},
                      ArrowCase{"jpeg_top_stays", setup_ids::kJpegArrows, setup_ids::kJpegValue,
                                100, true, "100", "100"},
                      ArrowCase{"jpeg_bottom_stays", setup_ids::kJpegArrows, setup_ids::kJpegValue,
                                5, false, "5", "5"},
                      ArrowCase{"leave_bottom_stays", setup_ids::kLeaveArrows,
                                setup_ids::kLeaveValue, 5, false, "5", "5"},
                      ArrowCase{"enter_top_stays", setup_ids::kEnterArrows, setup_ids::kEnterValue,
                                60, true, "60", "60"},
                      // Compared unsigned: a negative stored value is far above the range.
                      ArrowCase{"negative_up_stays", setup_ids::kEnterArrows,
                                setup_ids::kEnterValue, -1, true, "4294967295", "4294967295"},
                      ArrowCase{"below_range_up", setup_ids::kLeaveArrows, setup_ids::kLeaveValue,
                                0, true, "0", "1"}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(SetupDialogTest, CancelAsksAndOnlyYesRestoresTheStoredValues) {
    camera->Settings().SetEnabled(0);
    camera->Settings().SetDetectFps(5);
    // Cancel goes back to the stored record, so one has to exist; it holds the frame rate of 5
    // expected at the end.
    ASSERT_TRUE(camera->SaveSettings());
    CameraSetupDialog dialog(*camera);
    dialog.show();
    Arrow(dialog, setup_ids::kFpsArrows, true);
    // An arrow writes into the camera's settings at once, long before OK. That is why Cancel has
    // something to undo.
    ASSERT_EQ(camera->Settings().GetDetectFps(), 6);

    // Answering No must leave both the dialog and the edit as they were: the label and the
    // settings still say 6.
    messages->answer = IDNO;
    Click(dialog, setup_ids::kCancel);
    ASSERT_EQ(messages->texts.size(), 1u);
    EXPECT_EQ(messages->texts[0], "Leave without Changes !");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue), "6");
    EXPECT_EQ(camera->Settings().GetDetectFps(), 6);

    // Answering Yes closes the dialog as rejected and brings the 5 back into the camera's
    // settings.
    messages->answer = IDYES;
    Click(dialog, setup_ids::kCancel);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(camera->Settings().GetDetectFps(), 5);
}

TEST_F(SetupDialogTest, OkStoresTheEditedRecordAndTheNameRetitlesThePreviewAtOnce) {
    camera->Settings().SetEnabled(1);
    CameraSetupDialog dialog(*camera);
    dialog.show();
    ASSERT_NE(dialog.Preview(), nullptr);
    // FindWindowA compares the whole title, so this shows that the window system knows the preview
    // by the camera's name.
    EXPECT_NE(FindWindowA(nullptr, "Camera 0"), nullptr);
    auto *name = static_cast<QLineEdit *>(dialog.Control(setup_ids::kName));
    // Two edits in a row: the title follows each change of the text without OK or a loss of focus.
    // Once it reads "Back door", a search for "Back" must find nothing, which shows that the
    // window was renamed and not opened a second time.
    name->setText("Back");
    EXPECT_NE(FindWindowA(nullptr, "Back"), nullptr);
    name->setText("Back door");
    EXPECT_NE(FindWindowA(nullptr, "Back door"), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Back"), nullptr);
    Arrow(dialog, setup_ids::kJpegArrows, false);
    Click(dialog, setup_ids::kLeaveImmediate);
    Click(dialog, setup_ids::kRotate);
    SaveScreenshot(dialog, "camera_setup_edited");
    Click(dialog, setup_ids::kOk);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // OK also ends the preview: the dialog gives up its pointer, and the window can no longer be
    // found by title.
    EXPECT_EQ(dialog.Preview(), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Back door"), nullptr);

    // The record is read back through a separate object, so the values come from storage. The
    // quality is 54 because one step down was made from the default of 55.
    server::CameraSettings stored;
    stored.SetCameraNumber(0);
    ASSERT_EQ(stored.LoadSettings(), system::RecordState::kStored);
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
    // The tick acts immediately: the setting changes and the preview goes without OK. The search
    // by title makes sure that the window itself is gone, not just the dialog's pointer to it.
    Click(dialog, setup_ids::kEnabled);
    EXPECT_EQ(dialog.Preview(), nullptr);
    EXPECT_EQ(camera->Settings().GetEnabled(), 0);
    EXPECT_EQ(FindWindowA(nullptr, "Camera 0"), nullptr);
    Click(dialog, setup_ids::kEnabled);
    ASSERT_NE(dialog.Preview(), nullptr);
    EXPECT_NE(FindWindowA(nullptr, "Camera 0"), nullptr);
    messages->answer = IDYES;
    // With the preview open again, leaving by Cancel has to close it as well.
    Click(dialog, setup_ids::kCancel);
    EXPECT_EQ(dialog.Preview(), nullptr);
}

// The owner is compared without regard to case, and an empty owner counts as local. A change to
// another computer's camera reports from the event loop, which is not run here, so the label
// moving to "6" is the check that tells local from remote.
TEST_F(SetupDialogTest, AComputerNameDifferingOnlyInCaseOrEmptyIsThisComputer) {
    std::string lower = ThisComputer();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const std::string &owner : {lower, std::string()}) {
        camera->Settings().SetComputerName(owner.c_str());
        camera->Settings().SetEnabled(0);
        camera->Settings().SetDetectFps(5);
        CameraSetupDialog dialog(*camera);
        Arrow(dialog, setup_ids::kFpsArrows, true);
        EXPECT_TRUE(messages->texts.empty()) << "computer \"" << owner << "\"";
        EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue), "6");
    }
}

TEST_F(SetupDialogTest, AnotherComputersCameraWithoutSlaveServerSaysSoAndKeepsTheShownValues) {
    // A name that is not this computer's makes the dialog push changes to the other one instead of
    // applying them here alone.
    camera->Settings().SetComputerName("SOMEWHERE-ELSE");
    camera->Settings().SetEnabled(0);
    CameraSetupDialog dialog(*camera);
    // The push comes from the event loop; the two changes of the opening (the name put into
    // the edit, the end of the initialisation) go as one record.
    EXPECT_TRUE(messages->texts.empty());
    ASSERT_TRUE(ProcessEventsUntil([&] { return !messages->texts.empty(); }));
    // The first message ends the wait above; the further 200 ms give a second one time to turn up.
    // Comparing with a vector of one text then proves that there was a single push.
    ProcessEventsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(messages->texts, std::vector<std::string>{"REGDB_E_CLASSNOTREG"});
    // Emptied so that the next wait reacts to the arrow's own push and not to the message from the
    // opening.
    messages->texts.clear();
    const std::string shownBefore = Shown(dialog, setup_ids::kFpsValue);
    Arrow(dialog, setup_ids::kFpsArrows, true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !messages->texts.empty(); }));
    ProcessEventsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(messages->texts, std::vector<std::string>{"REGDB_E_CLASSNOTREG"});
    // In memory, not shown: the shown value is refreshed only by a change that went through.
    EXPECT_EQ(camera->Settings().GetDetectFps(), 6);
    EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue), shownBefore);
    messages->answer = IDYES;
    dialog.reject();
}

// One button of a pair of radio buttons, along with the ids of its pair, so the same test serves
// the leave and the enter group.
struct ChoiceCase {
    const char *name;
    int button;       // clicked twice: the first click chooses it, the second finds it chosen
    int immediateId;  // the pair's buttons
    int waitId;
    int arrowsId;  // the pair's seconds, usable only with "Wait time"
    // The opposite of what the button chooses, so the first click makes a real change and the
    // second meets a button already chosen.
    int storedImmediate;
};

class TimeChoice : public SetupDialogTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(TimeChoice, TheClickedButtonIsChosenAndStaysChosenWhenClickedAgain) {
    const ChoiceCase &c = GetParam();
    // Which pair is under test is worked out from the "immediate" id; the other pair is set to
    // waiting and has to stay that way.
    const bool leave = c.immediateId == setup_ids::kLeaveImmediate;
    camera->Settings().SetEnabled(1);
    camera->Settings().SetLeaveImmediate(leave ? c.storedImmediate : 0);
    camera->Settings().SetEnterImmediate(leave ? 0 : c.storedImmediate);
    CameraSetupDialog dialog(*camera);
    dialog.show();
    auto checked = [&](int id) {
        return static_cast<QAbstractButton *>(dialog.Control(id))->isChecked();
    };
    // The value the setting must have after the click. For "leave_wait" the button is not the
    // immediate one, so it is 0 while the stored value is 1: the first click has to turn 1 into 0,
    // and the second has to leave it.
    const int chosen = c.button == c.immediateId ? 1 : 0;
    for (int click = 1; click <= 2; ++click) {
        QWidget *button = dialog.Control(c.button);
        // On the round mark, where a user aims.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
        EXPECT_TRUE(checked(c.button)) << "click " << click;
        EXPECT_EQ(checked(c.immediateId), chosen == 1) << "click " << click;
        EXPECT_EQ(checked(c.waitId), chosen == 0) << "click " << click;
        const server::CameraSettings &settings = camera->Settings();
        EXPECT_EQ(leave ? settings.GetLeaveImmediate() : settings.GetEnterImmediate(), chosen)
            << "click " << click;
        // The seconds matter only while waiting, so the arrows are usable exactly when the
        // immediate choice is off.
        EXPECT_EQ(dialog.Control(c.arrowsId)->isEnabled(), chosen == 0) << "click " << click;
        // The other pair is a choice of its own.
        EXPECT_EQ(leave ? settings.GetEnterImmediate() : settings.GetLeaveImmediate(), 0);
        EXPECT_TRUE(checked(leave ? setup_ids::kEnterWait : setup_ids::kLeaveWait));
    }
    SaveScreenshot(dialog, std::string("camera_setup_choice_") + c.name);
    messages->answer = IDYES;
    dialog.reject();
    // Gives events still queued from the mouse clicks a chance to run before the dialog is
    // destroyed.
    ProcessEventsUntil([&] { return !dialog.isVisible(); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeChoice,
    ::testing::Values(ChoiceCase{"leave_immediate", setup_ids::kLeaveImmediate,
                                 setup_ids::kLeaveImmediate, setup_ids::kLeaveWait,
                                 setup_ids::kLeaveArrows, 0},
                      ChoiceCase{"leave_wait", setup_ids::kLeaveWait, setup_ids::kLeaveImmediate,
                                 setup_ids::kLeaveWait, setup_ids::kLeaveArrows, 1},
                      ChoiceCase{"enter_immediate", setup_ids::kEnterImmediate,
                                 setup_ids::kEnterImmediate, setup_ids::kEnterWait,
                                 setup_ids::kEnterArrows, 0},
                      ChoiceCase{"enter_wait", setup_ids::kEnterWait, setup_ids::kEnterImmediate,
                                 setup_ids::kEnterWait, setup_ids::kEnterArrows, 1}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(SetupDialogTest, AnAccentedNameIsStoredInLatin1AndTitlesThePreviewAsTyped) {
    camera->Settings().SetEnabled(1);
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, the "c" of "che" would become part of the escape.
    camera->Settings().SetCameraName(
        "K\xfc"
        "che");
    CameraSetupDialog dialog(*camera);
    dialog.show();
    auto *name = static_cast<QLineEdit *>(dialog.Control(setup_ids::kName));
    // The stored byte 0xFC is read as Latin-1 and shown as U+00FC.
    EXPECT_EQ(name->text(), QStringLiteral(u"K\u00fcche"));
    ASSERT_NE(dialog.Preview(), nullptr);
    EXPECT_EQ(dialog.Preview()->windowTitle(), QStringLiteral(u"K\u00fcche"));
    // Other processes find the window by the stored bytes (the camera's frame-size notices).
    EXPECT_NE(FindWindowA(nullptr,
                          "K\xfc"
                          "che"),
              nullptr);

    // The field is emptied and then typed into key by key, because the rule under test applies to
    // input. The euro sign, U+20AC, has no place in Latin-1 and is dropped, while U+00E9 and
    // U+00C4 stay and become the bytes 0xE9 and 0xC4.
    name->clear();
    // A letter the record cannot hold is not taken.
    tovrek::test::TypeText(*name, QStringLiteral(u"Caf\u00e9 \u20ac\u00c4"));
    EXPECT_EQ(name->text(), QStringLiteral(u"Caf\u00e9 \u00c4"));
    EXPECT_EQ(dialog.Preview()->windowTitle(), QStringLiteral(u"Caf\u00e9 \u00c4"));
    EXPECT_NE(FindWindowA(nullptr, "Caf\xe9 \xc4"), nullptr);
    SaveScreenshot(dialog, "camera_setup_accented_name");
    // OK has to store the same bytes the window title was found by, one for each accented letter,
    // not a UTF-8 form with two.
    Click(dialog, setup_ids::kOk);
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    server::CameraSettings stored;
    stored.SetCameraNumber(0);
    ASSERT_EQ(stored.LoadSettings(), system::RecordState::kStored);
    EXPECT_EQ(stored.GetCameraName(), "Caf\xe9 \xc4");
}

// Sees whether Qt counts a window as blocked by a modal one (its keys, mouse and close button
// are then dropped).
class BlockWatcher : public QObject {
public:
    bool blocked = false;

protected:
    // Notes the latest state and passes the event on through the base class, so watching does not
    // change how the window behaves.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::WindowBlocked) {
            blocked = true;
        } else if (event->type() == QEvent::WindowUnblocked) {
            blocked = false;
        }
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(SetupDialogTest, ThePreviewTakesItsKeysAndItsCloseWhileTheSetupRunsModally) {
    camera->Settings().SetEnabled(1);
    // The help page is looked up relative to the published BIN directory, in the "help" folder
    // next to it, so both are set up under the test's install root.
    ASSERT_TRUE(system::PublishBinDirectory(installRoot + "/BIN"));
    const std::string page = installRoot + "/help/preview.html";
    std::filesystem::create_directories(installRoot + "/help");
    tovrek::test::WriteFileBytes(page, "<html></html>");
    tovrek::test::UrlRecorder browser;
    // File links go to the recorder instead of a real browser. The handler is global and the
    // recorder a local object, so it is unset below before the recorder goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "Open");

    QWidget list;  // the camera list the setup runs over
    list.show();
    BlockWatcher listWatcher;
    // A widget has no window handle until its native window has been created, so the list is shown
    // first. The filter must be in place before exec(), since the blocking event is sent when the
    // modal dialog opens.
    list.windowHandle()->installEventFilter(&listWatcher);
    // The constructor already opens the preview because the camera is enabled, so its window can
    // be watched before the modal loop begins.
    CameraSetupDialog dialog(*camera, &list);
    PreviewWindow *preview = dialog.Preview();
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(preview->windowHandle(), nullptr);
    BlockWatcher previewWatcher;
    preview->windowHandle()->installEventFilter(&previewWatcher);

    // Inside the setup's modal loop, as the camera list runs it.
    auto checkWhileModal = [&] {
        EXPECT_EQ(QApplication::activeModalWidget(), &dialog);
        EXPECT_TRUE(listWatcher.blocked) << "the list waits for the setup";
        EXPECT_FALSE(previewWatcher.blocked) << "the preview is not held by the setup";
        // F1 as the window system delivers a key the user presses on the preview.
        QTest::keyClick(preview->windowHandle(), Qt::Key_F1);
        // This assertion must hold before the first entry is read. If it fails, it leaves just
        // this lambda, and the timer's callback still goes on to reject the dialog, so exec()
        // returns.
        ASSERT_EQ(browser.opened.size(), 1u);
        EXPECT_EQ(browser.opened[0].toLocalFile().toStdString(), page);
        SaveScreenshot(*preview, "preview_beside_setup");
        // Closed (what its close button does once it gets through), it hides; the setup still
        // closes it properly when it ends.
        EXPECT_TRUE(preview->close());
        EXPECT_FALSE(preview->isVisible());
    };
    // Proves that the checks took place; without it the test could pass although the callback
    // never ran.
    bool ran = false;
    // A timer of zero fires once an event loop runs, which here is the one inside exec(). The
    // callback must end the dialog itself, as exec() does not return before that.
    QTimer::singleShot(0, &dialog, [&] {
        ran = true;
        checkWhileModal();
        messages->answer = IDYES;
        dialog.reject();
    });
    dialog.exec();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // The preview was hidden by its own close, not given up by the dialog; the end of the setup is
    // what clears the pointer.
    EXPECT_EQ(dialog.Preview(), nullptr);
}

}  // namespace
}  // namespace tovrek::ui
