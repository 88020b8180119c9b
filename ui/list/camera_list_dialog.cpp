// The camera list dialog: loading the cameras, the list's rows and enable rules, Find with its
// duplicate removal, Setup, Delete with renumbering, and the notices of the camera server.
#include "ui/list/camera_list_dialog.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QTreeWidget>

#include <strings.h>
#include <set>

#include "capture/ansi_text.h"
#include "capture/capture_graph.h"
#include "capture/media_helpers.h"
#include "platform/com/com_base.h"
#include "platform/identity/identity.h"
#include "platform/media/media.h"
#include "server/camera_server.h"
#include "server/camera_settings.h"
#include "system/object_names.h"
#include "ui/common/control_ids.h"
#include "ui/common/dialog_units.h"
#include "ui/common/help.h"
#include "ui/common/message_boxes.h"
#include "ui/common/state_images.h"
#include "ui/common/ui_application.h"
#include "ui/remote/camera_slave_dialog.h"
#include "ui/setup/camera_setup_dialog.h"

namespace tovrek::ui {

namespace {

// The list's own clicks: the dialog acts on them after the view has taken them in.
class CameraListView : public QTreeWidget {
public:
    using Listener = std::function<void(int row)>;
    explicit CameraListView(QWidget *parent) : QTreeWidget(parent) {}
    // Either listener may stay empty. Both receive -1 for a click beside the rows.
    Listener onClick;
    Listener onDoubleClick;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The view goes first, so its current row and selection are up to date when the listener
        // runs. The listener may rebuild the list's contents or open a modal dialog from inside
        // this event.
        QTreeWidget::mouseReleaseEvent(event);
        if (onClick && event->button() == Qt::LeftButton) {
            onClick(RowAt(event->position().toPoint()));
        }
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override {
        QTreeWidget::mouseDoubleClickEvent(event);
        if (onDoubleClick && event->button() == Qt::LeftButton) {
            onDoubleClick(RowAt(event->position().toPoint()));
        }
    }

private:
    // Takes viewport coordinates, which is what an item view's mouse events carry.
    int RowAt(const QPoint &point) const {
        QTreeWidgetItem *item = itemAt(point);
        return item != nullptr ? indexOfTopLevelItem(item) : -1;
    }
};

// Keeps the state index beside the icon, so a row's state can be read back without comparing
// pixmaps.
constexpr int kStateRole = Qt::UserRole;

QPushButton *MakeButton(QWidget *parent, int id, const char *text, const QRect &where) {
    auto *button = new QPushButton(QString::fromLatin1(text), parent);
    SetControlId(*button, id);
    button->setGeometry(where);
    // Push buttons in a QDialog are auto-default unless told otherwise. With that left on, Enter
    // on a focused Delete would delete; now it falls through to the default button, Ok.
    button->setAutoDefault(false);
    return button;
}

std::string ThisComputerName() {
    char name[MAX_PATH] = {};
    DWORD size = sizeof name;
    // The size goes in as the buffer's capacity. On failure the name is empty, and found cameras
    // are then stored with an empty computer name.
    if (!GetComputerNameA(name, &size)) {
        return std::string();
    }
    return name;
}

}  // namespace

CameraListDialog::CameraListDialog(QWidget *parent) : QDialog(parent) {
    setFont(DialogFont());
    // A caption without a system menu: the dialog ends through Ok or Esc only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // The controls must exist before the first Refresh, which writes to the list and the buttons.
    BuildControls();

    // OnInitDialog.
    LoadCamerasFromStore();
    selection = -1;
    // Must follow the loading, because the answer depends on whether there are any cameras.
    editable = EditableOnOpening();
    Refresh();
    // Created last, so that a notice arriving through the bridge finds the controls and cameras in
    // place.
    bridge = std::make_unique<WindowBridge>(
        *this, system::kCamerasSetupWindowTitle,
        [this](ULONG_PTR dwData, const void *, DWORD) { return OnCopyData(dwData); });
}

CameraListDialog::~CameraListDialog() {
    // The bridge's handler captures this dialog, so it goes before the cameras and no notice can
    // reach a half-destroyed dialog.
    bridge.reset();
    DestroyCameras();
}

void CameraListDialog::BuildControls() {
    // The units come from the dialog's own font, so the constructor sets that font before the
    // controls are built.
    const DialogUnits units(font());
    resize(units.Size(227, 106));
    setFixedSize(size());

    auto *view = new CameraListView(this);
    list = view;
    SetControlId(*list, kIdCameraList);
    list->setAccessibleName(QStringLiteral("List1"));
    list->setGeometry(units.Rect(7, 7, 160, 92));
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->header()->setStretchLastSection(false);
    list->setIconSize(QSize(kStateImageSize, kStateImageSize));
    // The selection stays visible when the list is not focused.
    QPalette palette = list->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight,
                     palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    list->setPalette(palette);
    view->onClick = [this](int row) {
        // A click beside the rows keeps the last marked row: with row 2 marked, clicking empty
        // space leaves row 2 chosen.
        if (row >= 0) {
            selectionMark = row;
        }
        selection = selectionMark;
        Refresh();
    };
    view->onDoubleClick = [this](int row) {
        if (row >= 0) {
            selectionMark = row;
        }
        selection = selectionMark;
        // The setup dialog runs modally inside the double-click event; Refresh therefore reuses
        // the row items instead of recreating them.
        OnSetup();
    };
    // The mark follows the view's current row, while `selection` is what Setup and Delete act on.
    // A null item, as when the list empties, leaves the mark alone.
    connect(list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (item != nullptr) {
            selectionMark = list->indexOfTopLevelItem(item);
        }
    });
    // A row chosen with the keyboard is the chosen row as a clicked one is: Setup and Delete
    // act on the row the list shows selected. A selection emptied by the view (a click beside
    // the rows) keeps the chosen row; the list's own changes in Refresh are not the user's.
    connect(list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem *> chosen = list->selectedItems();
        if (refreshing || chosen.size() != 1) {
            return;
        }
        const int32_t row = list->indexOfTopLevelItem(chosen.front());
        // A row that is already chosen needs no second Refresh.
        if (row >= 0 && row != selection) {
            selectionMark = row;
            selection = row;
            Refresh();
        }
    });

    findButton = MakeButton(this, kIdFind, "Find", units.Rect(174, 7, 46, 14));
    otherComputerButton =
        MakeButton(this, kIdOtherComputer, "On other computer", units.Rect(174, 25, 46, 14));
    // Kept out of sight as the dialog always had it; the action stays reachable for those who
    // show it.
    otherComputerButton->hide();
    setupButton = MakeButton(this, kIdSetup, "Setup", units.Rect(174, 43, 46, 14));
    deleteButton = MakeButton(this, kIdDelete, "Delete", units.Rect(174, 61, 46, 14));
    okButton = MakeButton(this, IDOK, "Ok", units.Rect(174, 85, 46, 14));
    // MakeButton switched auto-default off for all buttons; Ok gets it back, so Enter ends the
    // dialog.
    okButton->setDefault(true);
    okButton->setAutoDefault(true);

    connect(findButton, &QPushButton::clicked, this, [this] { OnFind(); });
    connect(setupButton, &QPushButton::clicked, this, [this] { OnSetup(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(otherComputerButton, &QPushButton::clicked, this, [this] { OnOtherComputer(); });
    connect(okButton, &QPushButton::clicked, this, [this] { accept(); });
}

void CameraListDialog::LoadCamerasFromStore() {
    cameras.clear();
    // It points into `cameras`, so it must not outlive the clearing.
    currentCamera = nullptr;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH] = {};
        // Cameras join in the store's enumeration order, so a row is not a camera number: with
        // keys 0 to 10 enumerated as 0, 1, 10, 2, ..., row 2 holds camera 10.
        if (!store.EnumSubkey(server::kCameraRecordsKey, index, name)) {
            break;
        }
        auto camera = std::make_unique<server::Camera>();
        // The number is set before loading, because a new Camera stands for number 0 and would
        // otherwise show that record.
        camera->SetCameraNumber(server::CameraNumberFromSubkeyName(name));
        camera->LoadSettings();
        cameras.push_back(std::move(camera));
    }
}

void CameraListDialog::DestroyCameras() {
    currentCamera = nullptr;
    cameras.clear();
}

int32_t CameraListDialog::EditableOnOpening() {
    // Editable when no cameras are active or when there are none to protect. Otherwise the list
    // opens locked and waits for a notice in OnCopyData.
    return store.GetCamerasActive() == 0 || cameras.empty() ? 1 : 0;
}

// Guards each use of `selection` as an index. The value may be -1, or one past the end after the
// last row was deleted.
bool CameraListDialog::ValidSelection() const {
    return selection >= 0 && selection < static_cast<int32_t>(cameras.size());
}

void CameraListDialog::Refresh() {
    // Changing rows and selection below makes the view emit itemSelectionChanged. The flag makes
    // that handler return, which would otherwise take these changes for the user's and call
    // Refresh again; it is restored on leaving.
    const QScopedValueRollback<bool> ownChanges(refreshing, true);
    const int width = list->width();
    list->setColumnCount(3);
    list->setHeaderLabels(
        {QStringLiteral("Camera name"), QStringLiteral("Device"), QStringLiteral("Computer")});
    // Together the columns are twice the list's width, so the list scrolls sideways: a width of
    // 300 gives 150, 300 and 150.
    list->setColumnWidth(0, width / 2);
    list->setColumnWidth(1, width);
    list->setColumnWidth(2, width / 2);
    for (int column = 0; column < 3; ++column) {
        list->headerItem()->setTextAlignment(column, Qt::AlignLeft | Qt::AlignVCenter);
    }

    // The rows are brought to the cameras in place, so that a click the view is still
    // handling never loses its row.
    const int rows = static_cast<int>(cameras.size());
    while (list->topLevelItemCount() > rows) {
        // takeTopLevelItem hands ownership to the caller, hence the delete. Rows go from the end,
        // so the remaining items keep their positions.
        delete list->takeTopLevelItem(list->topLevelItemCount() - 1);
    }
    while (list->topLevelItemCount() < rows) {
        list->addTopLevelItem(new QTreeWidgetItem());
    }
    for (int row = 0; row < rows; ++row) {
        const server::CameraSettings &settings = cameras[static_cast<size_t>(row)]->Settings();
        QTreeWidgetItem *item = list->topLevelItem(row);
        const int state = settings.GetEnabled() != 0 ? kStateEnabled : kStateDisabled;
        item->setText(0, QString::fromLatin1(settings.GetCameraName().c_str()));
        item->setIcon(0, QIcon(StateImage(state)));
        item->setData(0, kStateRole, state);
        item->setText(1, QString::fromLatin1(settings.GetDeviceFriendlyName().c_str()));
        item->setText(2, QString::fromLatin1(settings.GetComputerName().c_str()));
    }

    // While locked, the list, Find, Setup and Delete are disabled and the wait cursor shows. Ok
    // stays enabled, so the user can still leave.
    const bool canEdit = editable == 1;
    setupButton->setEnabled(ValidSelection() && canEdit);
    deleteButton->setEnabled(ValidSelection() && canEdit);
    findButton->setEnabled(canEdit);
    list->setEnabled(canEdit);
    lockedCursor.Show(!canEdit);

    if (ValidSelection()) {
        // Valid as an index here because the loops above made the row count equal to the camera
        // count.
        QTreeWidgetItem *item = list->topLevelItem(selection);
        list->setCurrentItem(item);
        item->setSelected(true);
    } else {
        list->clearSelection();
    }
}

void CameraListDialog::OnFind() {
    // S_FALSE, for a thread already initialised in this mode, is a success too and needs its own
    // CoUninitialize. A thread in the other mode gets a failure, which must not be balanced.
    const bool comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        ComPtr<ICreateDevEnum> deviceEnumerator;
        if (FAILED(capture::CreateMediaObject(CLSID_SystemDeviceEnum, IID_ICreateDevEnum,
                                              &deviceEnumerator)) ||
            !deviceEnumerator) {
            ShowMessage(this, "Error Creating Device Enumerator");
            if (comInitialised) {
                CoUninitialize();
            }
            return;
        }
        ComPtr<IEnumMoniker> devices;
        // Compared with S_OK rather than tested with FAILED: an empty category answers S_FALSE, a
        // success code, and gives no enumerator.
        if (deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(),
                                                    0) != S_OK ||
            !devices) {
            ShowMessage(this, "Sorry, you have no video capture hardware");
        } else {
            AddDevices(devices.Get());
        }
    }
    if (comInitialised) {
        CoUninitialize();
    }
    // Runs even when no device was found, so duplicates already in the store are removed as well.
    RemoveDuplicates();
    Refresh();
}

void CameraListDialog::AddDevices(IEnumMoniker *devices) {
    devices->Reset();
    const std::string computerName = ThisComputerName();
    for (;;) {
        ComPtr<IMoniker> device;
        ULONG fetched = 0;
        if (devices->Next(1, device.Put(), &fetched) != S_OK || !device) {
            break;
        }
        ComPtr<IPropertyBag> bag;
        // A device whose properties cannot be read is skipped, and the search goes on with the
        // next.
        if (FAILED(device->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) ||
            !bag) {
            continue;
        }
        MediaVariant friendlyName;
        MediaVariantInit(&friendlyName);
        if (bag->Read(u"FriendlyName", &friendlyName, nullptr) != S_OK ||
            friendlyName.vt != MediaVariant::kString || friendlyName.bstrVal == nullptr) {
            // The variant owns its string, so it is cleared on this path as well as after the name
            // has been copied.
            MediaVariantClear(&friendlyName);
            continue;
        }
        const std::string deviceName = capture::LowByteNarrow(friendlyName.bstrVal);
        MediaVariantClear(&friendlyName);

        // Chosen before the camera joins the list: a new Camera starts as number 0.
        const int32_t number = UnusedCameraNumber();
        cameras.push_back(std::make_unique<server::Camera>());
        server::Camera &camera = *cameras.back();
        currentCamera = &camera;
        server::CameraSettings &settings = camera.Settings();
        // A new Camera has read camera 0's record; a found device starts from a new record.
        settings.ResetToDefaults();
        settings.SetDeviceFriendlyName(deviceName.c_str());
        // Takes the lowest free name: with "Camera 1" and "Camera 3" in the list the new one
        // becomes "Camera 2". The name is independent of the camera number, which counts from 0.
        for (int n = 1;; ++n) {
            const std::string candidate = "Camera " + std::to_string(n);
            bool taken = false;
            for (const std::unique_ptr<server::Camera> &other : cameras) {
                taken = taken || other->Settings().GetCameraName() == candidate;
            }
            if (!taken) {
                settings.SetCameraName(candidate.c_str());
                break;
            }
        }
        // Must come before SaveSettings, so that the record goes under the unused number and not
        // over another camera's.
        camera.SetCameraNumber(number);
        settings.SetEnabled(capture::IsWdmDevice(device.Get()));
        LPWSTR displayName = nullptr;
        std::string display;
        if (SUCCEEDED(device->GetDisplayName(nullptr, nullptr, &displayName)) &&
            displayName != nullptr) {
            display = capture::WideToAnsi(displayName);
        }
        // Freed on success and failure alike; CoTaskMemFree accepts null. Without a display name
        // the stored one is empty.
        CoTaskMemFree(displayName);
        settings.SetDeviceDisplayName(display.c_str());
        settings.SetComputerName(computerName.c_str());
        if (!camera.SaveSettings()) {
            ShowMessage(this, "Failure : " + settings.GetCameraName() + " for " + deviceName +
                                  " could not be stored");
            // Cleared first because it points at the camera that pop_back destroys. The list thus
            // keeps no found camera that the store refused.
            currentCamera = nullptr;
            cameras.pop_back();
            continue;
        }
        // Drops a device that was already listed. With cameras 0 and 1 stored, finding camera 0's
        // device again saves it as number 2, and this call deletes that record, so 2 is free for
        // the next device.
        RemoveDuplicates();
    }
}

int32_t CameraListDialog::UnusedCameraNumber() {
    std::set<int32_t> used;
    for (const std::unique_ptr<server::Camera> &camera : cameras) {
        used.insert(camera->Settings().GetCameraNumber());
    }
    // Records in the store count as well as listed cameras; a record that is not in the list would
    // otherwise be overwritten by the new camera.
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH] = {};
        if (!store.EnumSubkey(server::kCameraRecordsKey, index, name)) {
            break;
        }
        used.insert(server::CameraNumberFromSubkeyName(name));
    }
    int32_t number = 0;
    // The lowest gap wins: 0, 1 and 3 in use give 2, and an empty set gives 0.
    while (used.count(number) != 0) {
        ++number;
    }
    return number;
}

// Two cameras are the same when their display names match exactly and their computer names match
// regardless of case. The one earlier in the list stays, so an existing camera keeps its settings
// when Find meets its device again.
void CameraListDialog::RemoveDuplicates() {
    bool removed = true;
    while (removed) {
        removed = false;
        for (size_t a = 0; a < cameras.size() && !removed; ++a) {
            const server::CameraSettings &first = cameras[a]->Settings();
            for (size_t b = 0; b < cameras.size(); ++b) {
                const server::CameraSettings &second = cameras[b]->Settings();
                if (b == a || first.GetDeviceDisplayName() != second.GetDeviceDisplayName() ||
                    ::strcasecmp(first.GetComputerName().c_str(),
                                 second.GetComputerName().c_str()) != 0) {
                    continue;
                }
                // The stored record goes with the list entry, or the duplicate would return at the
                // next load.
                cameras[b]->DeleteSettings();
                if (currentCamera == cameras[b].get()) {
                    currentCamera = nullptr;
                }
                cameras.erase(cameras.begin() + static_cast<ptrdiff_t>(b));
                // Erasing shifts the indexes and may invalidate the references held here, so the
                // scan starts afresh. Equal cameras at rows 0, 2 and 3 take two removing passes
                // and a third that finds nothing.
                removed = true;
                break;
            }
        }
    }
}

void CameraListDialog::OnSetup() {
    if (!ValidSelection()) {
        return;
    }
    // Copied because the setup dialog runs an event loop; the reload below must hit the same row
    // whatever happens to `selection` meanwhile.
    const size_t row = static_cast<size_t>(selection);
    currentCamera = cameras[row].get();
    const std::string deviceName = currentCamera->Settings().GetDeviceFriendlyName();
    if (capture::IsDevicePresent(deviceName.c_str()) != 0) {
        // The wait cursor covers the setup dialog's opening (its device is opened); it goes
        // once the dialog takes input, not when the user closes it.
        auto opening = std::make_shared<HeldWaitCursor>();
        opening->Show(true);
        // The zero timer fires once the setup dialog's event loop turns. The shared pointer keeps
        // the cursor object alive for a timer that fires after this function has returned, and the
        // second Show(false) has no effect.
        QTimer::singleShot(0, this, [opening] { opening->Show(false); });
        RunCameraSetupDialog(*currentCamera, this);
        opening->Show(false);
    } else {
        ShowMessage(this, "Failure : " + deviceName + " is not connected");
    }
    // The list shows what is stored, whatever the setup dialog ended with.
    const int32_t number = currentCamera->Settings().GetCameraNumber();
    cameras[row].reset();
    auto fresh = std::make_unique<server::Camera>();
    fresh->SetCameraNumber(number);
    fresh->LoadSettings();
    cameras[row] = std::move(fresh);
    currentCamera = cameras[row].get();
    Refresh();
}

void CameraListDialog::OnDelete() {
    if (ValidSelection()) {
        // `selection` is not moved: deleting row 1 of three leaves the former row 2 chosen, while
        // deleting the last row makes it invalid, and Refresh then disables Setup and Delete.
        const auto position = cameras.begin() + selection;
        if (currentCamera == position->get()) {
            currentCamera = nullptr;
        }
        (*position)->DeleteSettings();
        cameras.erase(position);
    }
    // Every old key goes before any camera is stored under its new number: renumbering one
    // camera at a time would store a camera over another's record that is still to move (the
    // keys enumerate as 0, 1, 10, 2, ... once there are eleven) and then delete it.
    for (const std::unique_ptr<server::Camera> &camera : cameras) {
        camera->DeleteSettings();
    }
    std::string failed;
    for (size_t i = 0; i < cameras.size(); ++i) {
        // Numbers become the row positions: cameras 0, 2 and 5 are stored as 0, 1 and 2. Names do
        // not change.
        cameras[i]->SetCameraNumber(static_cast<int32_t>(i));
        if (!cameras[i]->SaveSettings()) {
            // A camera that could not be stored stays in the list; the names are collected so that
            // one message covers them all.
            failed += (failed.empty() ? "" : ", ") + cameras[i]->Settings().GetCameraName();
        }
    }
    Refresh();
    if (!failed.empty()) {
        ShowMessage(this, "Failure : the settings of " + failed + " could not be stored");
    }
}

void CameraListDialog::OnOtherComputer() {
    {
        CameraSlaveDialog slaveDialog(this);
        slaveDialog.SetFirstFreeNumber(static_cast<int32_t>(cameras.size()));
        slaveDialog.exec();
    }
    // The list is rebuilt from the store after the slave dialog is gone. The old row index may now
    // mean another camera, so the selection is dropped.
    DestroyCameras();
    LoadCamerasFromStore();
    selection = -1;
    // Never locked again once unlocked: the camera server's notice that unlocks the list comes
    // once, so a list locked now (cameras found while the store says cameras are active) would
    // stay locked for as long as it is open.
    if (editable != 1) {
        editable = EditableOnOpening();
    }
    RemoveDuplicates();
    Refresh();
}

void CameraListDialog::OnHelp() {
    OpenHelp(this, "cameralist");
}

// Either notice unlocks the list, and nothing here locks it. Other values are ignored, and the
// sender gets 0 in each case.
LRESULT CameraListDialog::OnCopyData(ULONG_PTR dwData) {
    if (dwData == kCamerasActiveNotice || dwData == kCamerasInactiveNotice) {
        editable = 1;
        Refresh();
    }
    return 0;
}

void CameraListDialog::accept() {
    // The camera objects go before the dialog ends; their stored records stay.
    DestroyCameras();
    CoFreeUnusedLibraries();
    lockedCursor.Show(false);
    done(IDOK);
}

void CameraListDialog::reject() {
    // Changes are stored as they are made, so leaving this way undoes nothing; it differs from
    // accept in its result and in not freeing unused COM libraries.
    DestroyCameras();
    lockedCursor.Show(false);
    done(IDCANCEL);
}

void CameraListDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F1) {
        OnHelp();
        return;
    }
    // The base class turns Escape into reject and Enter into a click on the default button.
    QDialog::keyPressEvent(event);
}

int RunCameraListDialog() {
    if (!EnsureApplication()) {
        // Distinct from IDOK and IDCANCEL, so a caller can tell a missing display from an answer.
        return -1;
    }
    CameraListDialog dialog;
    return dialog.exec();
}

}  // namespace tovrek::ui
