// The property frame and the presenter that the media layer calls for a device's dialogs.
#include "ui/pages/property_frame.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/pages/pages.h"

namespace tovrek::ui {

namespace {

// The frame opens this far right of and below its owner's corner.
constexpr int kFrameOffset = 30;

// The local static is constructed on first use, and both the setter and RunFrame reach the same
// function object through the returned reference.
std::function<void(PropertyFrame &)> &Observer() {
    static std::function<void(PropertyFrame &)> observer;
    return observer;
}

// A null object and a refused interface both give an empty pointer, so callers need a single test
// before they use the result.
template <typename Interface>
ComPtr<Interface> Query(IUnknown *object, REFIID iid) {
    ComPtr<Interface> result;
    if (object == nullptr || FAILED(object->QueryInterface(iid, result.PutVoid()))) {
        result.Reset();
    }
    return result;
}

// A frame without tabs is never shown; it counts as rejected, which ShowDriverDialog reports as
// S_FALSE.
int RunFrame(PropertyFrame &frame) {
    if (frame.PageCount() == 0) {
        return QDialog::Rejected;
    }
    if (Observer()) {
        // exec() blocks until the frame closes, so the call is queued first and delivered by the
        // event loop that exec() starts. With the frame as context object, Qt drops the call if
        // the frame is gone.
        QMetaObject::invokeMethod(
            &frame, [&frame] { Observer()(frame); }, Qt::QueuedConnection);
    }
    return frame.exec();
}

// Opens the frames of the device's pages and legacy dialogs on the GUI thread that asks.
class FramePresenter final : public DialogPresenter {
public:
    // Only the first object gets pages, and the active window is the owner in place of the HWND.
    // The user's choice is not reported: Cancel also gives S_OK.
    HRESULT ShowPropertyFrame(HWND, UINT, UINT, LPCWSTR, IUnknown *const *objects,
                              ULONG objectCount, const CLSID *pages, ULONG pageCount) override {
        if (objectCount == 0 || objects == nullptr) {
            return E_INVALIDARG;
        }
        PropertyFrame frame(QApplication::activeWindow(), objects[0], pages, pageCount);
        RunFrame(frame);
        return S_OK;
    }

    // The legacy dialogs are shown as the pages that do their work: the format dialog as the
    // capture pin's formats, the source and display dialogs as the picture controls.
    HRESULT ShowDriverDialog(HWND, int dialog, IBaseFilter *filter) override {
        ComPtr<IUnknown> object;
        // Every dialog value but the format one keeps this page. With a null filter the object
        // stays empty, no page is made and the result is S_FALSE.
        CLSID page = CLSID_VideoProcAmpPropertyPage;
        if (dialog == VfwCaptureDialog_Format) {
            page = CLSID_StreamFormatPropertyPage;
            object = FindStreamConfig(filter);
        } else if (filter != nullptr) {
            filter->QueryInterface(IID_IUnknown, object.PutVoid());
        }
        PropertyFrame frame(QApplication::activeWindow(), object.Get(), &page, 1);
        return RunFrame(frame) == QDialog::Accepted ? S_OK : S_FALSE;
    }

private:
    static ComPtr<IUnknown> FindStreamConfig(IBaseFilter *filter) {
        ComPtr<IUnknown> found;
        ComPtr<IEnumPins> pins;
        if (filter == nullptr || FAILED(filter->EnumPins(pins.Put())) || !pins) {
            return found;
        }
        ComPtr<IPin> pin;
        // Asks for one pin at a time and stops at the first that offers IAMStreamConfig; Next
        // returns something other than S_OK when the pins run out.
        while (!found && pins->Next(1, pin.Put(), nullptr) == S_OK) {
            ComPtr<IAMStreamConfig> config = Query<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
            if (config) {
                config->QueryInterface(IID_IUnknown, found.PutVoid());
            }
        }
        return found;
    }
};

FramePresenter presenter;

}  // namespace

PropertyFrame::PropertyFrame(QWidget *owner, IUnknown *frameObject, const CLSID *pages,
                             ULONG pageCount)
    : QDialog(owner), object(frameObject) {
    if (object != nullptr) {
        object->AddRef();
    }
    setWindowTitle(QStringLiteral("Properties"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);
    for (ULONG i = 0; pages != nullptr && i < pageCount; ++i) {
        const CLSID &page = pages[i];
        PropertyPage *created = nullptr;
        // A tab needs both a known page id and an object that offers the matching interface;
        // otherwise the page is skipped without an error.
        if (page == CLSID_VideoProcAmpPropertyPage || page == CLSID_CaptureFilterPropertyPage) {
            if (auto controls = Query<IAMDeviceControls>(object, IID_IAMDeviceControls)) {
                created = CreateControlsPage(controls.Get(), tabs);
                tabs->addTab(created, QStringLiteral("Video Proc Amp"));
            }
        } else if (page == CLSID_StreamFormatPropertyPage) {
            if (auto config = Query<IAMStreamConfig>(object, IID_IAMStreamConfig)) {
                created = CreateFormatPage(config.Get(), tabs);
                tabs->addTab(created, QStringLiteral("Stream Format"));
            }
        } else if (page == CLSID_CrossbarPropertyPage) {
            if (auto crossbar = Query<IAMCrossbar>(object, IID_IAMCrossbar)) {
                created = CreateCrossbarPage(crossbar.Get(), tabs);
                tabs->addTab(created, QStringLiteral("Crossbar"));
            }
        }
    }
    auto *buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    // The object names are the ids in decimal, so Apply, 0x3021, is found as "12321".
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QString::number(kFrameOk));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QString::number(kFrameCancel));
    QPushButton *apply = buttons->button(QDialogButtonBox::Apply);
    apply->setObjectName(QString::number(kFrameApply));
    // accept is virtual, so OK runs PropertyFrame::accept and applies the pages before closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(apply, &QPushButton::clicked, this, [this] { ApplyAll(); });
    layout->addWidget(buttons);
    if (owner != nullptr) {
        move(owner->frameGeometry().topLeft() + QPoint(kFrameOffset, kFrameOffset));
    }
}

PropertyFrame::~PropertyFrame() {
    // The tabs are child widgets, destroyed by the base class after this body, so a page cannot
    // rely on this reference in its own destructor.
    if (object != nullptr) {
        object->Release();
    }
}

int PropertyFrame::PageCount() const {
    return tabs->count();
}

PropertyPage *PropertyFrame::Page(int index) const {
    // The cast holds because the constructor adds nothing but PropertyPage tabs; an index out of
    // range gives null.
    return static_cast<PropertyPage *>(tabs->widget(index));
}

// Stops at the first refusal and brings that tab forward. If the second of three pages refuses,
// the first stays applied and the third is not asked.
bool PropertyFrame::ApplyAll() {
    for (int i = 0; i < tabs->count(); ++i) {
        if (!Page(i)->Apply()) {
            tabs->setCurrentIndex(i);
            return false;
        }
    }
    return true;
}

void PropertyFrame::accept() {
    // A page the device refused stays open to be corrected.
    if (ApplyAll()) {
        QDialog::accept();
    }
}

// Setting the presenter yields the one it replaces, so nested installations must end in reverse
// order to restore the right one.
DialogPresenterInstallation::DialogPresenterInstallation()
    : previous(MediaSetDialogPresenter(&presenter)) {}

DialogPresenterInstallation::~DialogPresenterInstallation() {
    MediaSetDialogPresenter(previous);
}

// RunFrame tests for an observer before it enters the modal loop, so it has to be set before the
// frame is run.
void SetPropertyFrameObserver(std::function<void(PropertyFrame &)> observer) {
    Observer() = std::move(observer);
}

}  // namespace tovrek::ui
