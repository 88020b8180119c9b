// The preview window on a real Qt window (offscreen): frames published by a camera drawn,
// frame-size notices, the stored position and the end of the preview thread.
#include <QApplication>
#include <QDir>

#include <thread>

#include "alarm/live_frame_buffer.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/windowing/windowing.h"
#include "server/camera_settings.h"
#include "tests/support/test_support.h"
#include "tests/ui/support/ui_test_support.h"
#include "ui/common/ui_application.h"
#include "ui/preview/preview_window.h"

namespace tovrek::ui {
namespace {

using tovrek::test::Eventually;
using tovrek::test::ProcessEventsUntil;
using tovrek::test::SaveScreenshot;

// A BGR frame, bottom-up: the lowest `lowRows` rows in one colour, the rest in another.
std::vector<BYTE> TwoBandFrame(int width, int height, int lowRows, QRgb low, QRgb high) {
    // Rows follow each other without padding. That suits the widths used here, since 160 * 3 = 480
    // and 1024 * 3 = 3072 are already multiples of four.
    std::vector<BYTE> frame(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        // Row 0 is the bottom of the picture, so the low colour fills the lower band. When lowRows
        // equals height, the whole frame has the low colour.
        const QRgb colour = row < lowRows ? low : high;
        for (int column = 0; column < width; ++column) {
            // In a frame 160 wide, row 1 and column 2 give (160 + 2) * 3, so the pixel starts at
            // byte 486. The cast to size_t keeps the product out of int arithmetic.
            BYTE *pixel = &frame[(static_cast<size_t>(row) * width + column) * 3];
            pixel[0] = static_cast<BYTE>(qBlue(colour));
            pixel[1] = static_cast<BYTE>(qGreen(colour));
            pixel[2] = static_cast<BYTE>(qRed(colour));
        }
    }
    return frame;
}

// The area is found by its object name, which is its numeric id written as text. The result is
// null if no child has that name, and the tests use it unchecked.
QWidget *PictureAreaOf(PreviewWindow &window) {
    return window.findChild<QWidget *>(QString::number(kPictureAreaId));
}

// The window and the buffer meet only through the camera number: a test gives both the same one,
// publishes into the buffer and looks at what the window shows.
class PreviewWindowTest : public tovrek::test::IsolatedTest {
protected:
    // Qt needs its application object before the first widget is built, so it is made here, ahead
    // of the test bodies.
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(EnsureApplication());
    }

    // Publishes frames until the window has taken one.
    void PublishUntilTaken(PreviewWindow &window, alarm::LiveFrameBuffer &buffer,
                           const std::vector<BYTE> &frame, int width, int height) {
        // The live buffer must be mapped before a frame is published into it.
        ASSERT_TRUE(buffer.MapLiveBuffer());
        ASSERT_TRUE(ProcessEventsUntil([&] {
            // Publishing is part of the polled condition, so the frame is offered again at each
            // check. A frame sent before the window was ready to take one therefore does no harm.
            buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()),
                                alarm::MakeLiveFrameHeader(width, height));
            return window.HaveFrame() && !window.Picture().isNull();
        }));
    }
};

TEST_F(PreviewWindowTest, DrawsThePublishedFrameStretchedToTheArea) {
    PreviewWindow window(3);
    window.Open();
    window.SetTitle("Front door");
    window.Resize(0, 0, 160, 120);
    window.show();
    alarm::LiveFrameBuffer buffer;
    buffer.SetCameraNumber(3);
    // Bottom-up: the first 30 rows in memory are the bottom quarter of the picture.
    const auto frame = TwoBandFrame(160, 120, 30, qRgb(0, 0, 255), qRgb(255, 0, 0));
    PublishUntilTaken(window, buffer, frame, 160, 120);
    PictureAreaOf(window)->resize(320, 240);  // stretched to whatever the area is
    const QImage shot = PictureAreaOf(window)->grab().toImage();
    SaveScreenshot(window, "preview_window");
    // The area is twice the frame's size, so the 30 low rows cover the bottom 60 of 240, from y =
    // 180 down. Thus y = 230 is blue, while y = 170 lies just above the band and is red.
    EXPECT_EQ(shot.pixelColor(10, 10), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(300, 230), QColor(0, 0, 255));
    EXPECT_EQ(shot.pixelColor(300, 170), QColor(255, 0, 0));
    window.Close();
}

TEST_F(PreviewWindowTest, AFrameAbove800x600DrawsOnlyTheRowsTheBufferHolds) {
    PreviewWindow window(1);
    window.Open();
    window.SetTitle("Wide");
    window.Resize(0, 0, 1024, 768);
    window.show();
    alarm::LiveFrameBuffer buffer;
    buffer.SetCameraNumber(1);
    // 1,440,000 bytes hold 468 whole rows of 1024: the lowest 468 of 768.
    const auto frame = TwoBandFrame(1024, 468, 468, qRgb(0, 255, 0), qRgb(0, 255, 0));
    // The header announces 768 rows, but the data holds 468: 1024 * 468 * 3 = 1,437,696 bytes. One
    // more row of 3072 bytes would pass the 1,440,000 the buffer holds.
    PublishUntilTaken(window, buffer, frame, 1024, 768);
    EXPECT_EQ(window.Picture().height(), 468);
    const QImage shot = PictureAreaOf(window)->grab().toImage();
    SaveScreenshot(window, "preview_window_large_frame");
    // The rows are drawn from the bottom up: y = 767 is the lowest one and y = 768 - 468 = 300 the
    // highest. The next pixel up, y = 299, must not be green.
    EXPECT_EQ(shot.pixelColor(500, 767), QColor(0, 255, 0));
    EXPECT_EQ(shot.pixelColor(500, 768 - 468), QColor(0, 255, 0));
    EXPECT_NE(shot.pixelColor(500, 768 - 469), QColor(0, 255, 0));
    EXPECT_NE(shot.pixelColor(500, 10), QColor(0, 255, 0));
    window.Close();
}

// cbData is the length in bytes that the notice claims to have; the other two fields are the
// picture size expected after it has been handled.
struct NoticeCase {
    DWORD cbData;
    int expectedWidth;
    int expectedHeight;
};

class FrameSizeNotice : public PreviewWindowTest,
                        public ::testing::WithParamInterface<NoticeCase> {};

// A whole notice is four 32-bit values, 16 bytes, of which the last two are the new width and
// height. With 8 or 0 bytes the picture stays at 320 x 240.
TEST_P(FrameSizeNotice, ResizesFromAWholeNoticeOnly) {
    PreviewWindow window(2);
    window.Open();
    window.SetTitle("Yard camera");
    window.Resize(0, 0, 320, 240);
    window.show();
    // Kept to show that the notice changes only the size: its first two values, 7 and 9, must not
    // move the window.
    const QPoint corner = window.pos();
    const HWND handle = FindWindowA(nullptr, "Yard camera");
    ASSERT_NE(handle, nullptr);
    // Sent from another thread, as the capture side does: delivered on the GUI thread.
    const int32_t values[4] = {7, 9, 640, 480};
    // Written by the sender thread and read by the GUI thread, so it has to be atomic.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        COPYDATASTRUCT data{kFrameSizeMessage, GetParam().cbData, const_cast<int32_t *>(values)};
        // SendMessageA returns only after the receiver has handled the message, so the pointers to
        // this thread's locals stay valid for as long as they are used.
        SendMessageA(handle, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        sent = true;
    });
    // The GUI thread must keep handling events here. Joining at once would leave both threads
    // waiting for each other.
    EXPECT_TRUE(ProcessEventsUntil([&] { return sent.load(); }));
    sender.join();
    EXPECT_EQ(window.PictureSize(), QSize(GetParam().expectedWidth, GetParam().expectedHeight));
    EXPECT_EQ(PictureAreaOf(window)->size(),
              QSize(GetParam().expectedWidth, GetParam().expectedHeight));
    // The window is one pixel taller than the picture area, so a 640 x 480 picture makes it 640 x
    // 481.
    EXPECT_EQ(window.size(), QSize(GetParam().expectedWidth, GetParam().expectedHeight + 1));
    EXPECT_EQ(window.pos(), corner);
    window.Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameSizeNotice,
                         ::testing::Values(NoticeCase{16, 640, 480}, NoticeCase{8, 320, 240},
                                           NoticeCase{0, 320, 240}),
                         [](const auto &testInfo) {
                             // The suffix makes names such as cbData16. GoogleTest accepts only
                             // letters, digits and underscores here, and each name must be unique.
                             return "cbData" + std::to_string(testInfo.param.cbData);
                         });

TEST_F(PreviewWindowTest, ClosingStoresThePositionPerCameraAndTheNextWindowOpensThere) {
    {
        PreviewWindow first(4);
        first.Open();
        first.show();
        first.move(120, 80);
        // Lets the move be handled before Close, which stores the position.
        QApplication::processEvents();
        first.Close();
    }
    {
        PreviewWindow other(5);
        other.Open();
        other.show();
        other.move(300, 200);
        QApplication::processEvents();
        other.Close();
    }
    // Read straight from the registry, so the check does not depend on PreviewWindow reading back
    // its own value. The last part of the path is the camera number.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\KORVA\\Preview\\4", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD value = 0;
    // Goes in as the room in value and comes back as the number of bytes stored.
    DWORD size = sizeof(value);
    ASSERT_EQ(RegQueryValueExA(key, "x", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 120u);
    RegCloseKey(key);

    // Cameras 4 and 5 were closed at different places, so a position shared between them would
    // show up here as a wrong corner.
    PreviewWindow again(4);
    again.Open();
    EXPECT_EQ(again.pos(), QPoint(120, 80));
    again.Close();
    PreviewWindow otherAgain(5);
    otherAgain.Open();
    EXPECT_EQ(otherAgain.pos(), QPoint(300, 200));
    otherAgain.Close();
}

TEST_F(PreviewWindowTest, CloseEndsThePreviewThreadBeforeItReturns) {
    // With no frame ever published, and right after the thread started (it may not have made
    // its event yet): Close never hangs, and the thread is gone when it returns.
    for (int round = 0; round < 20; ++round) {
        auto window = std::make_unique<PreviewWindow>(6);
        window->Open();
        window->Close();
        window.reset();
        // A named event can be opened only while some handle to it exists. Null therefore means
        // that the thread has let go of its event; repeating the round varies the moment at which
        // Close meets the thread.
        EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, alarm::PreviewWindowEventName(6).c_str()),
                  nullptr)
            << "round " << round << ": the thread still holds its event";
    }
}

// tovrek-host view N in its own process: the window of camera N appears under the camera's
// name, takes the frames a camera publishes, and a WM_CLOSE from another process ends the
// command, which stores the window's position as the setup's preview does.
TEST_F(PreviewWindowTest, ViewCommandShowsACameraInItsOwnProcessUntilClosed) {
    {
        // The camera must be stored before the command starts, because view 7 looks it up by
        // number and titles the window with its name.
        server::CameraSettings settings;
        settings.SetCameraNumber(7);
        settings.SetCameraName("Garage");
        settings.SetFrameRect(0, 0, 160, 120);
        ASSERT_TRUE(settings.SaveSettings());
    }
    auto view = tovrek::test::ChildProcess::StartProgram(
        {tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host"), "view", "7"});
    HWND window = nullptr;
    // The assignment inside the condition keeps the handle that ended the wait, for the WM_CLOSE
    // below.
    ASSERT_TRUE(Eventually([&] { return (window = FindWindowA(nullptr, "Garage")) != nullptr; }));
    alarm::LiveFrameBuffer buffer;
    buffer.SetCameraNumber(7);
    ASSERT_TRUE(buffer.MapLiveBuffer());
    const auto frame = TwoBandFrame(160, 120, 60, qRgb(0, 0, 255), qRgb(255, 0, 0));
    buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()),
                        alarm::MakeLiveFrameHeader(160, 120));
    SendMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(view.Wait(), 0) << view.ReadAllOutput();
    HKEY key = nullptr;
    // That the key opens is enough here: it shows that the command stored something for camera 7
    // when it closed.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\KORVA\\Preview\\7", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Camera 8 was not saved. The command goes through a shell so that 2>&1 brings its error text
    // into the output read here.
    auto missing = tovrek::test::ChildProcess::StartProgram(
        {"/bin/sh", "-c",
         tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host") + " view 8 2>&1"});
    const std::string said = missing.ReadAllOutput();
    EXPECT_EQ(missing.Wait(), 1);
    EXPECT_NE(said.find("no camera 8 is stored"), std::string::npos) << said;
}

}  // namespace
}  // namespace tovrek::ui
