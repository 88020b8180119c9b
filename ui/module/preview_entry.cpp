// The entry point of libtovrek_ui.so for a preview window outside the setup: a camera's live
// picture, as a running host publishes it, for people who just want to watch.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>

#include "platform/identity/identity.h"
#include "ui/common/ui_application.h"
#include "ui/preview/preview_window.h"

#include "server/camera_settings.h"

namespace tovrek::ui {

namespace {

// Ends the loop when the window it watches is closed.
class CloseWatcher : public QObject {
public:
    explicit CloseWatcher(QEventLoop &watchedLoop) : loop(watchedLoop) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Close) {
            loop.quit();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QEventLoop &loop;
};

}  // namespace

// Shows camera cameraNumber's preview until the user closes it. 0 then; -1 without a display;
// -2 when no such camera is stored.
extern "C" __attribute__((visibility("default"))) int TovrekUiRunPreview(int cameraNumber) {
    if (!EnsureApplication()) {
        return -1;
    }
    server::CameraSettings settings;
    settings.SetCameraNumber(cameraNumber);
    if (cameraNumber < 0 || settings.LoadSettings() != system::RecordState::kStored) {
        return -2;
    }
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    settings.GetFrameRect(&x, &y, &width, &height);
    PreviewWindow window(cameraNumber);
    window.Open();
    window.SetTitle(settings.GetCameraName());
    window.Resize(x, y, width > 0 ? width : 320, height > 0 ? height : 240);
    // Ends when the window is closed (its close button, or WM_CLOSE from another process).
    QEventLoop loop;
    CloseWatcher watcher(loop);
    window.installEventFilter(&watcher);
    window.show();
    window.raise();
    loop.exec();
    window.removeEventFilter(&watcher);
    window.Close();
    return 0;
}

}  // namespace tovrek::ui
