// The device's pages: picture controls, capture formats and crossbar inputs.
#include "ui/pages/pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>

#include <cstring>

#include "ui/common/message_boxes.h"

namespace tovrek::ui {

namespace {

// Builds the property pages through which a user works a capture device's COM interfaces. Each
// page adds a reference to its interface in the constructor and releases it in the destructor, so
// the caller keeps its own. The controls page sends a change as soon as it is made, while the
// format and crossbar pages gather choices until Apply, which returns false after telling the user
// of a refusal. The shared flag formatPagesReadOnly is copied when a format page is built, so it
// must be set before that. Times are in REFERENCE_TIME units of 100 ns, which makes kSecond one
// second.
constexpr REFERENCE_TIME kSecond = 10000000;

void Tell(QWidget *page, const std::string &text) {
    ShowMessage(page, text);
}

// ---------------------------------------------------------------------------------------------
// Picture controls: each change goes to the device at once; a refusal is told with the
// driver's answer and the widget goes back to what the device holds.

class ControlsPage : public PropertyPage {
public:
    // Adds one row per control the device describes. A failed count leaves 0 and so an empty page;
    // controls without info or of a kind CreateWidget does not know are passed over.
    ControlsPage(IAMDeviceControls *deviceControls, QWidget *parent)
        : PropertyPage(parent), controls(deviceControls) {
        controls->AddRef();
        auto *layout = new QFormLayout(this);
        LONG count = 0;
        controls->GetControlCount(&count);
        for (LONG index = 0; index < count; ++index) {
            DeviceControlInfo info{};
            if (FAILED(controls->GetControlInfo(index, &info))) {
                continue;
            }
            QWidget *widget = CreateWidget(info);
            if (widget == nullptr) {
                continue;
            }
            // The control's id becomes the object name, so a widget can be looked up by the id the
            // device uses.
            widget->setObjectName(QString::number(info.id));
            // Ends the text by force, since a name that fills the whole array would otherwise run
            // on into the memory behind it.
            info.name[sizeof(info.name) - 1] = '\0';
            layout->addRow(QString::fromUtf8(info.name), widget);
        }
    }
    ~ControlsPage() override { controls->Release(); }
    ControlsPage(const ControlsPage &) = delete;
    ControlsPage &operator=(const ControlsPage &) = delete;

private:
    // Makes the widget that fits the control's kind, or null for an unknown kind. Each signal is
    // connected after the first value is set, so building the page sends nothing to the device.
    QWidget *CreateWidget(const DeviceControlInfo &info) {
        const DWORD id = info.id;
        // The result of GetControl is not checked; starting from the default gives the widget
        // something to show if the read fails.
        LONG current = info.defaultValue;
        char answer[128] = {};
        controls->GetControl(id, &current, answer, sizeof(answer));
        switch (info.kind) {
            case DeviceControl_Integer: {
                auto *slider = new QSlider(Qt::Horizontal, this);
                slider->setRange(info.minimum, info.maximum);
                slider->setSingleStep(info.step);
                // A page step is a tenth of the range but not below the single step: 0 to 255 with
                // step 1 gives 25, while 0 to 4 would give 0 and is raised to 1.
                slider->setPageStep(std::max<LONG>(info.step, (info.maximum - info.minimum) / 10));
                slider->setValue(current);
                slider->setToolTip(QString::number(current));
                // This also runs when Restore moves the slider. Set then returns true without
                // sending, and the tooltip follows the restored value.
                connect(slider, &QSlider::valueChanged, this, [this, slider, id](int value) {
                    if (Set(id, value)) {
                        slider->setToolTip(QString::number(value));
                    } else {
                        Restore(id, [slider](LONG held) { slider->setValue(held); });
                    }
                });
                return slider;
            }
            case DeviceControl_Boolean: {
                auto *box = new QCheckBox(this);
                box->setChecked(current != 0);
                connect(box, &QCheckBox::toggled, this, [this, box, id](bool on) {
                    if (!Set(id, on ? 1 : 0)) {
                        Restore(id, [box](LONG held) { box->setChecked(held != 0); });
                    }
                });
                return box;
            }
            case DeviceControl_Menu: {
                auto *list = new QComboBox(this);
                for (LONG value = info.minimum; value <= info.maximum; ++value) {
                    char name[64] = {};
                    // Values without a name are left out, so row and value can differ: with values
                    // 0 to 3 and no name for 1, rows 0, 1 and 2 hold 0, 2 and 3. The value
                    // therefore travels as item data.
                    if (controls->GetMenuItemName(id, value, name, sizeof(name)) == S_OK) {
                        list->addItem(QString::fromUtf8(name), QVariant::fromValue(value));
                        if (value == current) {
                            list->setCurrentIndex(list->count() - 1);
                        }
                    }
                    // Leaves before the increment, which would overflow if the maximum were the
                    // largest LONG.
                    if (value == info.maximum) {
                        break;
                    }
                }
                // Qt emits activated for a user's choice and not for setCurrentIndex, so restoring
                // the row does not come back here. If the held value has no row, findData gives -1
                // and the box shows no choice.
                connect(list, &QComboBox::activated, this, [this, list, id](int index) {
                    if (!Set(id, list->itemData(index).toInt())) {
                        Restore(id, [list](LONG held) {
                            list->setCurrentIndex(list->findData(QVariant::fromValue(held)));
                        });
                    }
                });
                return list;
            }
            default:
                return nullptr;
        }
    }

    // Sends one value and reports whether the widget may keep it. During Restore it answers true
    // at once, because the value came from the device and must not be sent back.
    bool Set(DWORD id, LONG value) {
        if (restoring) {
            return true;
        }
        // Zeroed so that the message stays a valid string when the driver writes no answer.
        char answer[128] = {};
        if (SUCCEEDED(controls->SetControl(id, value, answer, sizeof(answer)))) {
            return true;
        }
        Tell(this, std::string("The device refused the value: ") + answer);
        return false;
    }

    // Puts the device's value back into the widget without sending it again.
    template <typename Show>
    void Restore(DWORD id, Show show) {
        LONG held = 0;
        char answer[128] = {};
        // If the device cannot be read either, there is no value to go back to and the widget
        // stays as it is.
        if (FAILED(controls->GetControl(id, &held, answer, sizeof(answer)))) {
            return;
        }
        // The widgets emit their change signals inside show, so the flag has to be up before the
        // call and down right after it.
        restoring = true;
        show(held);
        restoring = false;
    }

    IAMDeviceControls *controls;
    bool restoring = false;
};

// ---------------------------------------------------------------------------------------------
// Capture formats: the device's formats, each with its sizes and frame rates.

struct Capability {
    // Owned by the page that lists the entry and freed in its destructor. Copying a Capability
    // copies just the pointer, so one copy alone may free it.
    AM_MEDIA_TYPE *type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
};

QString SubtypeName(const GUID &subtype) {
    const std::pair<const GUID *, const char *> names[] = {
        {&MEDIASUBTYPE_RGB24, "RGB 24"}, {&MEDIASUBTYPE_RGB32, "RGB 32"},
        {&MEDIASUBTYPE_YUY2, "YUY2"},    {&MEDIASUBTYPE_I420, "I420"},
        {&MEDIASUBTYPE_MJPG, "MJPG"},
    };
    for (const auto &[guid, name] : names) {
        if (*guid == subtype) {
            return QString::fromLatin1(name);
        }
    }
    return QStringLiteral("Other");
}

// Serves as both check and reader: null means there is no format block big enough to hold the
// header. The result points into the type's own block and dies with DeleteMediaType.
const VIDEOINFOHEADER *VideoInfoOf(const AM_MEDIA_TYPE *type) {
    if (type == nullptr || type->pbFormat == nullptr || type->cbFormat < sizeof(VIDEOINFOHEADER)) {
        return nullptr;
    }
    return reinterpret_cast<const VIDEOINFOHEADER *>(type->pbFormat);
}

// Set by FormatPagesReadOnly; read and written on the GUI thread only.
bool formatPagesReadOnly = false;

// Row n of the formats box always belongs to capabilities[n]; ShowCapability and Apply use the row
// as an index, so the two must be filled together and in the same order.
class FormatPage : public PropertyPage {
public:
    // Reads the capabilities first, then lays the current format over the chosen entry. The
    // read-only state is a copy, so the page keeps it after the flag changes back.
    FormatPage(IAMStreamConfig *streamConfig, QWidget *parent)
        : PropertyPage(parent), config(streamConfig), readOnly(formatPagesReadOnly) {
        config->AddRef();
        auto *layout = new QFormLayout(this);
        formats = new QComboBox(this);
        formats->setObjectName(QStringLiteral("format"));
        width = new QSpinBox(this);
        width->setObjectName(QStringLiteral("width"));
        height = new QSpinBox(this);
        height->setObjectName(QStringLiteral("height"));
        rate = new QSpinBox(this);
        rate->setObjectName(QStringLiteral("rate"));
        rate->setSuffix(QStringLiteral(" frames/s"));
        layout->addRow(QStringLiteral("Format"), formats);
        layout->addRow(QStringLiteral("Width"), width);
        layout->addRow(QStringLiteral("Height"), height);
        layout->addRow(QStringLiteral("Frame rate"), rate);

        int count = 0;
        int size = 0;
        // GetStreamCaps writes through a plain byte pointer, so the device's structure must have
        // exactly the size of ours. Otherwise the list stays empty and Apply has nothing to do.
        if (SUCCEEDED(config->GetNumberOfCapabilities(&count, &size)) &&
            size == static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
            for (int index = 0; index < count; ++index) {
                Capability capability;
                if (config->GetStreamCaps(index, &capability.type,
                                          reinterpret_cast<BYTE *>(&capability.caps)) != S_OK ||
                    VideoInfoOf(capability.type) == nullptr) {
                    // A rejected entry never reaches the vector, so the destructor would not free
                    // it.
                    DeleteMediaType(capability.type);
                    continue;
                }
                const VIDEO_SIZE &input = capability.caps.InputSize;
                formats->addItem(SubtypeName(capability.type->subtype) +
                                 QStringLiteral(" %1 x %2").arg(input.cx).arg(input.cy));
                capabilities.push_back(capability);
            }
        }
        // Connected after the rows are in, because adding the first row already changes the
        // current index.
        connect(formats, &QComboBox::currentIndexChanged, this,
                [this](int index) { ShowCapability(index, false); });
        // The current format picks the entry and fills the values.
        AM_MEDIA_TYPE *current = nullptr;
        // Entry 0 stands unless a later match on the subtype replaces it; -1 means there is no
        // entry at all.
        int chosen = capabilities.empty() ? -1 : 0;
        if (config->GetFormat(&current) == S_OK && VideoInfoOf(current) != nullptr) {
            for (size_t i = 0; i < capabilities.size(); ++i) {
                if (capabilities[i].type->subtype == current->subtype) {
                    chosen = static_cast<int>(i);
                    break;
                }
            }
        }
        if (chosen >= 0) {
            // Signals are held back and ShowCapability is called directly, so it runs exactly
            // once, even when the chosen row is already current and Qt would emit nothing.
            formats->blockSignals(true);
            formats->setCurrentIndex(chosen);
            formats->blockSignals(false);
            ShowCapability(chosen, false);
            // Has to follow ShowCapability, which sets the ranges and overwrites the values. A
            // spin box clamps what it is given to its range.
            if (const VIDEOINFOHEADER *info = VideoInfoOf(current)) {
                width->setValue(info->bmiHeader.biWidth);
                // A negative height marks a top-down picture; the page shows the size without the
                // sign.
                height->setValue(std::abs(info->bmiHeader.biHeight));
                if (info->AvgTimePerFrame > 0) {
                    // Whole division drops the fraction: 400000 gives 25, 333333 gives 30 and
                    // 333667 gives 29.
                    rate->setValue(static_cast<int>(kSecond / info->AvgTimePerFrame));
                }
            }
        }
        // Freed this late because info above points into its format block.
        DeleteMediaType(current);
        // ShowCapability already disables the fields of a read-only page, but it does not run when
        // the device lists no formats.
        if (readOnly) {
            for (QWidget *widget : {static_cast<QWidget *>(formats), static_cast<QWidget *>(width),
                                    static_cast<QWidget *>(height), static_cast<QWidget *>(rate)}) {
                widget->setEnabled(false);
            }
        }
    }
    ~FormatPage() override {
        for (Capability &capability : capabilities) {
            DeleteMediaType(capability.type);
        }
        config->Release();
    }
    FormatPage(const FormatPage &) = delete;
    FormatPage &operator=(const FormatPage &) = delete;

    // Builds the wanted type from the chosen entry and the spin boxes and hands it to the device.
    // A read-only page or an empty list counts as success, since there is nothing to set.
    bool Apply() override {
        if (readOnly) {
            return true;
        }
        const int index = formats->currentIndex();
        if (index < 0 || static_cast<size_t>(index) >= capabilities.size()) {
            return true;
        }
        // A shallow copy that still shares the entry's format block. The block is copied into info
        // and the pointer turned to that local, so the stored entry stays unchanged and nothing
        // here needs freeing. VideoInfoOf cannot return null, as the constructor kept only entries
        // that passed it.
        AM_MEDIA_TYPE wanted = *capabilities[static_cast<size_t>(index)].type;
        VIDEOINFOHEADER info = *VideoInfoOf(&wanted);
        info.bmiHeader.biWidth = width->value();
        info.bmiHeader.biHeight = height->value();
        // The entry's image size belongs to its own dimensions and need not fit the chosen ones;
        // lSampleSize is cleared below for the same reason.
        info.bmiHeader.biSizeImage = 0;
        // The reverse of the rate shown: 25 frames/s becomes 400000 and 30 becomes 333333.
        info.AvgTimePerFrame = rate->value() > 0 ? kSecond / rate->value() : 0;
        wanted.pbFormat = reinterpret_cast<BYTE *>(&info);
        wanted.cbFormat = sizeof(info);
        wanted.lSampleSize = 0;
        const HRESULT hr = config->SetFormat(&wanted);
        if (FAILED(hr)) {
            char text[96];
            std::snprintf(text, sizeof(text), "The device refused %d x %d (0x%08X).",
                          width->value(), height->value(), static_cast<unsigned>(hr));
            Tell(this, text);
            return false;
        }
        return true;
    }

private:
    // Brings the fields to an entry's limits and defaults, replacing what the user had typed.
    // Ranges come before values because setValue clamps to the range in force.
    void ShowCapability(int index, bool) {
        if (index < 0 || static_cast<size_t>(index) >= capabilities.size()) {
            return;
        }
        const VIDEO_STREAM_CONFIG_CAPS &caps = capabilities[static_cast<size_t>(index)].caps;
        width->setRange(caps.MinOutputSize.cx, caps.MaxOutputSize.cx);
        height->setRange(caps.MinOutputSize.cy, caps.MaxOutputSize.cy);
        // A granularity of 0 would leave the arrows without effect, so the step is at least 1.
        width->setSingleStep(std::max(1, caps.OutputGranularityX));
        height->setSingleStep(std::max(1, caps.OutputGranularityY));
        width->setValue(caps.InputSize.cx);
        height->setValue(caps.InputSize.cy);
        // The shortest interval is the fastest rate: 333333 gives 30, which is also assumed when
        // the device names none.
        const int fastest =
            caps.MinFrameInterval > 0 ? static_cast<int>(kSecond / caps.MinFrameInterval) : 30;
        // The longest interval is the slowest rate: 2000000 gives 5. One of two seconds, 20000000,
        // divides to 0 and is raised to 1 in setRange.
        const int slowest =
            caps.MaxFrameInterval > 0 ? static_cast<int>(kSecond / caps.MaxFrameInterval) : 1;
        rate->setRange(std::max(1, slowest), std::max(1, fastest));
        rate->setValue(std::max(1, fastest));
        // A value the device decides alone is shown, not offered.
        formats->setEnabled(!readOnly && capabilities.size() > 1);
        width->setEnabled(!readOnly && caps.MinOutputSize.cx != caps.MaxOutputSize.cx);
        height->setEnabled(!readOnly && caps.MinOutputSize.cy != caps.MaxOutputSize.cy);
        rate->setEnabled(!readOnly && rate->minimum() != rate->maximum());
    }

    IAMStreamConfig *config;
    const bool readOnly;
    std::vector<Capability> capabilities;
    QComboBox *formats;
    QSpinBox *width;
    QSpinBox *height;
    QSpinBox *rate;
};

// ---------------------------------------------------------------------------------------------
// Crossbar inputs: the video inputs, routed to output 0 on Apply.

QString ConnectorName(LONG type) {
    // Types without a case of their own share the last name, so several rows may read the same;
    // the pin index behind a row still tells them apart.
    switch (type) {
        case PhysConn_Video_Tuner:
            return QStringLiteral("Tuner");
        case PhysConn_Video_Composite:
            return QStringLiteral("Composite");
        case PhysConn_Video_SVideo:
            return QStringLiteral("S-Video");
        case PhysConn_Video_RGB:
            return QStringLiteral("RGB");
        case PhysConn_Video_1394:
            return QStringLiteral("1394");
        case PhysConn_Video_USB:
            return QStringLiteral("USB");
        default:
            return QStringLiteral("Auxiliary");
    }
}

class CrossbarPage : public PropertyPage {
public:
    // Lists the input pins and preselects the one now feeding output 0. If the pin counts cannot
    // be read, they stay 0 and the box is empty.
    CrossbarPage(IAMCrossbar *deviceCrossbar, QWidget *parent)
        : PropertyPage(parent), crossbar(deviceCrossbar) {
        crossbar->AddRef();
        auto *layout = new QFormLayout(this);
        inputs = new QComboBox(this);
        inputs->setObjectName(QStringLiteral("input"));
        layout->addRow(QStringLiteral("Video input"), inputs);
        LONG outputCount = 0;
        LONG inputCount = 0;
        crossbar->get_PinCounts(&outputCount, &inputCount);
        // Matches no pin when the query fails, which leaves the box on its first row.
        LONG routed = -1;
        crossbar->get_IsRoutedTo(0, &routed);
        for (LONG index = 0; index < inputCount; ++index) {
            LONG related = -1;
            LONG type = 0;
            if (FAILED(crossbar->get_CrossbarPinInfo(TRUE, index, &related, &type)) ||
                type >= 0x1000) {  // audio connectors are not offered
                continue;
            }
            // The pin index goes along as data because skipped pins shift the rows: with video on
            // pins 0 and 2 and audio on 1, row 1 stands for pin 2.
            inputs->addItem(ConnectorName(type), QVariant::fromValue(index));
            if (index == routed) {
                inputs->setCurrentIndex(inputs->count() - 1);
            }
        }
    }
    ~CrossbarPage() override { crossbar->Release(); }
    CrossbarPage(const CrossbarPage &) = delete;
    CrossbarPage &operator=(const CrossbarPage &) = delete;

    // Routes the pin stored with the current row, even if it is unchanged. An empty box has index
    // -1 and succeeds without a call.
    bool Apply() override {
        if (inputs->currentIndex() < 0) {
            return true;
        }
        const HRESULT hr = crossbar->Route(0, inputs->currentData().toInt());
        if (FAILED(hr)) {
            char text[64];
            std::snprintf(text, sizeof(text), "The input cannot be chosen (0x%08X).",
                          static_cast<unsigned>(hr));
            Tell(this, text);
            return false;
        }
        return true;
    }

private:
    IAMCrossbar *crossbar;
    QComboBox *inputs;
};

}  // namespace

PropertyPage *CreateControlsPage(IAMDeviceControls *controls, QWidget *parent) {
    return new ControlsPage(controls, parent);
}

// Keeps the earlier state so that these objects can nest. A format page must be created while one
// is alive to come out read-only.
FormatPagesReadOnly::FormatPagesReadOnly() : previous(formatPagesReadOnly) {
    formatPagesReadOnly = true;
}

// Puts back the saved value instead of false, so the end of an inner object does not lift the
// outer one's setting.
FormatPagesReadOnly::~FormatPagesReadOnly() {
    formatPagesReadOnly = previous;
}

PropertyPage *CreateFormatPage(IAMStreamConfig *config, QWidget *parent) {
    return new FormatPage(config, parent);
}

PropertyPage *CreateCrossbarPage(IAMCrossbar *crossbar, QWidget *parent) {
    return new CrossbarPage(crossbar, parent);
}

}  // namespace tovrek::ui
