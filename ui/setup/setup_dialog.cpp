// The camera setup dialog: its controls, the enable rules, the arrows and the ends of the dialog.
#include "ui/setup/setup_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>
#include <QValidator>

#include <strings.h>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/identity/identity.h"
#include "platform/media/network_cameras.h"
#include "server/camera.h"
#include "system/settings_store.h"
#include "ui/common/camera_slave_session.h"
#include "ui/common/control_ids.h"
#include "ui/common/dialog_units.h"
#include "ui/common/help.h"
#include "ui/common/message_boxes.h"
#include "ui/common/wait_cursor.h"
#include "ui/pages/pages.h"
#include "ui/preview/preview_window.h"
#include "ui/setup/camera_setup_dialog.h"

namespace tovrek::ui {

namespace {

constexpr int kDialogWidthUnits = 402;
constexpr int kDialogHeightUnits = 221;
constexpr size_t kNameChars = 259;
constexpr char kCaption[] = "Camera setup";
// How often a push that waits for an arrow to be let go looks again.
constexpr int kHeldArrowPollMs = 20;

// A pair of arrows. Held while the mouse button is down on an arrow: the bar repeats its step
// until the release reaches it.
class ArrowBar : public QScrollBar {
public:
    explicit ArrowBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}
    bool Held() const { return isEnabled() && repeatAction() != SliderNoAction; }
};

// Takes the text the camera record can hold: the printable characters of Latin-1 (ISO 8859-1),
// which also read the same wherever the bytes are taken as Windows-1252.
class Latin1Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &text, int &) const override {
        for (const QChar c : text) {
            const char16_t unit = c.unicode();
            if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit > 0xFF) {
                return Invalid;
            }
        }
        return Acceptable;
    }
};

}  // namespace

CameraSetupDialog::CameraSetupDialog(server::Camera &editedCamera, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      camera(editedCamera) {
    SetControlId(*this, setup_ids::kDialog);
    setWindowTitle(kCaption);
    setFont(DialogFont());
    setModal(true);
    BuildControls();
    OnInitDialog();
}

CameraSetupDialog::~CameraSetupDialog() {
    // A dialog destroyed without ending (its owner went away) still stops its preview.
    if (previewWindow) {
        ClosePreview();
    }
}

QWidget *CameraSetupDialog::Control(int id) const {
    return findChild<QWidget *>(QString::number(id));
}

// Creates the dialog's controls at their places in dialog units, each with its id.
class CameraSetupDialog::ControlBuilder {
public:
    explicit ControlBuilder(CameraSetupDialog &owner) : dialog(owner), units(owner.font()) {}

    const DialogUnits &Units() const { return units; }
    QWidget *Place(QWidget *widget, int id, int x, int y, int width, int height) {
        if (id != 0) {
            SetControlId(*widget, id);
        }
        widget->setGeometry(units.Rect(x, y, width, height));
        return widget;
    }
    void Label(int id, const char *text, int x, int y, int width, int height) {
        auto *widget = new QLabel(QString::fromLatin1(text), &dialog);
        widget->setWordWrap(true);
        Place(widget, id, x, y, width, height);
    }
    void Value(int id, int x, int y) {
        auto *widget = new QLabel(QStringLiteral("Static"), &dialog);
        widget->setAlignment(Qt::AlignCenter);
        widget->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        Place(widget, id, x, y, 30, 12);
    }
    void Group(int id, const char *text, int x, int y, int width, int height) {
        auto *widget = new QGroupBox(QString::fromLatin1(text), &dialog);
        Place(widget, id, x, y, width, height);
        widget->lower();
    }
    QPushButton *Button(int id, const char *text, int x, int y, int width, int height) {
        auto *widget = new QPushButton(QString::fromLatin1(text), &dialog);
        widget->setAutoDefault(false);
        Place(widget, id, x, y, width, height);
        return widget;
    }
    QCheckBox *Check(int id, const char *text, int x, int y, int width) {
        auto *widget = new QCheckBox(QString::fromLatin1(text), &dialog);
        Place(widget, id, x, y, width, 10);
        return widget;
    }
    void Arrows(int id, int x, int y) {
        auto *bar = new ArrowBar(&dialog);
        bar->setRange(-1, 1);
        bar->setValue(0);
        Place(bar, id, x, y, 10, 16);
        CameraSetupDialog *target = &dialog;
        QObject::connect(
            bar, &QAbstractSlider::actionTriggered, target, [target, id, bar](int action) {
                const Arrow code = action == QAbstractSlider::SliderSingleStepSub   ? Arrow::kUp
                                   : action == QAbstractSlider::SliderSingleStepAdd ? Arrow::kDown
                                                                                    : Arrow::kOther;
                // The bar is only a pair of arrows: it keeps no position of its own.
                bar->setSliderPosition(0);
                target->OnArrow(id, code);
            });
    }

private:
    CameraSetupDialog &dialog;
    const DialogUnits units;
};

void CameraSetupDialog::BuildControls() {
    ControlBuilder build(*this);
    setFixedSize(build.Units().Size(kDialogWidthUnits, kDialogHeightUnits));
    BuildCameraControls(build);
    BuildPictureControls(build);
    BuildTimeControls(build);
    BuildEndButtons(build);
}

// The camera, its name and the capture device's own dialogs and inputs.
void CameraSetupDialog::BuildCameraControls(ControlBuilder &build) {
    build.Group(0, "", 4, 4, 394, 190);
    auto *enabledBox = build.Check(setup_ids::kEnabled, "Enabled", 12, 1, 50);
    connect(enabledBox, &QCheckBox::clicked, this, [this] { OnEnabled(); });
    build.Label(setup_ids::kDeviceName, "Static", 12, 16, 185, 10);
    build.Label(setup_ids::kNameLabel, "Camera  name :", 12, 32, 58, 10);
    auto *nameEdit = new QLineEdit(this);
    nameEdit->setMaxLength(static_cast<int>(kNameChars));
    // The stored name is Latin-1, one byte a letter: a letter it cannot hold is not taken.
    nameEdit->setValidator(new Latin1Validator(nameEdit));
    build.Place(nameEdit, setup_ids::kName, 72, 30, 125, 13);
    connect(nameEdit, &QLineEdit::textChanged, this, [this] { OnNameEdited(); });

    build.Group(setup_ids::kLegacyGroup, "Don't use this interface if an other one exist ! ", 12,
                48, 185, 34);
    for (auto [id, text, x] : {std::tuple{setup_ids::kDisplay, "&Display", 18},
                               {setup_ids::kSource, "&Source", 78},
                               {setup_ids::kFormat, "&Format", 138}}) {
        auto *widget = build.Button(id, text, x, 62, 54, 14);
        connect(widget, &QPushButton::clicked, this, [this, id = id] {
            capture::CaptureGraph &graph = camera.Capture();
            if (id == setup_ids::kFormat) {
                graph.ShowFormatDialog(nullptr);
            } else {
                if (id == setup_ids::kSource) {
                    graph.ShowSourceDialog(nullptr);
                } else {
                    graph.ShowDisplayDialog(nullptr);
                }
                camera.SetPreview(0);
                camera.SetPreview(1);
            }
            ApplyChanges();
        });
    }
    auto *filterButton =
        build.Button(setup_ids::kFilterPages, "Video capture filter", 12, 88, 88, 14);
    connect(filterButton, &QPushButton::clicked, this, [this] {
        camera.Capture().ShowFilterPages(nullptr);
        ApplyChanges();
    });
    auto *pinButton = build.Button(setup_ids::kPinPages, "Video captur pin", 12, 122, 88, 14);
    connect(pinButton, &QPushButton::clicked, this, [this] {
        std::optional<FormatPagesReadOnly> readOnly;
        if (IsNetworkCamera()) {
            readOnly.emplace();
        }
        camera.Capture().ShowCapturePinPages(nullptr);
        ApplyChanges();
    });
    build.Label(setup_ids::kInputs1Label, "Video inputs 1", 106, 86, 90, 9);
    build.Label(setup_ids::kInputs2Label, "Video inputs 2", 106, 120, 90, 9);
    for (auto [id, y] : {std::pair{setup_ids::kInputs1, 96}, {setup_ids::kInputs2, 130}}) {
        auto *combo = new QComboBox(this);
        combo->setEditable(true);
        build.Place(combo, id, 106, y, 90, 13);
        connect(combo, &QComboBox::activated, this, [this, combo] { OnInputSelected(combo); });
    }
}

// The pictures' quality and rotation, and the detector.
void CameraSetupDialog::BuildPictureControls(ControlBuilder &build) {
    build.Group(setup_ids::kJpegGroup, "JPG", 12, 146, 185, 40);
    build.Label(setup_ids::kJpegLabel, "JPG quality :", 18, 164, 50, 9);
    build.Value(setup_ids::kJpegValue, 70, 162);
    build.Arrows(setup_ids::kJpegArrows, 101, 160);
    auto *rotateBox = build.Check(setup_ids::kRotate, "Rotate 180", 130, 163, 60);
    connect(rotateBox, &QCheckBox::clicked, this, [this](bool checked) {
        rotate180 = checked;
        ApplyChanges();
    });

    build.Group(setup_ids::kDetectorGroup, "Detector sensitivity", 205, 8, 185, 80);
    build.Label(setup_ids::kNoiseLabel, "Detect changes bigger then    times the mean noise floor ",
                211, 20, 110, 20);
    build.Value(setup_ids::kNoiseValue, 325, 24);
    build.Arrows(setup_ids::kNoiseArrows, 356, 22);
    build.Label(setup_ids::kMatrixLabel, "Detector matrix :", 211, 46, 100, 9);
    build.Value(setup_ids::kMatrixValue, 325, 44);
    build.Arrows(setup_ids::kMatrixArrows, 356, 42);
    build.Label(setup_ids::kFpsLabel, "Frames per second :", 211, 66, 100, 9);
    build.Value(setup_ids::kFpsValue, 325, 64);
    build.Arrows(setup_ids::kFpsArrows, 356, 62);
}

// The leave and the enter time, the same controls side by side.
void CameraSetupDialog::BuildTimeControls(ControlBuilder &build) {
    struct TimeGroup {
        int group, immediate, wait, sound, label, value, arrows, x;
        const char *title, *soundText, *labelText;
        uint32_t *immediateField, *soundField;
    };
    for (const TimeGroup &time :
         {TimeGroup{setup_ids::kLeaveGroup, setup_ids::kLeaveImmediate, setup_ids::kLeaveWait,
                    setup_ids::kLeaveSound, setup_ids::kLeaveLabel, setup_ids::kLeaveValue,
                    setup_ids::kLeaveArrows, 205, "Leave time", "Enable leave sound ",
                    "Leave time (Sec)", &leaveImmediate, &leaveSound},
          TimeGroup{setup_ids::kEnterGroup, setup_ids::kEnterImmediate, setup_ids::kEnterWait,
                    setup_ids::kEnterSound, setup_ids::kEnterLabel, setup_ids::kEnterValue,
                    setup_ids::kEnterArrows, 300, "Enter time", "Enable enter sound ",
                    "Enter time (Sec)", &enterImmediate, &enterSound}}) {
        build.Group(time.group, time.title, time.x, 92, 90, 94);
        // Each pair is an exclusive choice of its own (all four buttons share the dialog as
        // parent, so Qt's automatic exclusivity would join the two groups). A click on the
        // chosen button keeps it chosen: the clicked button is the choice.
        auto *immediate = new QRadioButton(QStringLiteral("Immediate alarm"), this);
        auto *wait = new QRadioButton(QStringLiteral("Wait time"), this);
        auto *pair = new QButtonGroup(this);
        pair->setExclusive(true);
        pair->addButton(immediate);
        pair->addButton(wait);
        build.Place(immediate, time.immediate, time.x + 6, 104, 78, 10);
        build.Place(wait, time.wait, time.x + 6, 116, 78, 10);
        uint32_t *immediateField = time.immediateField;
        connect(immediate, &QRadioButton::clicked, this, [this, immediateField] {
            *immediateField = 1;
            ApplyChanges();
        });
        connect(wait, &QRadioButton::clicked, this, [this, immediateField] {
            *immediateField = 0;
            ApplyChanges();
        });
        auto *sound = build.Check(time.sound, time.soundText, time.x + 6, 130, 80);
        uint32_t *soundField = time.soundField;
        connect(sound, &QCheckBox::clicked, this, [this, soundField](bool checked) {
            *soundField = checked;
            ApplyChanges();
        });
        build.Label(time.label, time.labelText, time.x + 6, 146, 78, 9);
        build.Value(time.value, time.x + 6, 158);
        build.Arrows(time.arrows, time.x + 37, 156);
    }
}

void CameraSetupDialog::BuildEndButtons(ControlBuilder &build) {
    auto *ok = build.Button(setup_ids::kOk, "&OK", 230, 200, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    build.Button(setup_ids::kTest, "&Test", 285, 200, 50, 14)->hide();
    auto *cancel = build.Button(setup_ids::kCancel, "&Cancel", 340, 200, 50, 14);
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CameraSetupDialog::OnInitDialog() {
    const server::CameraSettings &settings = camera.Settings();
    detectFps = static_cast<uint32_t>(settings.GetDetectFps());
    matrixSize = static_cast<uint32_t>(settings.GetMatrixSize());
    noiseFactor = static_cast<uint32_t>(settings.GetNoiseFactor());
    enabled = static_cast<uint32_t>(settings.GetEnabled());
    leaveTime = static_cast<uint32_t>(settings.GetLeaveTime());
    enterTime = static_cast<uint32_t>(settings.GetEnterTime());
    leaveImmediate = static_cast<uint32_t>(settings.GetLeaveImmediate());
    leaveSound = static_cast<uint32_t>(settings.GetLeaveSound());
    enterImmediate = static_cast<uint32_t>(settings.GetEnterImmediate());
    enterSound = static_cast<uint32_t>(settings.GetEnterSound());
    cameraName = settings.GetCameraName();
    jpegQuality = static_cast<uint32_t>(settings.GetJpegQuality());
    rotate180 = static_cast<uint32_t>(settings.GetRotate180());
    if (enabled) {
        OpenPreview();
    }
    // Runs the text-change handling as typing would.
    static_cast<QLineEdit *>(Control(setup_ids::kName))
        ->setText(QString::fromLatin1(cameraName.c_str()));
    ApplyChanges();
}

void CameraSetupDialog::OpenPreview() {
    // Owned by this dialog, so that the dialog's modality leaves it usable (its F1, its close
    // button) as the window beside the dialog that it is.
    previewWindow = std::make_unique<PreviewWindow>(camera.Settings().GetCameraNumber(), this);
    previewWindow->Open();
    previewWindow->SetTitle(cameraName);
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    camera.Settings().GetFrameRect(&x, &y, &width, &height);
    previewWindow->Resize(x, y, width, height);
    previewWindow->show();
    previewWindow->repaint();
    camera.SetPreview(1);
}

void CameraSetupDialog::ClosePreview() {
    previewWindow->Close();
    previewWindow.reset();
    camera.SetPreview(0);
}

void CameraSetupDialog::ApplyChanges() {
    // 1. The inputs of the first crossbar; the second list is never filled.
    capture::CaptureGraph &graph = camera.Capture();
    auto *inputs = static_cast<QComboBox *>(Control(setup_ids::kInputs1));
    inputs->clear();
    inputs->setEditText(QString());
    if (enabled && graph.hasCrossbarPages) {
        const int32_t selected = graph.SelectedInput();
        for (uint32_t index = 0;; ++index) {
            const char *name = graph.InputName(index);
            if (name == nullptr) {
                break;
            }
            inputs->addItem(QString::fromLocal8Bit(name));
            if (static_cast<int32_t>(index) == selected) {
                inputs->setCurrentIndex(static_cast<int>(index));
                inputs->setEditText(QString::fromLocal8Bit(name));
            }
        }
        if (selected < 0 || selected >= inputs->count()) {
            inputs->setCurrentIndex(-1);
            inputs->setEditText(QString());
        }
    }

    // 2. Into the camera's settings in memory.
    server::CameraSettings &settings = camera.Settings();
    settings.SetEnabled(static_cast<int32_t>(enabled));
    settings.SetLeaveTime(static_cast<int32_t>(leaveTime));
    settings.SetLeaveImmediate(static_cast<int32_t>(leaveImmediate));
    settings.SetLeaveSound(static_cast<int32_t>(leaveSound));
    settings.SetEnterTime(static_cast<int32_t>(enterTime));
    settings.SetEnterImmediate(static_cast<int32_t>(enterImmediate));
    settings.SetEnterSound(static_cast<int32_t>(enterSound));
    settings.SetCameraName(cameraName.c_str());
    settings.SetJpegQuality(static_cast<int32_t>(jpegQuality));
    settings.SetDetectFps(static_cast<int32_t>(detectFps));
    settings.SetNoiseFactor(static_cast<int32_t>(noiseFactor));
    settings.SetMatrixSize(static_cast<int32_t>(matrixSize));
    settings.SetRotate180(static_cast<int32_t>(rotate180));

    // 3. To the running camera here, or to the computer the camera belongs to.
    char computerName[MAX_PATH] = {};
    DWORD size = sizeof(computerName);
    GetComputerNameA(computerName, &size);
    // A record without a computer name (made before it was recorded) names no other computer:
    // there is nobody to send it to, so it is this computer's camera.
    const std::string owner = settings.GetComputerName();
    if (owner.empty() || strcasecmp(computerName, owner.c_str()) == 0) {
        camera.ApplySettingsToDetector();
    } else if (!PushToSlave()) {
        return;
    }

    // 4. What the controls show and which of them can be used.
    ShowValues();
}

bool CameraSetupDialog::PushToSlave() {
    // Sent from the event loop once no arrow is held down: a message box opened inside the
    // press takes the mouse release, the arrow then repeats for as long as the dialog lives and
    // every repeat opens another box. The record is whole, so changes made meanwhile go in one
    // push, and the push refreshes the controls once it went through.
    pushPending = true;
    SchedulePush(0);
    return false;
}

void CameraSetupDialog::SchedulePush(int delayMs) {
    if (pushScheduled) {
        return;
    }
    pushScheduled = true;
    QTimer::singleShot(delayMs, this, [this] {
        pushScheduled = false;
        PushPendingRecord(true);
    });
}

bool CameraSetupDialog::ArrowHeld() const {
    for (int id : {setup_ids::kJpegArrows, setup_ids::kNoiseArrows, setup_ids::kMatrixArrows,
                   setup_ids::kFpsArrows, setup_ids::kLeaveArrows, setup_ids::kEnterArrows}) {
        if (static_cast<const ArrowBar *>(Control(id))->Held()) {
            return true;
        }
    }
    return false;
}

void CameraSetupDialog::PushPendingRecord(bool afterRelease) {
    // One push at a time: a change made while its message box is up is pushed after it.
    if (!pushPending || pushing) {
        return;
    }
    if (afterRelease && ArrowHeld()) {
        SchedulePush(kHeldArrowPollMs);
        return;
    }
    pushing = true;
    pushPending = false;
    const bool sent = SendRecordToSlave();
    pushing = false;
    if (sent) {
        ShowValues();
    }
    if (pushPending) {
        SchedulePush(0);
    }
}

bool CameraSetupDialog::SendRecordToSlave() {
    WaitCursor wait;
    CameraSlaveSession session;
    platform::ICameraSlave *slave = session.Slave();
    if (slave == nullptr) {
        ShowMessage(session.FailureName());
        return false;
    }
    const std::string computer = camera.Settings().GetComputerName();
    LONG responding = 0;
    slave->IsResponding(computer.c_str(), &responding);
    if (responding == 0) {
        ShowMessage("Slave not responding 1");
    } else {
        DWORD length = 0;
        const BYTE *record = camera.Settings().MainRecordBytes(&length);
        LONG taken = 0;
        slave->SetCameraSettings(computer.c_str(), record, static_cast<LONG>(length), &taken);
        if (taken == 0) {
            ShowMessage("Slave not responding 2");
        }
    }
    return true;
}

bool CameraSetupDialog::IsNetworkCamera() const {
    const std::string prefix(std::begin(tovrek::media::kNetworkPrefix),
                             std::end(tovrek::media::kNetworkPrefix) - 1);
    return camera.Settings().GetDeviceDisplayName().rfind(prefix, 0) == 0;
}

void CameraSetupDialog::ShowValues() {
    auto setText = [this](int id, const QString &text) {
        static_cast<QLabel *>(Control(id))->setText(text);
    };
    setText(setup_ids::kFpsValue, QString::number(detectFps));
    setText(setup_ids::kNoiseValue, QString::number(noiseFactor));
    setText(setup_ids::kJpegValue, QString::number(jpegQuality));
    setText(setup_ids::kLeaveValue, QString::number(leaveTime));
    setText(setup_ids::kEnterValue, QString::number(enterTime));
    setText(setup_ids::kMatrixValue,
            QString::number(matrixSize) + " * " + QString::number(matrixSize));
    setText(setup_ids::kDeviceName,
            QString::fromLatin1(camera.Settings().GetDeviceFriendlyName().c_str()));

    for (auto [id, state] : {std::pair{setup_ids::kEnabled, enabled},
                             {setup_ids::kLeaveSound, leaveSound},
                             {setup_ids::kEnterSound, enterSound},
                             {setup_ids::kLeaveImmediate, leaveImmediate},
                             {setup_ids::kEnterImmediate, enterImmediate},
                             {setup_ids::kLeaveWait, leaveImmediate ? 0u : 1u},
                             {setup_ids::kEnterWait, enterImmediate ? 0u : 1u},
                             {setup_ids::kRotate, rotate180}}) {
        static_cast<QAbstractButton *>(Control(id))->setChecked(state != 0);
    }

    const capture::CaptureGraph &graph = camera.Capture();
    const bool on = enabled != 0;
    struct Rule {
        std::initializer_list<int> ids;
        bool enabledWhen;
    };
    const Rule rules[] = {
        {{setup_ids::kName,           setup_ids::kNameLabel,    setup_ids::kDetectorGroup,
          setup_ids::kNoiseLabel,     setup_ids::kMatrixLabel,  setup_ids::kFpsLabel,
          setup_ids::kNoiseValue,     setup_ids::kMatrixValue,  setup_ids::kFpsValue,
          setup_ids::kNoiseArrows,    setup_ids::kMatrixArrows, setup_ids::kFpsArrows,
          setup_ids::kJpegGroup,      setup_ids::kJpegLabel,    setup_ids::kJpegValue,
          setup_ids::kJpegArrows,     setup_ids::kRotate,       setup_ids::kLeaveGroup,
          setup_ids::kLeaveImmediate, setup_ids::kLeaveWait,    setup_ids::kEnterGroup,
          setup_ids::kEnterImmediate, setup_ids::kEnterWait,    setup_ids::kTest},
         on},
        {{setup_ids::kFormat}, on && graph.hasFormatDialog},
        {{setup_ids::kSource}, on && graph.hasSourceDialog},
        {{setup_ids::kDisplay}, on && graph.hasDisplayDialog},
        {{setup_ids::kLegacyGroup},
         on && (graph.hasDisplayDialog || graph.hasSourceDialog || graph.hasFormatDialog)},
        {{setup_ids::kLeaveSound, setup_ids::kLeaveLabel, setup_ids::kLeaveValue,
          setup_ids::kLeaveArrows},
         on && !leaveImmediate},
        {{setup_ids::kEnterSound, setup_ids::kEnterLabel, setup_ids::kEnterValue,
          setup_ids::kEnterArrows},
         on && !enterImmediate},
        {{setup_ids::kFilterPages}, on && graph.hasFilterPages},
        {{setup_ids::kPinPages}, on && graph.hasCapturePinPages},
        {{setup_ids::kInputs1, setup_ids::kInputs1Label}, on && graph.hasCrossbarPages},
        {{setup_ids::kInputs2, setup_ids::kInputs2Label}, on && graph.hasSecondCrossbarPages},
    };
    for (const Rule &rule : rules) {
        for (int id : rule.ids) {
            Control(id)->setEnabled(rule.enabledWhen);
        }
    }
}

void CameraSetupDialog::OnArrow(int scrollBarId, Arrow code) {
    struct Range {
        int id;
        uint32_t *value;
        uint32_t minimum;
        uint32_t maximum;
    };
    const Range ranges[] = {
        {setup_ids::kFpsArrows, &detectFps, 1, 10},
        {setup_ids::kNoiseArrows, &noiseFactor, 2, 32},
        {setup_ids::kMatrixArrows, &matrixSize, 2, 64},
        {setup_ids::kJpegArrows, &jpegQuality, 5, 100},
        {setup_ids::kLeaveArrows, &leaveTime, 5, 60},
        {setup_ids::kEnterArrows, &enterTime, 5, 60},
    };
    for (const Range &range : ranges) {
        if (range.id != scrollBarId) {
            continue;
        }
        // Unsigned comparisons: a stored value outside the range only moves toward it.
        if (code == Arrow::kUp && *range.value < range.maximum) {
            ++*range.value;
        } else if (code == Arrow::kDown && *range.value > range.minimum) {
            --*range.value;
        }
    }
    ApplyChanges();
}

void CameraSetupDialog::OnEnabled() {
    enabled = static_cast<QCheckBox *>(Control(setup_ids::kEnabled))->isChecked() ? 1 : 0;
    WaitCursor wait;
    ApplyChanges();
    if (!previewWindow && enabled) {
        OpenPreview();
    } else if (previewWindow && !enabled) {
        ClosePreview();
    }
}

void CameraSetupDialog::OnNameEdited() {
    cameraName = static_cast<QLineEdit *>(Control(setup_ids::kName))
                     ->text()
                     .left(kNameChars)
                     .toLatin1()
                     .toStdString();
    if (previewWindow) {
        previewWindow->SetTitle(cameraName);
    }
    ApplyChanges();
}

void CameraSetupDialog::OnInputSelected(QComboBox *combo) {
    camera.Capture().SelectInput(combo->currentIndex());
}

void CameraSetupDialog::OnOK() {
    // The other computer gets the last change before the dialog goes, as it got every other.
    PushPendingRecord(false);
    // The edits stay on screen when they could not be stored, so nothing is lost silently.
    if (!camera.SaveSettings()) {
        ShowMessage("The camera's settings could not be stored.");
        return;
    }
    if (previewWindow) {
        ClosePreview();
    }
    ending = true;
    QDialog::done(QDialog::Accepted);
}

void CameraSetupDialog::OnCancel() {
    PushPendingRecord(false);
    if (!AskYesNo(this, "Leave without Changes !")) {
        return;
    }
    camera.LoadSettings();
    if (previewWindow) {
        ClosePreview();
    }
    ending = true;
    QDialog::done(QDialog::Rejected);
}

void CameraSetupDialog::done(int result) {
    // Only OK and a confirmed Cancel end the dialog.
    if (ending) {
        QDialog::done(result);
    } else if (result == QDialog::Accepted) {
        OnOK();
    } else {
        OnCancel();
    }
}

void CameraSetupDialog::reject() {
    // Esc, or a close asked for from elsewhere: the question comes from the event loop, so that
    // a caller inside a handler of its own is not held in a nested modal loop.
    QMetaObject::invokeMethod(
        this, [this] { OnCancel(); }, Qt::QueuedConnection);
}

void CameraSetupDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F1) {
        OnHelp();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CameraSetupDialog::OnHelp() {
    OpenHelp(this, "camerasetup");
}

void CameraSetupDialog::ShowMessage(const char *text) {
    ui::ShowMessage(this, text);
}

}  // namespace tovrek::ui

namespace tovrek::ui {

int RunCameraSetupDialog(server::Camera &camera, QWidget *owner) {
    CameraSetupDialog dialog(camera, owner);
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

}  // namespace tovrek::ui
