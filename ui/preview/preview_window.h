// PreviewWindow: the live picture of one camera, read from the camera's shared frame buffer
// and woken by the camera's preview event, in a small window titled with the camera's name.
#pragma once

#include <QImage>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"
#include "platform/windowing/windowing.h"
#include "ui/common/window_bridge.h"

namespace tovrek::ui {

// The dwData of the two WM_COPYDATA messages the window takes.
constexpr ULONG_PTR kTakeFrameMessage = 0x800B;
constexpr ULONG_PTR kFrameSizeMessage = 0x800C;
// Numeric ids of the window and its picture area.
constexpr int kPreviewDialogId = 202;
constexpr int kPictureAreaId = 201;

class PictureArea;

// Created, shown, resized and closed on the GUI thread. The preview thread only takes frames:
// it copies the shared buffer under frameLock, prepares the picture and hands it to the GUI
// thread with a queued call; it never waits for the GUI thread. threadRunning is the one flag
// both threads write.
class PreviewWindow : public QWidget {
public:
    // An owner keeps the window usable while the owner is modal (the camera setup); the window
    // is still a window of its own.
    explicit PreviewWindow(int32_t cameraNumber, QWidget *owner = nullptr);
    // Close() first when the window was opened; the destructor closes it otherwise.
    ~PreviewWindow() override;
    PreviewWindow(const PreviewWindow &) = delete;
    PreviewWindow &operator=(const PreviewWindow &) = delete;

    // The dialog's initialisation: the stored position, then the preview thread.
    void Open();
    // The title, which is also the name other processes find the window by.
    void SetTitle(const std::string &title);
    // Sizes the window so that its picture area is width x height; x and y are not used.
    void Resize(int32_t x, int32_t y, int32_t width, int32_t height);
    // Stops and joins the preview thread, stores the position, drops the shared buffer.
    void Close();

    // The WM_COPYDATA handling (also reachable by tests through the window's handle).
    LRESULT OnCopyData(const COPYDATASTRUCT &message);
    HWND WindowHandle() const { return bridge ? bridge->Handle() : nullptr; }
    int32_t CameraNumber() const { return cameraNumber; }
    bool HaveFrame() const { return haveFrame.load(); }
    QImage Picture() const { return shownPicture; }
    QSize PictureSize() const { return QSize(pictureWidth, pictureHeight); }
    QPoint StoredPosition() const { return QPoint(x, y); }

protected:
    void moveEvent(QMoveEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class PictureArea;
    static DWORD ThreadMain(LPVOID self);
    void RunThread();
    // Maps the buffer on first need, copies it and hands the picture to the GUI thread; any
    // thread.
    void TakeFrame();
    bool MapFrameBuffer() REQUIRES(frameLock);
    void ShowPicture(QImage picture, int32_t frameHeight);
    void DrawFrame(QPainter &painter, const QRect &area) const;
    void ReadPosition();
    bool StorePosition();
    void OnHelp();

    const int32_t cameraNumber;
    std::string frameEventName;
    std::string closeEventName;
    std::string bufferName;
    std::string positionKey;
    platform::UniqueHandle thread;
    DWORD threadId = 0;
    std::atomic<int32_t> threadRunning{0};
    bool opened = false;
    bool closed = false;
    int32_t x = 0;
    int32_t y = 0;
    int32_t pictureWidth = 0;
    int32_t pictureHeight = 0;

    platform::Mutex frameLock;
    platform::UniqueHandle frameMapping GUARDED_BY(frameLock);
    const BYTE *frameView GUARDED_BY(frameLock) = nullptr;
    std::vector<BYTE> frameCopy GUARDED_BY(frameLock);
    std::atomic<bool> haveFrame{false};

    // GUI thread: the last picture taken and the frame height it came from (negative for
    // top-down rows).
    QImage shownPicture;
    int32_t shownFrameHeight = 0;
    PictureArea *pictureArea = nullptr;
    std::unique_ptr<WindowBridge> bridge;  // from the first title on
};

}  // namespace tovrek::ui
