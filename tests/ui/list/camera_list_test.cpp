// The camera list dialog on an offscreen Qt: loading and locking, the rows, Find with its
// numbering and duplicate removal, Delete's renumbering, Setup, and the notices of other
// processes.
#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/windowing/windowing.h"
#include "server/camera_server.h"
#include "system/settings_store.h"
#include "tests/ui/support/ui_test_support.h"
#include "tests/ui/support/url_recorder.h"
#include "ui/common/state_images.h"
#include "ui/common/wait_cursor.h"
#include "ui/list/camera_list_dialog.h"
#include "ui/preview/preview_window.h"

namespace tovrek::ui {
namespace {

using tovrek::media::AddFakeDevice;
using tovrek::media::FakeDevice;
using tovrek::media::FakeDeviceSpec;
using tovrek::test::AnswerMessageBox;
using tovrek::test::ChildProcess;
using tovrek::test::ClickById;
using tovrek::test::ControlById;
using tovrek::test::ModalAnswerer;
using tovrek::test::ProcessEventsUntil;
using tovrek::test::SaveScreenshot;
using tovrek::test::SeenMessages;
using tovrek::test::StoreCamera;

// What the settings store holds for one "CAM32" key.
struct StoredRecord {
    // Read back from the settings object after loading, so that a test can compare it with the key
    // the record was found under.
    int32_t number;
    std::string cameraName;
    std::string friendlyName;
    std::string displayName;
    int32_t enabled;
};

// Enumerates subkeys by index until the store has no more and loads each one through a fresh
// settings object, so the result shows what is stored and not what a dialog holds in memory. The
// map sorts its keys as text: "10" comes before "2".
std::map<std::string, StoredRecord> StoredCameras() {
    std::map<std::string, StoredRecord> stored;
    system::SettingsStore store;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH] = {};
        if (!store.EnumSubkey(server::kCameraRecordsKey, index, name)) {
            break;
        }
        server::CameraSettings settings;
        // The number chooses the record to load, so it has to be set before LoadSettings.
        settings.SetCameraNumber(server::CameraNumberFromSubkeyName(name));
        settings.LoadSettings();
        stored[name] = {settings.GetCameraNumber(), settings.GetCameraName(),
                        settings.GetDeviceFriendlyName(), settings.GetDeviceDisplayName(),
                        settings.GetEnabled()};
    }
    return stored;
}

// A device stays plugged in for the test's dialogs without the caller keeping the returned
// pointer. A nonzero legacyDialogs marks an old driver, which Find stores as disabled.
std::shared_ptr<FakeDevice> AddDevice(const std::u16string &friendly, const std::u16string &display,
                                      int legacyDialogs = 0) {
    FakeDeviceSpec blueprint;
    blueprint.friendlyName = friendly;
    blueprint.displayName = display;
    blueprint.legacyDialogs = legacyDialogs;
    return AddFakeDevice(blueprint);
}

std::string ThisComputer() {
    char name[MAX_PATH] = {};
    // On entry the size is the capacity of the buffer. The buffer starts zeroed, so a failed call
    // gives an empty string.
    DWORD size = sizeof name;
    GetComputerNameA(name, &size);
    return name;
}

// A camera of this computer, as Find would have stored it.
void StoreLocalCamera(int32_t number, const char *cameraName, const char *device,
                      const char *display) {
    // StoreCamera writes the record without a computer name from here, so the record is loaded
    // again, completed and saved under the same number.
    StoreCamera({number, cameraName, device, display});
    server::CameraSettings settings;
    settings.SetCameraNumber(number);
    // Loading must find the record just written; otherwise the save below would store defaults
    // over it.
    ASSERT_EQ(settings.LoadSettings(), system::RecordState::kStored);
    settings.SetComputerName(ThisComputer().c_str());
    ASSERT_TRUE(settings.SaveSettings());
}

// Sets the stored flag the dialog looks at when it opens, so call it before constructing the
// dialog.
void SetCamerasActive(int32_t active) {
    system::SettingsStore store;
    store.SetCamerasActive(active);
}

// The id must belong to a QTreeWidget: for any other widget the cast gives null, and the result is
// dereferenced at once.
QTreeWidget &ListOf(const CameraListDialog &dialog) {
    return *qobject_cast<QTreeWidget *>(ControlById(dialog, kIdCameraList));
}

// Takes the first column from top to bottom, so comparisons check the order of the rows as well as
// their names.
std::vector<std::string> RowNames(const CameraListDialog &dialog) {
    std::vector<std::string> names;
    QTreeWidget &list = ListOf(dialog);
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
        names.push_back(list.topLevelItem(row)->text(0).toStdString());
    }
    return names;
}

bool Enabled(const QWidget &dialog, int id) {
    return ControlById(dialog, id)->isEnabled();
}

// Selects through a real mouse click instead of setting the current item, so the dialog's own
// handling runs. The item rectangle is in viewport coordinates, which is why the viewport gets the
// click. The row must exist and be in view.
void ClickRow(CameraListDialog &dialog, int row) {
    QTreeWidget &list = ListOf(dialog);
    const QRect rect = list.visualItemRect(list.topLevelItem(row));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, rect.center());
}

// Adds nothing to UiTest; it gives these tests their name and the parameterized fixtures below a
// common base.
class CameraListTest : public tovrek::test::UiTest {};

TEST_F(CameraListTest, F1OpensTheInstalledHelpPageOrSaysItIsMissing) {
    CameraListDialog dialog;
    dialog.show();
    tovrek::test::UrlRecorder browser;
    // File URLs now go to the recorder's Open slot instead of a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "Open");
    SeenMessages seen;
    {
        // The message box blocks inside keyClick, so whatever answers it must be in place before
        // the key is pressed.
        ModalAnswerer answerer([&](QWidget &modal) { AnswerMessageBox(modal, "OK", &seen); });
        QTest::keyClick(&dialog, Qt::Key_F1);
    }
    const std::string page = installRoot + "/help/cameralist.html";
    EXPECT_EQ(seen.texts,
              (std::vector<std::string>{"The help page " + page + " is not installed"}));
    EXPECT_TRUE(browser.opened.empty());

    std::filesystem::create_directories(installRoot + "/help");
    tovrek::test::WriteFileBytes(page, "<html></html>");
    QTest::keyClick(&dialog, Qt::Key_F1);
    // The handler is global and refers to a local object. It is removed before the first ASSERT,
    // which could leave the test early.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0].toLocalFile().toStdString(), page);
}

TEST_F(CameraListTest, OpensWithTheStoredCamerasAndItsControls) {
    // Only Hall has a device. Hall is also stored as enabled and Yard as disabled, which gives one
    // row in each state.
    AddDevice(u"Hall cam", u"@fake:hall");
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall", 1});
    StoreCamera({1, "Yard", "Yard cam", "@fake:yard", 0});
    CameraListDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Cameras setup"));
    EXPECT_TRUE(dialog.Registered());
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Hall", "Yard"}));
    QTreeWidget &list = ListOf(dialog);
    // The state image of a row is kept as a number under UserRole in column 0.
    EXPECT_EQ(list.topLevelItem(0)->data(0, Qt::UserRole).toInt(), kStateEnabled);
    EXPECT_EQ(list.topLevelItem(1)->data(0, Qt::UserRole).toInt(), kStateDisabled);
    EXPECT_EQ(list.topLevelItem(0)->text(1), QStringLiteral("Hall cam"));
    EXPECT_EQ(list.headerItem()->text(2), QStringLiteral("Computer"));
    // The columns together are twice the control's width.
    EXPECT_EQ(list.columnWidth(0) + list.columnWidth(1) + list.columnWidth(2),
              list.width() / 2 * 2 + list.width());
    const std::map<int, std::string> texts = {{kIdFind, "Find"},
                                              {kIdOtherComputer, "On other computer"},
                                              {kIdSetup, "Setup"},
                                              {kIdDelete, "Delete"},
                                              {IDOK, "Ok"}};
    for (const auto &[id, text] : texts) {
        auto *button = qobject_cast<QPushButton *>(ControlById(dialog, id));
        // Stops here for a missing control or one that is not a button, because the next line
        // dereferences it.
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->text().toStdString(), text);
    }
    // The button exists and has its text, but it is not shown.
    EXPECT_FALSE(ControlById(dialog, kIdOtherComputer)->isVisible());
    // No row chosen yet: Setup and Delete wait for one.
    EXPECT_EQ(dialog.Selection(), -1);
    EXPECT_FALSE(Enabled(dialog, kIdSetup));
    EXPECT_FALSE(Enabled(dialog, kIdDelete));
    EXPECT_TRUE(Enabled(dialog, kIdFind));
    EXPECT_TRUE(SaveScreenshot(dialog, "camera_list"));
}

TEST_F(CameraListTest, ClickingARowSelectsItAndAnEmptyPartKeepsTheSelection) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    StoreCamera({1, "Yard", "Yard cam", "@fake:yard"});
    CameraListDialog dialog;
    dialog.show();
    ClickRow(dialog, 1);
    EXPECT_EQ(dialog.Selection(), 1);
    EXPECT_TRUE(Enabled(dialog, kIdSetup));
    EXPECT_TRUE(Enabled(dialog, kIdDelete));
    QTreeWidget &list = ListOf(dialog);
    // Aims five pixels above the bottom edge, well below the two rows. Both the dialog's row
    // number and the highlighted row must survive the click.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      QPoint(5, list.viewport()->height() - 5));
    EXPECT_EQ(dialog.Selection(), 1);
    EXPECT_TRUE(list.topLevelItem(1)->isSelected());
    EXPECT_TRUE(Enabled(dialog, kIdSetup));
}

// One opening of the dialog: the first two fields set up the store, notice is what arrives while
// it is open, and editableAfter is the state expected once that has been handled.
struct LockCase {
    int32_t camerasActive;
    bool cameraStored;
    ULONG_PTR notice;  // sent from another process; 0: none
    int32_t editableAfter;
};

class CameraListLock : public CameraListTest, public ::testing::WithParamInterface<LockCase> {};

// Sends the "Cameras setup" window a notice with the given dwData and prints its answer.
TOVREK_CHILD(SendListNotice) {
    HWND window = nullptr;
    // This process may look before the window has appeared, so the search is repeated. Exit code 2
    // means it was never found.
    if (!tovrek::test::Eventually([&] {
            window = FindWindowA(nullptr, "Cameras setup");
            return window != nullptr;
        })) {
        return 2;
    }
    // The notice is carried by dwData alone; the data size is 0 and the pointer null.
    COPYDATASTRUCT notice{static_cast<ULONG_PTR>(std::stoul(args.at(0))), 0, nullptr};
    // SendMessageA returns only after the dialog's process has handled the message, so that
    // process has to keep its events running meanwhile.
    const LRESULT answer = SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&notice));
    std::printf("answer %ld\n", static_cast<long>(answer));
    return 0;
}

TEST_P(CameraListLock, LocksWhileCamerasRunUntilTheServerSaysSo) {
    const LockCase &c = GetParam();
    if (c.cameraStored) {
        StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    }
    SetCamerasActive(c.camerasActive);
    CameraListDialog dialog;
    dialog.show();
    // The dialog opens locked only when cameras are active and at least one record is stored.
    // LockCase{1, false, 0, 1} has active cameras but an empty list and opens editable.
    const int32_t editableOnOpening = c.camerasActive != 0 && c.cameraStored ? 0 : 1;
    EXPECT_EQ(dialog.Editable(), editableOnOpening);
    // The wait cursor goes with the lock: shown while locked, gone while editable.
    EXPECT_EQ(WaitCursorShown(), editableOnOpening == 0);
    EXPECT_EQ(Enabled(dialog, kIdFind), editableOnOpening == 1);
    EXPECT_EQ(Enabled(dialog, kIdCameraList), editableOnOpening == 1);
    if (editableOnOpening == 0) {
        EXPECT_TRUE(SaveScreenshot(dialog, "camera_list_locked"));
    }
    if (c.notice != 0) {
        ChildProcess child = ChildProcess::Start("SendListNotice", {std::to_string(c.notice)});
        std::string line;
        bool answered = false;
        // The child waits for this thread to answer its message, so the test must process events
        // instead of blocking. Both checks use a timeout of 0 for the same reason. The loop ends
        // when the child has exited with 0 or its line has been read, whichever is seen first.
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return child.Wait(0) == 0 || (answered = child.ReadOutputLine(&line, 0)); }));
        // If the exit was seen first, the line is still in the pipe and is read now. If it was
        // already read, the short circuit keeps it from being read again.
        ASSERT_TRUE(answered || child.ReadOutputLine(&line, 1000));
        EXPECT_EQ(line, "answer 0");
        EXPECT_EQ(child.Wait(), 0);
    }
    // Notices 22 and 23 unlock the list. Notice 1 gets the same answer of 0 but leaves it locked.
    EXPECT_EQ(dialog.Editable(), c.editableAfter);
    EXPECT_EQ(WaitCursorShown(), c.editableAfter == 0);
    EXPECT_EQ(Enabled(dialog, kIdFind), c.editableAfter == 1);
    // Closing must take the wait cursor away even when the dialog is still locked, as in the cases
    // that end with editableAfter 0.
    dialog.accept();
    EXPECT_FALSE(WaitCursorShown());
}

// Test names are built from the inputs and must be unique and free of punctuation: LockCase{1,
// true, 22, 1} becomes ActiveStoredNotice22. A new case that differs only in editableAfter would
// clash.
INSTANTIATE_TEST_SUITE_P(Notices, CameraListLock,
                         ::testing::Values(LockCase{1, true, 0, 0}, LockCase{1, true, 22, 1},
                                           LockCase{1, true, 23, 1}, LockCase{1, true, 1, 0},
                                           LockCase{1, false, 0, 1}, LockCase{0, true, 0, 1}),
                         [](const ::testing::TestParamInfo<LockCase> &param) {
                             const LockCase &c = param.param;
                             return std::string(c.camerasActive != 0 ? "Active" : "Idle") +
                                    (c.cameraStored ? "Stored" : "Empty") + "Notice" +
                                    std::to_string(c.notice);
                         });

TEST_F(CameraListTest, FindAddsEveryDeviceOnceWithNamesNumbersAndState) {
    AddDevice(u"USB Camera", u"@fake:usb");
    AddDevice(u"Old Capture", u"@fake:old", 3);
    CameraListDialog dialog;
    dialog.show();
    ClickById(dialog, kIdFind);
    std::map<std::string, StoredRecord> stored = StoredCameras();
    // The count is asserted before the lookups because operator[] on a map adds an empty record
    // for a missing key.
    ASSERT_EQ(stored.size(), 2u);
    // On an empty store the keys start at 0 and the names at 1, so key 0 holds "Camera 1" and key
    // 1 holds "Camera 2".
    EXPECT_EQ(stored["0"].cameraName, "Camera 1");
    EXPECT_EQ(stored["0"].friendlyName, "USB Camera");
    EXPECT_EQ(stored["0"].displayName, "@fake:usb");
    EXPECT_EQ(stored["0"].enabled, 1);
    EXPECT_EQ(stored["1"].cameraName, "Camera 2");
    // A legacy driver is added disabled and shows crossed out.
    EXPECT_EQ(stored["1"].enabled, 0);
    EXPECT_EQ(ListOf(dialog).topLevelItem(1)->data(0, Qt::UserRole).toInt(), kStateDisabled);

    // A second Find adds each device, stores it and removes it again as a duplicate.
    ClickById(dialog, kIdFind);
    // Rows, keys and names must all come out unchanged, so the copy removed is the newly added one
    // and not the original.
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Camera 1", "Camera 2"}));
    std::map<std::string, StoredRecord> again = StoredCameras();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again["0"].cameraName, "Camera 1");
    EXPECT_EQ(again["1"].cameraName, "Camera 2");
    EXPECT_TRUE(SaveScreenshot(dialog, "camera_list_found"));
}

TEST_F(CameraListTest, FindNumbersANewCameraWithANumberNoStoredCameraUses) {
    // Number 1 is free (deleted from outside): count - 1 would be 2, the record of the back
    // door, which the new camera would overwrite and the duplicate removal would then delete.
    AddDevice(u"Front cam", u"@fake:front");
    AddDevice(u"Back cam", u"@fake:back");
    AddDevice(u"Side cam", u"@fake:side");
    // Both records name a plugged-in device and this computer, as Find's own records would. Find
    // meets three devices but may add only Side cam.
    StoreLocalCamera(0, "Front door", "Front cam", "@fake:front");
    StoreLocalCamera(2, "Back door", "Back cam", "@fake:back");
    CameraListDialog dialog;
    dialog.show();
    ClickById(dialog, kIdFind);
    std::map<std::string, StoredRecord> stored = StoredCameras();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored["0"].cameraName, "Front door");
    EXPECT_EQ(stored["2"].cameraName, "Back door");
    EXPECT_EQ(stored["2"].friendlyName, "Back cam");
    // Keys 0 and 2 are taken, so the new camera gets the free key 1.
    EXPECT_EQ(stored["1"].friendlyName, "Side cam");
    EXPECT_EQ(stored["1"].number, 1);
    // The new row goes to the end although its key lies between the other two. Its name does not
    // follow from its key either: key 1 is called "Camera 1" here, while the Find test on an empty
    // store gives that name to key 0.
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Front door", "Back door", "Camera 1"}));
}

TEST_F(CameraListTest, AFoundCameraStartsFromTheDefaultsOfANewRecord) {
    AddDevice(u"Front cam", u"@fake:front");
    AddDevice(u"Side cam", u"@fake:side");
    {
        server::CameraSettings first;
        first.SetCameraNumber(0);
        first.SetCameraName("Front door");
        first.SetDeviceFriendlyName("Front cam");
        first.SetDeviceDisplayName("@fake:front");
        first.SetComputerName(ThisComputer().c_str());
        // Each of these six values differs from the default expected below, such as 9 against 5
        // and 40 against 16. Settings carried over from the existing camera to the new one would
        // therefore show.
        first.SetDetectFps(9);
        first.SetMatrixSize(40);
        first.SetNoiseFactor(20);
        first.SetLeaveTime(55);
        first.SetRotate180(1);
        first.SetSelectedInput(2);
        ASSERT_TRUE(first.SaveSettings());
    }
    CameraListDialog dialog;
    // Find is clicked without showing the dialog first. Front cam is already stored under 0, so
    // Side cam lands under 1.
    ClickById(dialog, kIdFind);
    server::CameraSettings found;
    found.SetCameraNumber(1);
    ASSERT_EQ(found.LoadSettings(), system::RecordState::kStored);
    EXPECT_EQ(found.GetDeviceFriendlyName(), "Side cam");
    EXPECT_EQ(found.GetDetectFps(), 5);
    EXPECT_EQ(found.GetMatrixSize(), 16);
    EXPECT_EQ(found.GetNoiseFactor(), 4);
    EXPECT_EQ(found.GetLeaveTime(), 30);
    EXPECT_EQ(found.GetRotate180(), 0);
    EXPECT_EQ(found.GetSelectedInput(), 0);
}

TEST_F(CameraListTest, FindWithoutDevicesSaysSoAndChangesNothing) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    CameraListDialog dialog;
    dialog.show();
    SeenMessages seen;
    {
        ModalAnswerer answerer([&](QWidget &modal) { AnswerMessageBox(modal, "OK", &seen); });
        ClickById(dialog, kIdFind);
    }
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Sorry, you have no video capture hardware"}));
    // The stored camera stays although its device is not plugged in: finding no hardware removes
    // nothing.
    EXPECT_EQ(StoredCameras().size(), 1u);
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Hall"}));
}

struct DeleteCase {
    // The records are stored under the numbers 0 to cameras - 1.
    int cameras;
    int row;  // in list order: the keys enumerate as 0, 1, 10, 2, ...
};

class CameraListDelete : public CameraListTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(CameraListDelete, RenumbersTheRestWithoutLosingARecord) {
    const DeleteCase &c = GetParam();
    for (int n = 0; n < c.cameras; ++n) {
        StoreCamera({n, "Cam " + std::to_string(n), "Dev", "@fake:" + std::to_string(n)});
    }
    CameraListDialog dialog;
    dialog.show();
    // The order is taken from the list itself because it is not numeric: with 11 cameras the rows
    // are Cam 0, Cam 1, Cam 10, Cam 2 and so on, and row 6 is Cam 5.
    std::vector<std::string> names = RowNames(dialog);
    ClickRow(dialog, c.row);
    ClickById(dialog, kIdDelete);
    names.erase(names.begin() + c.row);

    EXPECT_EQ(RowNames(dialog), names);
    std::map<std::string, StoredRecord> stored = StoredCameras();
    // A record overwritten while the others are renumbered would make this count too small.
    ASSERT_EQ(stored.size(), names.size());
    // The list's order is kept and every camera now lives under its row's number.
    for (size_t i = 0; i < names.size(); ++i) {
        // For DeleteCase{12, 0} the rows left are Cam 1, Cam 10, Cam 11, Cam 2 up to Cam 9. Cam 1
        // moves down to key 0, while Cam 2 moves up to key 3, whose old record must not be lost.
        // Records move in both directions, so the order of the writes matters.
        const StoredRecord &record = stored[std::to_string(i)];
        EXPECT_EQ(record.cameraName, names[i]) << "key " << i;
        EXPECT_EQ(record.number, static_cast<int32_t>(i));
    }
    // The selection stays where it was; past the end Setup and Delete are off.
    EXPECT_EQ(dialog.Selection(), c.row);
    // DeleteCase{3, 2} leaves two rows and a selection of 2, so Delete is off. DeleteCase{3, 0}
    // leaves row 0 on the next camera and Delete stays on.
    EXPECT_EQ(Enabled(dialog, kIdDelete), c.row < static_cast<int>(names.size()));
}

// Three cameras cover the first and the last row. Eleven and twelve bring in two-digit keys, where
// text order and numeric order differ. In DeleteCase{11, 2} the row is Cam 10 itself, after which
// the other records already have the right keys.
INSTANTIATE_TEST_SUITE_P(Rows, CameraListDelete,
                         ::testing::Values(DeleteCase{3, 0}, DeleteCase{3, 2}, DeleteCase{11, 6},
                                           DeleteCase{11, 2}, DeleteCase{12, 0}),
                         [](const ::testing::TestParamInfo<DeleteCase> &param) {
                             return "Of" + std::to_string(param.param.cameras) + "Row" +
                                    std::to_string(param.param.row);
                         });

TEST_F(CameraListTest, SetupOfAnUnpluggedCameraSaysItIsNotConnected) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    CameraListDialog dialog;
    dialog.show();
    ClickRow(dialog, 0);
    SeenMessages seen;
    {
        ModalAnswerer answerer([&](QWidget &modal) { AnswerMessageBox(modal, "OK", &seen); });
        ClickById(dialog, kIdSetup);
    }
    // The message names the device, not the camera: "Hall cam" and not "Hall".
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Failure : Hall cam is not connected"}));
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Hall"}));
}

TEST_F(CameraListTest, SetupEditsTheSelectedCameraAndTheListShowsWhatIsStored) {
    AddDevice(u"Hall cam", u"@fake:hall");
    AddDevice(u"Yard cam", u"@fake:yard");
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    StoreCamera({1, "Yard", "Yard cam", "@fake:yard"});
    CameraListDialog dialog;
    dialog.show();
    // An empty string also means that the setup dialog has not been seen yet; the handler and the
    // wait below both rely on that.
    std::string editedDevice;
    // Starts as true so that the check below passes only if the handler has really read the cursor
    // state.
    bool cursorWhileEditing = true;
    {
        // Whatever the setup dialog asks on the way out is answered Yes; the record is changed
        // in the store behind its back, as another process might.
        ModalAnswerer answerer([&](QWidget &modal) {
            // True means the modal was a message box and has been answered, so the rest is meant
            // for the setup dialog.
            if (AnswerMessageBox(modal, "&Yes", nullptr)) {
                return;
            }
            if (modal.windowTitle() == QStringLiteral("Camera setup") && editedDevice.empty()) {
                editedDevice = dialog.CurrentCamera()->Settings().GetDeviceFriendlyName();
                cursorWhileEditing = WaitCursorShown();
                // Only the store is changed, and the setup is then cancelled. "Renamed" can reach
                // the list only if the dialog reads the record again after the setup closes.
                StoreCamera({1, "Renamed", "Yard cam", "@fake:yard"});
                qobject_cast<QDialog *>(&modal)->reject();
            }
        });
        // A double click opens the setup as the button does.
        QTreeWidget &list = ListOf(dialog);
        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {},
                           list.visualItemRect(list.topLevelItem(1)).center());
        // The answerer has to outlive the opening of the setup, so the wait stays inside this
        // block.
        ASSERT_TRUE(ProcessEventsUntil([&] { return !editedDevice.empty(); }));
    }
    EXPECT_EQ(editedDevice, "Yard cam");
    EXPECT_FALSE(cursorWhileEditing) << "the wait cursor covers only the opening";
    EXPECT_EQ(RowNames(dialog), (std::vector<std::string>{"Hall", "Renamed"}));
    EXPECT_EQ(dialog.Selection(), 1);
}

TEST_F(CameraListTest, OkAndEscEndTheDialogWithTheirResults) {
    StoreCamera({0, "Hall", "Hall cam", "@fake:hall"});
    {
        CameraListDialog dialog;
        dialog.show();
        ClickById(dialog, IDOK);
        // The results are the Windows button ids. IDCANCEL is 2, unlike QDialog's own Rejected
        // value of 0, so the dialog has to set its result itself.
        EXPECT_EQ(dialog.result(), IDOK);
        // The cameras are released when the dialog ends, not only when it is destroyed.
        EXPECT_TRUE(dialog.Cameras().empty());
    }
    CameraListDialog dialog;
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), IDCANCEL);
    EXPECT_TRUE(dialog.Cameras().empty());
    // Nothing the dialog did not change moved in the store.
    EXPECT_EQ(StoredCameras()["0"].cameraName, "Hall");
}

// The row is clicked first and then left with the key; movedToRow is the one Setup and Delete must
// act on.
struct KeyCase {
    const char *name;
    int clickedRow;
    Qt::Key key;
    int movedToRow;
};

class CameraListKeys : public CameraListTest, public ::testing::WithParamInterface<KeyCase> {
protected:
    // The base fixture comes first because the store and the fake devices depend on its
    // environment. Each row gets a record and a matching device, so that Setup can open it.
    void SetUp() override {
        CameraListTest::SetUp();
        const std::vector<std::string> rows = {"Hall", "Yard", "Shed"};
        for (size_t row = 0; row < rows.size(); ++row) {
            const std::string device = rows[row] + " cam";
            const std::string display = "@fake:" + rows[row];
            // Widens character by character, which is right only for ASCII names like these.
            AddDevice(std::u16string(device.begin(), device.end()),
                      std::u16string(display.begin(), display.end()));
            StoreCamera({static_cast<int>(row), rows[row], device, display});
        }
    }
};

TEST_P(CameraListKeys, SetupAndDeleteActOnTheRowMovedToWithTheKeyboard) {
    const KeyCase &c = GetParam();
    const std::vector<std::string> names = {"Hall", "Yard", "Shed"};
    CameraListDialog dialog;
    dialog.show();
    QTreeWidget &list = ListOf(dialog);
    ClickRow(dialog, c.clickedRow);
    // The key goes to the list widget, which moves its current row; the dialog has to follow that
    // change without a click.
    QTest::keyClick(&list, c.key);
    EXPECT_EQ(dialog.Selection(), c.movedToRow);
    // Exactly one row may be selected, and front() below needs at least one.
    ASSERT_EQ(list.selectedItems().size(), 1);
    EXPECT_EQ(list.indexOfTopLevelItem(list.selectedItems().front()), c.movedToRow);
    EXPECT_TRUE(Enabled(dialog, kIdSetup));
    SaveScreenshot(dialog, std::string("camera_list_keys_") + c.name);

    std::string edited;
    {
        ModalAnswerer answerer([&](QWidget &modal) {
            if (AnswerMessageBox(modal, "&Yes", nullptr)) {
                return;
            }
            if (modal.windowTitle() == QStringLiteral("Camera setup") && edited.empty()) {
                // Read while the setup is open, this tells which camera it was opened for. In the
                // "down" case row 0 was clicked, and the name must be "Yard".
                edited = dialog.CurrentCamera()->Settings().GetCameraName();
                qobject_cast<QDialog *>(&modal)->reject();
            }
        });
        ClickById(dialog, kIdSetup);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !edited.empty(); }));
    }
    EXPECT_EQ(edited, names[static_cast<size_t>(c.movedToRow)]);

    // Cancelling the setup must leave the selection alone, as Delete now acts on the same row. In
    // the "down" case Hall and Shed remain.
    ClickById(dialog, kIdDelete);
    std::vector<std::string> left = names;
    left.erase(left.begin() + c.movedToRow);
    EXPECT_EQ(RowNames(dialog), left);
    std::vector<std::string> stored;
    // The map goes through the keys as text, which equals the row order for the two records left
    // under 0 and 1.
    for (const auto &[key, record] : StoredCameras()) {
        stored.push_back(record.cameraName);
    }
    EXPECT_EQ(stored, left);
}

// In each case the target differs from the clicked row, so a dialog that remembered only the click
// would fail.
INSTANTIATE_TEST_SUITE_P(Keys, CameraListKeys,
                         ::testing::Values(KeyCase{"down", 0, Qt::Key_Down, 1},
                                           KeyCase{"up", 2, Qt::Key_Up, 1},
                                           KeyCase{"end", 0, Qt::Key_End, 2},
                                           KeyCase{"home", 2, Qt::Key_Home, 0}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(CameraListTest, AnAccentedNameEditedInTheSetupIsListedAsTyped) {
    AddDevice(u"Hall cam", u"@fake:hall");
    StoreLocalCamera(0, "Hall", "Hall cam", "@fake:hall");
    CameraListDialog dialog;
    dialog.show();
    ClickRow(dialog, 0);
    bool edited = false;
    QString previewTitle;
    bool foundByStoredBytes = false;
    {
        ModalAnswerer answerer([&](QWidget &modal) {
            // The flag is set before typing, so the text is entered only once even if the handler
            // is called again for the same dialog.
            if (modal.windowTitle() != QStringLiteral("Camera setup") || edited) {
                return;
            }
            edited = true;
            auto *name = qobject_cast<QLineEdit *>(ControlById(modal, 219));
            // Without clearing, the typed characters would be added to the stored name "Hall".
            name->clear();
            tovrek::test::TypeText(*name, QStringLiteral(u"K\u00fcche"));
            for (QWidget *window : QApplication::topLevelWidgets()) {
                // The preview is recognized by its object name, the dialog id in decimal. Its
                // title is read before OK is clicked, so it must follow the typing and not the
                // saving.
                if (window->objectName() == QString::number(kPreviewDialogId) &&
                    window->isVisible()) {
                    previewTitle = window->windowTitle();
                }
            }
            // The same window must be found by the Latin-1 bytes of its title, where the umlaut is
            // the single byte 0xFC; in UTF-8 it would be C3 BC.
            foundByStoredBytes = FindWindowA(nullptr,
                                             "K\xfc"
                                             "che") != nullptr;
            // Comes last because OK closes the setup, and the checks above need it open.
            ClickById(modal, IDOK);
        });
        ClickById(dialog, kIdSetup);
        ASSERT_TRUE(ProcessEventsUntil([&] { return edited; }));
    }
    EXPECT_EQ(previewTitle, QStringLiteral(u"K\u00fcche"));
    EXPECT_TRUE(foundByStoredBytes);
    EXPECT_EQ(ListOf(dialog).topLevelItem(0)->text(0), QStringLiteral(u"K\u00fcche"));
    // The store holds the umlaut as one Latin-1 byte, while the list shows it as U+00FC, so the
    // name is converted on the way in and again on the way out.
    EXPECT_EQ(StoredCameras()["0"].cameraName,
              "K\xfc"
              "che");
    SaveScreenshot(dialog, "camera_list_accented_name");
}

}  // namespace
}  // namespace tovrek::ui
