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

namespace tovrek::ui {
namespace {

using tovrek::test::AnswerMessageBox;
using tovrek::test::ClickById;
using tovrek::test::ControlById;
using tovrek::test::ModalAnswerer;
using tovrek::test::RegisteredSlave;
using tovrek::test::SeenMessages;
using tovrek::test::SlaveCall;
using tovrek::test::SlaveScript;
using tovrek::test::StoreCamera;
using tovrek::test::TestSlaveFactory;

// A camera of another computer, stored as the slave server stores what it found.
void StoreRemoteCamera(int32_t number, const char *cameraName, const std::string &computer) {
    server::CameraSettings settings;
    settings.SetCameraNumber(number);
    settings.SetCameraName(cameraName);
    settings.SetDeviceFriendlyName("Porch cam");
    settings.SetDeviceDisplayName("@fake:porch");
    settings.SetComputerName(computer.c_str());
    settings.SetDeviceCount(1);
    ASSERT_TRUE(settings.SaveSettings());
}

// Rows as "name/computer".
std::vector<std::string> Rows(const CameraListDialog &list) {
    auto *view = qobject_cast<QTreeWidget *>(ControlById(list, kIdCameraList));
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
    using Step = std::function<void(CameraSlaveDialog &)>;
    explicit SlaveDialogUser(std::vector<Step> userSteps)
        : steps(std::move(userSteps)), answerer([this](QWidget &modal) { Act(modal); }) {}

    SeenMessages seen;
    size_t done = 0;

private:
    void Act(QWidget &modal) {
        if (AnswerMessageBox(modal, "OK", &seen)) {
            return;
        }
        auto *dialog = dynamic_cast<CameraSlaveDialog *>(&modal);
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

void Type(CameraSlaveDialog &dialog, const char *name) {
    qobject_cast<QLineEdit *>(ControlById(dialog, kIdRemoteComputer))
        ->setText(QString::fromLatin1(name));
}

class OtherComputerTest : public tovrek::test::UiTest {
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
    CameraListDialog list;
    list.show();
    {
        SlaveDialogUser user({[](CameraSlaveDialog &dialog) {
            Type(dialog, "camera-pc");
            ClickById(dialog, kIdSlaveFind);
        }});
        // The button stays out of sight; its action is the list's.
        ClickById(list, kIdOtherComputer);
        EXPECT_EQ(user.done, 1u);
        EXPECT_TRUE(user.seen.texts.empty());
    }
    EXPECT_FALSE(ControlById(list, kIdOtherComputer)->isVisible());
    EXPECT_EQ(script.calls, (std::vector<SlaveCall>{{"IsResponding", "camera-pc"},
                                                    {"FindCameras", "camera-pc", 2}}));
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Hall/", "Yard/", "Porch/camera-pc"}));
    EXPECT_EQ(list.Selection(), -1);
}

TEST_F(OtherComputerTest, CancelAfterConnectStillListsWhatTheStoreHoldsNow) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    CameraListDialog list;
    list.show();
    auto *view = qobject_cast<QTreeWidget *>(ControlById(list, kIdCameraList));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualItemRect(view->topLevelItem(0)).center());
    ASSERT_EQ(list.Selection(), 0);
    SlaveDialogUser user({[](CameraSlaveDialog &dialog) {
                              Type(dialog, "camera-pc");
                              ClickById(dialog, kIdSlaveConnect);
                              // Stored meanwhile, as the server or another process may.
                              StoreRemoteCamera(1, "Porch", "camera-pc");
                          },
                          [](CameraSlaveDialog &dialog) { ClickById(dialog, kIdSlaveCancel); }});
    list.OnOtherComputer();
    EXPECT_EQ(user.done, 2u);
    EXPECT_EQ(user.seen.texts, std::vector<std::string>{"Slave responding"});
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Hall/", "Porch/camera-pc"}));
    EXPECT_EQ(list.Selection(), -1);
    EXPECT_FALSE(ControlById(list, kIdSetup)->isEnabled());
}

TEST_F(OtherComputerTest, AListThatCouldBeEditedStaysEditableAfterCamerasAreFound) {
    // No camera stored: the list opens editable although the store says cameras are active,
    // and no notice of the camera server will come to unlock it again.
    system::SettingsStore().SetCamerasActive(1);
    RegisteredSlave registered(factory);
    script.responding = {"camera-pc"};
    script.finding = {"camera-pc"};
    script.onFind = [](const std::string &computer, LONG first) {
        StoreRemoteCamera(first, "Porch", computer);
    };
    CameraListDialog list;
    list.show();
    ASSERT_EQ(list.Editable(), 1);
    SlaveDialogUser user({[](CameraSlaveDialog &dialog) {
        Type(dialog, "camera-pc");
        ClickById(dialog, kIdSlaveFind);
    }});
    list.OnOtherComputer();
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"Porch/camera-pc"}));
    EXPECT_EQ(list.Editable(), 1);
    EXPECT_TRUE(ControlById(list, kIdFind)->isEnabled());
}

}  // namespace
}  // namespace tovrek::ui
