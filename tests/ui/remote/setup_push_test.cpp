// The camera setup of another computer's camera whose slave does not answer: a click on an
// arrow ends, tells it once, and leaves the dialog usable.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/camera.h"
#include "tests/ui/remote/test_camera_slave.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/message_boxes.h"
#include "ui/setup/setup_dialog.h"

namespace tovrek::ui {
namespace {

using tovrek::test::ClickById;
using tovrek::test::ProcessEventsUntil;
using tovrek::test::RegisteredSlave;
using tovrek::test::SaveScreenshot;
using tovrek::test::SlaveScript;
using tovrek::test::TestSlaveFactory;

using Clock = std::chrono::steady_clock;

std::vector<QMessageBox *> OpenBoxes() {
    std::vector<QMessageBox *> boxes;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box != nullptr && box->isVisible() &&
            box->objectName() == QLatin1String(kMessageBoxName)) {
            boxes.push_back(box);
        }
    }
    return boxes;
}

// Reads each message box for a while before answering it, as a user does: longer than an
// arrow takes to start repeating. Records the texts and the most boxes open at once. After
// kGiveUpAt boxes it lets go of the held arrow and answers at once, so that a dialog caught
// in the repeat ends the test instead of hanging it.
class SlowReader {
public:
    static constexpr std::chrono::milliseconds kReading{700};
    static constexpr size_t kGiveUpAt = 3;

    SlowReader() {
        QObject::connect(&timer, &QTimer::timeout, [this] { Look(); });
        timer.start(10);
    }

    std::vector<std::string> texts;
    size_t mostOpen = 0;
    // Where the mouse button is held down, if anywhere.
    QWidget *held = nullptr;
    QPoint heldAt;

private:
    void Look() {
        const std::vector<QMessageBox *> boxes = OpenBoxes();
        mostOpen = std::max(mostOpen, boxes.size());
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        const QVariant seen = box->property("seenAt");
        const qint64 now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count();
        if (!seen.isValid()) {
            box->setProperty("seenAt", now);
            texts.push_back(box->text().toStdString());
            return;
        }
        if (texts.size() >= kGiveUpAt && held != nullptr) {
            QTest::mouseRelease(held, Qt::LeftButton, {}, heldAt);
            held = nullptr;
        }
        if (texts.size() >= kGiveUpAt || now - seen.toLongLong() >= kReading.count()) {
            QAbstractButton *button = box->button(QMessageBox::Yes);
            (button != nullptr ? button : box->button(QMessageBox::Ok))->click();
        }
    }

    QTimer timer;
};

void ProcessEventsFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    ProcessEventsUntil([&] { return Clock::now() >= end; }, span * 2);
}

// The middle of the bar's upper or lower arrow, as the bar's style lays it out.
QPoint ArrowPoint(QScrollBar &bar, bool up) {
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.singleStep = bar.singleStep();
    option.pageStep = bar.pageStep();
    const QStyle::SubControl arrow = up ? QStyle::SC_ScrollBarSubLine : QStyle::SC_ScrollBarAddLine;
    const QPoint point =
        bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, arrow, &bar).center();
    EXPECT_EQ(bar.style()->hitTestComplexControl(QStyle::CC_ScrollBar, &option, point, &bar),
              arrow);
    return point;
}

class SetupPushTest : public tovrek::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Before the camera, which keeps COM initialised on this thread while it lives.
        registered = std::make_unique<RegisteredSlave>(factory);
        camera = std::make_unique<server::Camera>();
        camera->SetCameraNumber(0);
        server::CameraSettings &settings = camera->Settings();
        settings.SetCameraName("Attic");
        settings.SetComputerName("SILENT-PC");
        settings.SetDeviceFriendlyName("Attic webcam");
        settings.SetEnabled(1);  // the arrows take clicks only then
        settings.SetDetectFps(5);
    }
    void TearDown() override {
        camera.reset();
        registered.reset();
        UiTest::TearDown();
    }

    std::string Shown(const CameraSetupDialog &dialog, int id) {
        return static_cast<QLabel *>(dialog.Control(id))->text().toStdString();
    }
    size_t Count(const char *method) {
        return static_cast<size_t>(
            std::count_if(script.calls.begin(), script.calls.end(),
                          [&](const auto &call) { return call.method == method; }));
    }

    SlaveScript script;  // no computer answers
    TestSlaveFactory factory{script};
    std::unique_ptr<RegisteredSlave> registered;
    std::unique_ptr<server::Camera> camera;
};

TEST_F(SetupPushTest, OneClickOnAnArrowTellsOnceAfterTheClickAndTheDialogGoesOn) {
    SlowReader reader;
    CameraSetupDialog dialog(*camera);
    dialog.show();
    // The opening's push, after the constructor and answered by the reader.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !reader.texts.empty() && OpenBoxes().empty(); }));
    EXPECT_EQ(reader.texts, std::vector<std::string>{"Slave not responding 1"});
    reader.texts.clear();
    const size_t askedBefore = Count("IsResponding");

    auto &bar = *static_cast<QScrollBar *>(dialog.Control(setup_ids::kFpsArrows));
    const QPoint up = ArrowPoint(bar, true);
    reader.held = &bar;
    reader.heldAt = up;
    const auto pressed = Clock::now();
    QTest::mousePress(&bar, Qt::LeftButton, {}, up);
    // Down for a moment, as a click is: nothing is pushed while the button is down.
    ProcessEventsFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(reader.texts.empty()) << "told while the button was still down";
    reader.held = nullptr;
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, up);
    // A machine too busy to let go within the repeat delay repeats the step, as it should.
    const bool heldBriefly = Clock::now() - pressed < std::chrono::milliseconds(450);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !reader.texts.empty() && OpenBoxes().empty(); }));
    // Nothing repeats after the box.
    ProcessEventsFor(std::chrono::milliseconds(800));
    EXPECT_EQ(reader.texts, std::vector<std::string>{"Slave not responding 1"});
    EXPECT_EQ(reader.mostOpen, 1u);
    EXPECT_EQ(Count("IsResponding"), askedBefore + 1);
    EXPECT_EQ(Count("SetCameraSettings"), 0u);
    if (heldBriefly) {
        EXPECT_EQ(camera->Settings().GetDetectFps(), 6);
    }
    EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue),
              std::to_string(camera->Settings().GetDetectFps()));

    // Still usable: the lower arrow steps back once, and Cancel ends the dialog.
    reader.texts.clear();
    const int32_t before = camera->Settings().GetDetectFps();
    QTest::mouseClick(&bar, Qt::LeftButton, {}, ArrowPoint(bar, false));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !reader.texts.empty() && OpenBoxes().empty(); }));
    EXPECT_EQ(reader.texts, std::vector<std::string>{"Slave not responding 1"});
    EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue), std::to_string(before - 1));
    SaveScreenshot(dialog, "camera_setup_silent_slave");
    reader.texts.clear();
    ClickById(dialog, setup_ids::kCancel);
    EXPECT_EQ(reader.texts, std::vector<std::string>{"Leave without Changes !"});
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(reader.mostOpen, 1u);
}

TEST_F(SetupPushTest, ChangesMadeWhileABoxIsUpArePushedAfterItInOneRecord) {
    SlowReader reader;
    CameraSetupDialog dialog(*camera);
    // While the opening's box is read, two changes come from the event loop (as a notice of
    // another process would): they wait for the box, then go together.
    size_t openWhenChanged = 0;
    QTimer::singleShot(300, &dialog, [&] {
        openWhenChanged = OpenBoxes().size();
        dialog.OnArrow(setup_ids::kFpsArrows, CameraSetupDialog::Arrow::kUp);
        dialog.OnArrow(setup_ids::kFpsArrows, CameraSetupDialog::Arrow::kUp);
    });
    dialog.show();
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return reader.texts.size() >= 2 && OpenBoxes().empty(); }));
    ProcessEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(openWhenChanged, 1u);
    EXPECT_EQ(reader.texts, std::vector<std::string>(2, "Slave not responding 1"));
    EXPECT_EQ(reader.mostOpen, 1u);
    EXPECT_EQ(Count("IsResponding"), 2u);
    EXPECT_EQ(camera->Settings().GetDetectFps(), 7);
    EXPECT_EQ(Shown(dialog, setup_ids::kFpsValue), "7");
    dialog.hide();
}

}  // namespace
}  // namespace tovrek::ui
