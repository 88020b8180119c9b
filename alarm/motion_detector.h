// MotionDetector: one camera's grid motion detector, alarm recorder, picture files and live
// frame buffer, and the Sample Grabber callback through which the frames arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "alarm/alarm_pictures.h"
#include "alarm/delay_timer.h"
#include "alarm/frame_ticker.h"
#include "alarm/live_frame_buffer.h"
#include "platform/base/mutex.h"
#include "platform/media/sample_grabber_cb.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::alarm {

constexpr uint32_t kMaxMatrixSize = 64;
constexpr uint32_t kMaxCells = kMaxMatrixSize * kMaxMatrixSize;
constexpr uint32_t kMinDetectFps = 1;
constexpr uint32_t kMaxDetectFps = 10;
constexpr uint32_t kStartNoiseFloor = 255;
constexpr uint32_t kMinNoiseFloor = 5;
constexpr int32_t kActiveCell = 255;
// The largest frame length handed on: the pixel area of the live buffer (800 x 600 x 3).
constexpr int32_t kMaxFrameBytes = 1440000;

}  // namespace tovrek::alarm

// The grid analysis on plain arrays, so that its rules can be checked cell by cell.
namespace tovrek::alarm::grid {

// Mean of all colour bytes of each cell of an n x n grid over a frame of height rows of width
// three-byte pixels without gaps. A cell of no pixels (n above the width or height) has mean 0.
// means needs room for n * n entries.
void ComputeCellMeans(const BYTE *frame, int32_t width, int32_t height, uint32_t n,
                      uint32_t *means);

struct Classification {
    int32_t anyActive = 0;
    int32_t motion = 0;
    uint32_t quietCount = 0;
    uint32_t quietSum = 0;
};

// Marks a cell active (255) when its change from the previous mean exceeds
// noiseFloor * noiseFactor, and raises motion where the active pattern changes at or after the
// first active cell of this frame while the previous frame had activity.
Classification ClassifyCells(const uint32_t *previousMeans, const uint32_t *means,
                             const int32_t *previousActive, int32_t *active, uint32_t cellCount,
                             uint32_t noiseFloor, uint32_t noiseFactor, int32_t anyActivePrevious);

// Halfway from the floor towards the mean change of the quiet cells, never below 5.
uint32_t NextNoiseFloor(uint32_t noiseFloor, uint32_t quietSum, uint32_t quietCount);

// Turns a frame of height rows of width three-byte pixels by 180 degrees in place; the middle
// row of an odd height keeps its order.
void TurnHalfway(BYTE *frame, int32_t width, int32_t height);

}  // namespace tovrek::alarm::grid

namespace tovrek::alarm {

// Configuration values outside the ranges the detector can work with are brought into them
// (see docs/detection.md): a grid of 0 cells would divide by zero and one above 64 would run
// past the cell arrays; a rate of 0 would divide by zero.
uint32_t ClampMatrixSize(uint32_t n);
uint32_t ClampDetectFps(uint32_t fps);
// Ticker interval of a rate: 1000 / fps milliseconds (a rate of 0 counts as 1).
DWORD TickerIntervalMs(uint32_t fps);

// Created and destroyed with its camera on the camera's thread. Frames arrive on the capture
// graph's streaming thread (BufferCB, ProcessFrame, RecordFrame); configuration setters and the
// alarm controls run on the thread that calls into the camera; the ticker thread writes only
// frameDue and the two timer threads only armed and enterElapsed. Shared words are 32-bit
// atomics; recorderLock keeps the recorder, its texts and its files to one thread at a time.
class MotionDetector final : public ISampleGrabberCB {
public:
    MotionDetector();
    // Stops the enter timer, the leave timer and the ticker, in this order, before anything
    // goes away. The capture graph must no longer call back.
    ~MotionDetector();
    MotionDetector(const MotionDetector &) = delete;
    MotionDetector &operator=(const MotionDetector &) = delete;

    // ISampleGrabberCB face. The reference count never destroys the object: its lifetime is
    // its camera's.
    HRESULT QueryInterface(REFIID riid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT SampleCB(double sampleTime, IMediaSample *sample) override;
    HRESULT BufferCB(double sampleTime, BYTE *buffer, LONG bufferLength) override;

    // The frame entry: frame holds frameHeight rows of frameWidth three-byte pixels. Works only
    // on frames the ticker let through; always 0.
    int32_t ProcessFrame(double sampleTime, BYTE *frame, int32_t length);
    // Starts or stops (blocking until its thread has ended) the frame ticker.
    void EnableTicker(int32_t on);

    // Configuration, in the order the camera applies it.
    void SetCameraNumber(uint32_t number);
    void SetEnterTime(uint32_t seconds) { enterTime.store(seconds); }
    void SetEnterImmediate(int32_t on) { enterImmediate.store(on); }
    void SetEnterSound(int32_t on) { enterSound.store(on); }
    void SetLeaveTime(uint32_t seconds) { leaveTime.store(seconds); }
    void SetLeaveImmediate(int32_t on) { leaveImmediate.store(on); }
    void SetLeaveSound(int32_t on) { leaveSound.store(on); }
    void PrepareDirectories(const char *installRoot);
    // Brought into 1..64.
    void SetMatrixSize(uint32_t n) { matrixSize.store(ClampMatrixSize(n)); }
    // At most 259 characters are kept.
    void SetCameraName(const char *name);
    void SetFrameRect(int32_t x, int32_t y, int32_t width, int32_t height);
    void SetJpegQuality(uint32_t quality);
    void SetNoiseFactor(uint32_t factor) { noiseFactor.store(factor); }
    // Brought into 1..10; a running ticker takes the new interval at once.
    void SetDetectFps(uint32_t fps);
    void SetRotate(int32_t on) { rotate180.store(on); }

    // The alarm recorder: one episode step for a processed frame, then the frame is published.
    // 1, or 0 when the picture file cannot be created (the frame is then not published).
    int32_t RecordFrame(double sampleTime, BYTE *frame, int32_t length);
    void SetDetecting(int32_t on);
    // SetDetecting(1) for a camera restarted while the system stays armed (mode 3): this
    // arming's leave time is started at once as "Immediate alarm" starts it, so the camera is
    // armed without a leave time or its sound. In another mode it is SetDetecting(1).
    void SetDetectingArmed();
    // Sets the episode flags from the system mode of the global record.
    void ResetAlarmState();

    int32_t AlarmActive() const { return alarmActive.load(); }
    // The first motion of the episode was seen: in the enter time or the alarm.
    int32_t FirstPictureNoted() const { return firstPictureNoted.load(); }
    int32_t Detecting() const { return detecting.load(); }
    uint32_t CameraNumber() const { return cameraNumber.load(); }
    uint32_t MatrixSize() const { return matrixSize.load(); }
    uint32_t NoiseFactor() const { return noiseFactor.load(); }
    uint32_t DetectFps() const { return detectFps.load(); }
    int32_t Rotate() const { return rotate180.load(); }
    int32_t FrameX() const { return frameX.load(); }
    int32_t FrameY() const { return frameY.load(); }
    int32_t FrameWidth() const { return frameWidth.load(); }
    int32_t FrameHeight() const { return frameHeight.load(); }

private:
    friend class MotionDetectorTestPeer;

    // The object's own unknown: the identity QueryInterface gives for IID_IUnknown.
    class OwnUnknown final : public IUnknown {
    public:
        explicit OwnUnknown(MotionDetector *outer) : owner(outer) {}
        HRESULT QueryInterface(REFIID riid, void **object) override;
        ULONG AddRef() override;
        ULONG Release() override;

    private:
        MotionDetector *owner;
    };

    // Frame size taken once per frame, so that a size changed meanwhile on another thread can
    // never make the analysis or the picture read beyond the buffer that was checked.
    int32_t ProcessFrameOfSize(double sampleTime, BYTE *frame, int32_t length, int32_t width,
                               int32_t height);
    int32_t RecordFrameOfSize(BYTE *frame, int32_t length, int32_t width, int32_t height)
        EXCLUDES(recorderLock);
    void ResetAlarmStateLocked() REQUIRES(recorderLock);
    void SetDetectingLocked(int32_t on) REQUIRES(recorderLock);
    // Stopping blocks until the timer thread has ended.
    void EnableLeaveTimer(int32_t on) REQUIRES(recorderLock);
    void EnableEnterTimer(int32_t on) REQUIRES(recorderLock);

    // Tells the grabber's source whether the next frame will be analysed, so that frames the
    // ticker would let pass are neither decoded nor converted.
    class FrameDemandFace final : public IFrameDemand {
    public:
        explicit FrameDemandFace(MotionDetector *outer) : owner(outer) {}
        HRESULT QueryInterface(REFIID riid, void **object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        BOOL WantsNextFrame() override;

    private:
        MotionDetector *owner;
    };

    OwnUnknown ownUnknown{this};
    FrameDemandFace demandFace{this};
    // How new delay timers sleep one step; null for the real sleep (tests speed time up).
    DelayTimer::SleepFunction timerSleep = nullptr;
    std::atomic<int32_t> referenceCount{0};

    // Grid detector.
    platform::Mutex
        tickerLock;  // guards the ticker's lifetime against a frame that resets its pace
    std::atomic<FrameTicker *> ticker{nullptr};
    std::atomic<int32_t> frameDue{0};
    std::atomic<uint32_t> matrixSize{0};
    std::atomic<uint32_t> noiseFactor{0};
    std::atomic<uint32_t> detectFps{0};
    uint32_t noiseFloor = kStartNoiseFloor;  // streaming thread only
    std::unique_ptr<uint32_t[]> cellMeans;
    std::unique_ptr<uint32_t[]> previousMeans;
    std::unique_ptr<int32_t[]> cellActive;
    std::unique_ptr<int32_t[]> previousActive;
    std::atomic<int32_t> anyActivePrevious{0};
    std::atomic<int32_t> motion{0};
    std::atomic<int32_t> frameX{0};
    std::atomic<int32_t> frameY{0};
    std::atomic<int32_t> frameWidth{0};
    std::atomic<int32_t> frameHeight{0};
    std::atomic<int32_t> rotate180{0};
    std::atomic<uint32_t> cameraNumber{0};

    // Alarm recorder.
    platform::Mutex recorderLock;  // guards the episode, the timers, the texts and the files
    std::atomic<int32_t> detecting{0};
    std::atomic<int32_t> leaveTimerStarted{0};
    std::atomic<int32_t> armed{0};
    std::atomic<int32_t> firstPictureNoted{0};
    std::atomic<int32_t> enterElapsed{0};
    std::atomic<int32_t> alarmActive{0};
    std::unique_ptr<DelayTimer> leaveTimer GUARDED_BY(recorderLock);
    std::unique_ptr<DelayTimer> enterTimer GUARDED_BY(recorderLock);
    std::atomic<uint32_t> leaveTime{0};
    std::atomic<uint32_t> enterTime{0};
    std::atomic<int32_t> leaveImmediate{0};
    std::atomic<int32_t> enterImmediate{0};
    std::atomic<int32_t> leaveSound{0};
    std::atomic<int32_t> enterSound{0};
    std::string alarmText GUARDED_BY(recorderLock);
    std::string cameraName GUARDED_BY(recorderLock);

    // Owned objects, declared so that the live view goes first and the store last.
    std::unique_ptr<system::SettingsStore> store;
    AlarmPictures pictures;
    LiveFrameBuffer liveBuffer;
};

}  // namespace tovrek::alarm
