// The camera list's "On other computer": the remote camera dialog over the list, and the list
// read from the store again however that dialog ended.
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include "server/camera_settings.h"
#include "system/settings_store.h"
#include "tests/ui/remote/test_camera_slave.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/list/camera_list_dialog.h"
#include "ui/remote/camera_slave_dialog.h"

namespace {

using tovrek::testing::AnswerMessageBox;
using tovrek::testing::ClickById;
using tovrek::testing::ControlById;
using tovrek::testing::ModalAnswerer;
using tovrek::testing::RegisteredSlave;
using tovrek::testing::SeenMessages;
using tovrek::testing::SlaveCall;
using tovrek::testing::SlaveScript;
using tovrek::testing::StoreCamera;
using tovrek::testing::TestSlaveFactory;

// A camera of another computer, stored as the slave server stores what it found.
void StoreRemoteCamera(int32_t number, const char *cameraName, const std::string &computer) {
    CameraSettings settings;
    settings.SetCameraNumber(number);
    settings.SetCameraName(cameraName);
    settings.SetDeviceFriendlyName("Porch cam");
    settings.SetDeviceDisplayName("@fake:porch");
    settings.SetComputerName(computer.c_str());
    settings.SetDeviceCount(1);
    ASSERT_TRUE(settings.SaveSettings());
}

// Rows as "name/computer".
std::vector<std::string> Rows(const ui::CameraListDialog &list) {
    auto *view = qobject_cast<QTreeWidget *>(ControlById(list, ui::kIdCameraList));
    std::vector<std::string> rows;
    for (int row = 0; row < view->topLevelItemCount(); ++row) {
        rows.push_back(view->topLevelItem(row)->text(0).toStdString() + "/" +
                       view->topLevelItem(row)->text(2).toStdString());
    }
    return rows;
}

// Drives the remote camera dialog as a user would: each step acts on the dialog once, in turn;
// message boxes are answered OK and recorded. A step runs from the event loop, not from the
// answerer's timer, which Qt does not fire again while its handler is still running.
class SlaveDialogUser {
public:
    using Step = std::function<void(ui::CameraSlaveDialog &)>;
    explicit SlaveDialogUser(std::vector<Step> userSteps)
        : steps(std::move(userSteps)), answerer([this](QWidget &modal) { Act(modal); }) {}

    SeenMessages seen;
    size_t done = 0;

private:
    void Act(QWidget &modal) {
        if (AnswerMessageBox(modal, "OK", &seen)) {
            return;
        }
        auto *dialog = dynamic_cast<ui::CameraSlaveDialog *>(&modal);
        if (dialog != nullptr && !busy && done < steps.size()) {
            busy = true;
            QTimer::singleShot(0, dialog, [this, dialog] {
                steps[done](*dialog);
                ++done;
                busy = false;
            });
        }
    }

    std::vector<Step> steps;
    bool busy = false;
    ModalAnswerer answerer;
};

void Type(ui::CameraSlaveDialog &dialog, const char *name) {
    qobject_cast<QLineEdit *>(ControlById(dialog, ui::kIdRemoteComputer))
        ->setText(QString::fromLatin1(name));
}

class OtherComputerTest : public tovrek::testing::UiTest {
protected:
    SlaveScript script;
    TestSlaveFactory factory{script};
};

TEST_F(OtherComputerTest, FoundCamerasAreListedWhenTheDialogEnds) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    StoreCamera({1, "Yard", "Yard cam", "@fake:yard"});
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    script.finding = {"camera-pc"};
    script.onFind = [](const std::string &computer, LONG first) {
        StoreRemoteCamera(first, "Porch", computer);
    };
    ui::CameraListDialog list;
    list.show();
    {
        SlaveDialogUser user({[](ui::CameraSlaveDialog &dialog) {
            Type(dialog, "camera-pc");
            ClickById(dialog, ui::kIdSlaveFind);
        }});
        // The button stays out of sight; its action is the list's.
        ClickById(list, ui::kIdOtherComputer);
        EXPECT_EQ(user.done, 1u);
        EXPECT_TRUE(user.seen.texts.empty());
    }
    EXPECT_FALSE(ControlById(list, ui::kIdOtherComputer)->isVisible());
    EXPECT_EQ(script.calls, (std::vector<SlaveCall>{{"IsResponding", "camera-pc"},
                                                    {"FindCameras", "camera-pc", 2}}));
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Hall/", "Yard/", "Porch/camera-pc"}));
    EXPECT_EQ(list.Selection(), -1);
}

TEST_F(OtherComputerTest, CancelAfterConnectStillListsWhatTheStoreHoldsNow) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    ui::CameraListDialog list;
    list.show();
    auto *view = qobject_cast<QTreeWidget *>(ControlById(list, ui::kIdCameraList));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualItemRect(view->topLevelItem(0)).center());
    ASSERT_EQ(list.Selection(), 0);
    SlaveDialogUser user(
        {[](ui::CameraSlaveDialog &dialog) {
             Type(dialog, "camera-pc");
             ClickById(dialog, ui::kIdSlaveConnect);
             // Stored meanwhile, as the server or another process may.
             StoreRemoteCamera(1, "Porch", "camera-pc");
         },
         [](ui::CameraSlaveDialog &dialog) { ClickById(dialog, ui::kIdSlaveCancel); }});
    list.OnOtherComputer();
    EXPECT_EQ(user.done, 2u);
    EXPECT_EQ(user.seen.texts, std::vector<std::string>{"Slave responding"});
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Hall/", "Porch/camera-pc"}));
    EXPECT_EQ(list.Selection(), -1);
    EXPECT_FALSE(ControlById(list, ui::kIdSetup)->isEnabled());
}

TEST_F(OtherComputerTest, AListThatCouldBeEditedStaysEditableAfterCamerasAreFound) {
    // No camera stored: the list opens editable although the store says cameras are active,
    // and no notice of the camera server will come to unlock it again.
    SettingsStore().SetCamerasActive(1);
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    script.finding = {"camera-pc"};
    script.onFind = [](const std::string &computer, LONG first) {
        StoreRemoteCamera(first, "Porch", computer);
    };
    ui::CameraListDialog list;
    list.show();
    ASSERT_EQ(list.Editable(), 1);
    SlaveDialogUser user({[](ui::CameraSlaveDialog &dialog) {
        Type(dialog, "camera-pc");
        ClickById(dialog, ui::kIdSlaveFind);
    }});
    list.OnOtherComputer();
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Porch/camera-pc"}));
    EXPECT_EQ(list.Editable(), 1);
    EXPECT_TRUE(ControlById(list, ui::kIdFind)->isEnabled());
}

}  // namespace
