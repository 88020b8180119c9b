// The preview window: a thread that waits for the camera's frames and a window that shows them.
#include "ui/preview/preview_window.h"

#include <QKeyEvent>
#include <QPainter>

#include <cstring>
#include <utility>

#include "alarm/live_frame_buffer.h"
#include "alarm/logs.h"
#include "platform/base/mutex.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"
#include "system/rights.h"
#include "system/settings_store.h"
#include "ui/common/control_ids.h"
#include "ui/common/dialog_units.h"
#include "ui/common/help.h"

namespace tovrek::ui {

namespace {

// Window size of dialog 202 in dialog units.
constexpr int kDialogWidthUnits = 96;
constexpr int kDialogHeightUnits = 63;
// The picture area's size is the picture's, plus the one-pixel border the window's client area
// keeps below it.
constexpr int kBorderHeight = 1;

std::string Numbered(const char *pattern, int32_t number) {
    char name[MAX_PATH];
    std::snprintf(name, sizeof(name), pattern, static_cast<int>(number));
    return name;
}

void ReportError(const std::string &text) {
    alarm::ErrorLog().Write(text.c_str());
}

}  // namespace

// The static control 201 that serves as the picture area.
class PictureArea : public QWidget {
public:
    PictureArea(PreviewWindow *owner) : QWidget(owner), window(owner) {
        SetControlId(*this, kPictureAreaId);
        setAutoFillBackground(true);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (!window->haveFrame.load()) {
            return;
        }
        QPainter painter(this);
        window->DrawFrame(painter, rect());
    }

private:
    PreviewWindow *window;
};

PreviewWindow::PreviewWindow(int32_t number, QWidget *owner)
    : QWidget(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      cameraNumber(number),
      frameEventName(alarm::PreviewWindowEventName(static_cast<uint32_t>(number))),
      closeEventName(Numbered("KORVAClosePreview%d", number)),
      bufferName(alarm::LiveSectionName(static_cast<uint32_t>(number))),
      positionKey(Numbered("Software\\KORVA\\Preview\\%d", number)),
      frameCopy(alarm::kLiveSectionBytes) {
    SetControlId(*this, kPreviewDialogId);
    setWindowTitle(QStringLiteral("Camera"));
    setFont(DialogFont());
    pictureArea = new PictureArea(this);
    const QSize size = DialogUnits(font()).Size(kDialogWidthUnits, kDialogHeightUnits);
    resize(size);
    pictureArea->setGeometry(0, 0, size.width() - 1, size.height() - 1);
}

PreviewWindow::~PreviewWindow() {
    Close();
}

void PreviewWindow::Open() {
    opened = true;
    ReadPosition();
    move(x, y);
    if (threadRunning.load() == 0) {
        threadRunning.store(1);
        // The thread starts at once: nothing it touches depends on what follows here.
        thread.Reset(CreateThread(nullptr, 0, &PreviewWindow::ThreadMain, this, 0, &threadId));
        if (!thread.IsValid()) {
            threadRunning.store(0);
            ReportError("Preview window: the preview thread cannot be started");
        }
    }
}

void PreviewWindow::SetTitle(const std::string &title) {
    // The camera's stored name: Latin-1 bytes, as the bridge registers them.
    setWindowTitle(QString::fromLatin1(title.c_str()));
    bool registered = false;
    if (bridge) {
        registered = bridge->SetTitle(title);
    } else {
        bridge = std::make_unique<WindowBridge>(
            *this, title, [this](ULONG_PTR dwData, const void *bytes, DWORD cbData) {
                COPYDATASTRUCT message{dwData, cbData, const_cast<void *>(bytes)};
                return OnCopyData(message);
            });
        registered = bridge->Registered();
    }
    if (!registered) {
        ReportError("Preview window: the window \"" + title + "\" cannot be registered");
    }
}

void PreviewWindow::Resize(int32_t, int32_t, int32_t width, int32_t height) {
    if (width < 0 || height < 0 || width > QWIDGETSIZE_MAX || height >= QWIDGETSIZE_MAX) {
        return;
    }
    pictureWidth = width;
    pictureHeight = height;
    // Qt sizes the client area directly, so the overheads need no second measuring pass; the
    // window keeps its top-left corner.
    const QPoint corner = pos();
    setFixedSize(width, height + kBorderHeight);
    move(corner);
    pictureArea->setGeometry(0, 0, width, height);
    pictureArea->update();
}

LRESULT PreviewWindow::OnCopyData(const COPYDATASTRUCT &message) {
    if (message.dwData == kTakeFrameMessage) {
        TakeFrame();
    } else if (message.dwData == kFrameSizeMessage) {
        // Only a whole notice is read: four 32-bit values, nothing beyond the data sent.
        if (message.cbData >= 4 * sizeof(int32_t) && message.lpData != nullptr) {
            int32_t values[4];
            std::memcpy(values, message.lpData, sizeof(values));
            Resize(values[0], values[1], values[2], values[3]);
        }
    }
    return 0;
}

DWORD PreviewWindow::ThreadMain(LPVOID self) {
    static_cast<PreviewWindow *>(self)->RunThread();
    return 0;
}

void PreviewWindow::RunThread() {
    platform::UniqueHandle frameEvent(CreateEventA(nullptr, TRUE, FALSE, frameEventName.c_str()));
    if (frameEvent.IsValid()) {
        system::SecureSharedObject(system::SettingsStore().Version(), frameEvent.Get());
        // Unbounded: Close clears threadRunning and sets this event, and nothing else here
        // waits on anybody.
        while (WaitForSingleObject(frameEvent.Get(), INFINITE) == WAIT_OBJECT_0) {
            if (threadRunning.load() == 0) {
                break;
            }
            ResetEvent(frameEvent.Get());
            TakeFrame();
            if (threadRunning.load() == 0) {
                break;
            }
        }
        frameEvent.Reset();
    } else {
        ReportError("Preview window: the frame event cannot be created");
    }
    const platform::UniqueHandle closeEvent(
        OpenEventA(EVENT_MODIFY_STATE, FALSE, closeEventName.c_str()));
    if (closeEvent.IsValid()) {
        SetEvent(closeEvent.Get());
    }
}

bool PreviewWindow::MapFrameBuffer() {
    platform::UniqueHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                           static_cast<DWORD>(alarm::kLiveSectionBytes), bufferName.c_str()));
    if (!mapping.IsValid()) {
        return false;
    }
    void *view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, alarm::kLiveSectionBytes);
    if (view == nullptr) {
        return false;
    }
    system::SecureSharedObject(system::SettingsStore().Version(), mapping.Get());
    frameMapping = std::move(mapping);
    frameView = static_cast<const BYTE *>(view);
    return true;
}

void PreviewWindow::TakeFrame() {
    QImage picture;
    int32_t frameHeight = 0;
    {
        platform::MutexLocker hold(frameLock);
        if (frameView == nullptr && !MapFrameBuffer()) {
            return;  // the next frame tries again
        }
        std::memcpy(frameCopy.data(), frameView, alarm::kLiveSectionBytes);
        alarm::LiveFrameHeader header;
        std::memcpy(&header, frameCopy.data(), sizeof(header));
        // Only the rows the buffer holds are drawn: a header of a frame above 800 x 600
        // describes more than the 1,440,000 bytes present.
        const size_t bytes = alarm::LivePixelBytes(header);
        if (bytes == 0 || header.biWidth <= 0) {
            return;
        }
        const int32_t width = header.biWidth;
        const size_t rowBytes = static_cast<size_t>(width) * 3;
        const int32_t rows = static_cast<int32_t>(bytes / rowBytes);
        if (rows == 0) {
            return;
        }
        picture = QImage(width, rows, QImage::Format_RGB888);
        const BYTE *pixels = frameCopy.data() + alarm::kLiveHeaderBytes;
        for (int32_t row = 0; row < rows; ++row) {
            // Bottom-up rows start with the lowest; the picture is top-down.
            const BYTE *source = pixels + rowBytes * static_cast<size_t>(row);
            uchar *target = picture.scanLine(header.biHeight > 0 ? rows - 1 - row : row);
            for (int32_t column = 0; column < width; ++column) {
                target[3 * column] = source[3 * column + 2];
                target[3 * column + 1] = source[3 * column + 1];
                target[3 * column + 2] = source[3 * column];
            }
        }
        frameHeight = header.biHeight;
    }
    haveFrame.store(true);
    // Handed over, never waited for: the GUI thread draws it when it gets to it.
    QMetaObject::invokeMethod(
        this, [this, picture, frameHeight] { ShowPicture(picture, frameHeight); },
        Qt::QueuedConnection);
}

void PreviewWindow::ShowPicture(QImage picture, int32_t frameHeight) {
    shownPicture = std::move(picture);
    shownFrameHeight = frameHeight;
    if (pictureArea->isVisible()) {
        pictureArea->repaint();
    }
}

void PreviewWindow::DrawFrame(QPainter &painter, const QRect &area) const {
    if (shownPicture.isNull() || pictureWidth <= 0 || pictureHeight <= 0) {
        return;
    }
    // The source rectangle is the window's picture size, not the header's; it starts at the
    // frame's first row in memory (the bottom row of a bottom-up frame).
    const int32_t fullHeight = shownFrameHeight < 0 ? -shownFrameHeight : shownFrameHeight;
    const int rows = shownPicture.height();
    painter.setClipRect(area);
    painter.scale(static_cast<double>(area.width()) / pictureWidth,
                  static_cast<double>(area.height()) / pictureHeight);
    if (shownFrameHeight > 0) {
        // Full-frame rows fullHeight - pictureHeight .. fullHeight - 1 are shown; the rows
        // present are the lowest ones.
        painter.translate(0, -(static_cast<double>(fullHeight) - pictureHeight));
        painter.drawImage(QPoint(0, fullHeight - rows), shownPicture);
    } else {
        painter.drawImage(QPoint(0, 0), shownPicture);
    }
}

void PreviewWindow::moveEvent(QMoveEvent *event) {
    QWidget::moveEvent(event);
    const QPoint corner = frameGeometry().topLeft();
    x = corner.x();
    y = corner.y();
}

void PreviewWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F1) {
        OnHelp();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PreviewWindow::OnHelp() {
    OpenHelp(this, "preview");
}

void PreviewWindow::ReadPosition() {
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, positionKey.c_str(), 0, KEY_READ, key.Out()) !=
        ERROR_SUCCESS) {
        return;
    }
    for (auto [name, field] : {std::pair{"x", &x}, std::pair{"y", &y}}) {
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof(value);
        if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof(value)) {
            *field = static_cast<int32_t>(value);
        }
    }
}

bool PreviewWindow::StorePosition() {
    platform::UniqueHkey key;
    if (RegCreateKeyA(HKEY_CURRENT_USER, positionKey.c_str(), key.Out()) != ERROR_SUCCESS) {
        return false;
    }
    bool stored = true;
    for (auto [name, value] : {std::pair{"x", x}, std::pair{"y", y}}) {
        const DWORD raw = static_cast<DWORD>(value);
        stored = RegSetValueExA(key.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&raw),
                                sizeof(raw)) == ERROR_SUCCESS &&
                 stored;
    }
    return stored;
}

void PreviewWindow::Close() {
    if (closed) {
        return;
    }
    closed = true;
    platform::UniqueHandle closeEvent(CreateEventA(nullptr, TRUE, FALSE, closeEventName.c_str()));
    platform::UniqueHandle frameEvent;
    if (threadRunning.load() == 1) {
        threadRunning.store(0);
        // Opened or created, and held until the thread has ended: a thread that has not made
        // its event yet opens this one, finds it set and ends at once (a handle closed before
        // that would take the object and its signal with it).
        frameEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, frameEventName.c_str()));
        if (frameEvent.IsValid()) {
            SetEvent(frameEvent.Get());
        }
    }
    if (thread.IsValid()) {
        // The window is freed only once its thread has ended; the thread waits for nothing
        // but the event just set.
        WaitForSingleObject(thread.Get(), INFINITE);
        thread.Reset();
    }
    frameEvent.Reset();
    if (closeEvent.IsValid()) {
        ResetEvent(closeEvent.Get());
        closeEvent.Reset();
    }
    // A window that was never opened has no position of its own to keep.
    if (opened) {
        const QPoint corner = frameGeometry().topLeft();
        x = corner.x();
        y = corner.y();
    }
    if (opened && !StorePosition()) {
        ReportError("Preview window: the position of camera " + std::to_string(cameraNumber) +
                    " cannot be stored");
    }
    platform::MutexLocker hold(frameLock);
    if (frameView != nullptr) {
        UnmapViewOfFile(frameView);
        frameView = nullptr;
    }
    frameMapping.Reset();
}

}  // namespace tovrek::ui
