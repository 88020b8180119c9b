// MotionDetector: construction, configuration, the frame ticker and the grid analysis.
#include "alarm/motion_detector.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "alarm/cell_means.h"
#include "platform/base/mutex.h"
#include "platform/kernel/kernel.h"
#include "system/settings_store.h"

namespace tovrek::alarm::grid {

void ComputeCellMeans(const BYTE *frame, int32_t width, int32_t height, uint32_t n,
                      uint32_t *means) {
    if (n == 0 || n > kMaxMatrixSize) {
        return;
    }
    if (width <= 0 || height <= 0) {
        std::fill(means, means + n * n, 0u);
        return;
    }
    // The vectorised kernel reads each covered byte once; it answers zero-sized cells itself.
    alarm::ComputeCellMeans(frame, width, height, n, means);
}

Classification ClassifyCells(const uint32_t *previousMeans, const uint32_t *means,
                             const int32_t *previousActive, int32_t *active, uint32_t cellCount,
                             uint32_t noiseFloor, uint32_t noiseFactor, int32_t anyActivePrevious) {
    Classification result;
    // 64-bit product: an absurd stored factor must not wrap round to a tiny threshold.
    const uint64_t threshold = uint64_t{noiseFloor} * noiseFactor;
    for (uint32_t i = 0; i < cellCount; ++i) {
        const int64_t difference = int64_t{previousMeans[i]} - int64_t{means[i]};
        const uint64_t change = static_cast<uint64_t>(difference < 0 ? -difference : difference);
        if (change > threshold) {
            active[i] = kActiveCell;
            result.anyActive = 1;
        } else {
            active[i] = 0;
            ++result.quietCount;
            result.quietSum += static_cast<uint32_t>(change);
        }
        // anyActive as it stands at this cell: a change before the first active cell of this
        // frame does not count.
        if (previousActive[i] != active[i] && anyActivePrevious == 1 && result.anyActive == 1) {
            result.motion = 1;
        }
    }
    return result;
}

uint32_t NextNoiseFloor(uint32_t noiseFloor, uint32_t quietSum, uint32_t quietCount) {
    const uint64_t quietMean = quietCount > 0 ? quietSum / quietCount : 0;
    const uint64_t next = (uint64_t{noiseFloor} + quietMean) / 2;
    return next < kMinNoiseFloor ? kMinNoiseFloor : static_cast<uint32_t>(next);
}

void TurnHalfway(BYTE *frame, int32_t width, int32_t height) {
    if (width <= 0 || height <= 1) {
        return;
    }
    const size_t pixels = size_t(width) * size_t(height);
    const size_t turned = size_t(height / 2) * size_t(width);
    for (size_t i = 0; i < turned; ++i) {
        BYTE *front = frame + i * 3;
        BYTE *back = frame + (pixels - 1 - i) * 3;
        std::swap(front[0], back[0]);
        std::swap(front[1], back[1]);
        std::swap(front[2], back[2]);
    }
}

}  // namespace tovrek::alarm::grid

namespace tovrek::alarm {

uint32_t ClampMatrixSize(uint32_t n) {
    return std::clamp(n, uint32_t{1}, kMaxMatrixSize);
}

uint32_t ClampDetectFps(uint32_t fps) {
    return std::clamp(fps, kMinDetectFps, kMaxDetectFps);
}

DWORD TickerIntervalMs(uint32_t fps) {
    return 1000 / std::max(fps, uint32_t{1});
}

namespace {

// Memory that must exist for the detector to work at all: retried every millisecond.
template <typename T>
std::unique_ptr<T[]> AllocateCells() {
    for (;;) {
        T *cells = new (std::nothrow) T[kMaxCells]();
        if (cells != nullptr) {
            return std::unique_ptr<T[]>(cells);
        }
        Sleep(1);
    }
}

}  // namespace

MotionDetector::MotionDetector() : store(std::make_unique<system::SettingsStore>()) {
    cellMeans = AllocateCells<uint32_t>();
    previousMeans = AllocateCells<uint32_t>();
    cellActive = AllocateCells<int32_t>();
    previousActive = AllocateCells<int32_t>();
}

MotionDetector::~MotionDetector() {
    {
        platform::MutexLocker lock(recorderLock);
        EnableEnterTimer(0);
        EnableLeaveTimer(0);
    }
    EnableTicker(0);
    cellMeans.reset();
    previousMeans.reset();
    cellActive.reset();
    previousActive.reset();
    // The live view, then the pictures and the store, go with the members, in that order.
}

void MotionDetector::EnableTicker(int32_t on) {
    platform::MutexLocker lock(tickerLock);
    FrameTicker *current = ticker.load();
    if (on != 0) {
        if (current != nullptr) {
            return;
        }
        auto started = std::make_unique<FrameTicker>();
        started->SetInterval(TickerIntervalMs(detectFps.load()));
        // A failed start leaves an idle ticker in place: no frame becomes due until the ticker
        // is disabled and enabled again.
        started->StartTicking(&frameDue);
        ticker.store(started.release());
        return;
    }
    if (current != nullptr) {
        ticker.store(nullptr);
        std::unique_ptr<FrameTicker> stopping(current);
        stopping->StopTicking();
    }
}

void MotionDetector::SetCameraNumber(uint32_t number) {
    platform::MutexLocker lock(recorderLock);
    cameraNumber.store(number);
    pictures.SetCameraNumber(number);
    liveBuffer.SetCameraNumber(number);
}

void MotionDetector::PrepareDirectories(const char *installRoot) {
    platform::MutexLocker lock(recorderLock);
    pictures.PrepareDirectories(installRoot != nullptr ? installRoot : "");
}

void MotionDetector::SetCameraName(const char *name) {
    constexpr size_t kMaxNameChars = MAX_PATH - 1;
    const char *text = name != nullptr ? name : "";
    platform::MutexLocker lock(recorderLock);
    cameraName.assign(text, strnlen(text, kMaxNameChars));
    pictures.SetCameraName(cameraName.c_str());
}

void MotionDetector::SetFrameRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    frameX.store(x);
    frameY.store(y);
    frameWidth.store(width);
    frameHeight.store(height);
}

void MotionDetector::SetJpegQuality(uint32_t quality) {
    // The pictures read the quality on the streaming thread while they are written.
    platform::MutexLocker lock(recorderLock);
    pictures.SetJpegQuality(quality);
}

void MotionDetector::SetDetectFps(uint32_t fps) {
    detectFps.store(ClampDetectFps(fps));
    platform::MutexLocker lock(tickerLock);
    if (FrameTicker *current = ticker.load()) {
        current->SetInterval(TickerIntervalMs(detectFps.load()));
    }
}

int32_t MotionDetector::ProcessFrame(double sampleTime, BYTE *frame, int32_t length) {
    if (frame == nullptr) {
        return 0;
    }
    return ProcessFrameOfSize(sampleTime, frame, length, frameWidth.load(), frameHeight.load());
}

int32_t MotionDetector::ProcessFrameOfSize(double, BYTE *frame, int32_t length, int32_t width,
                                           int32_t height) {
    if (frameDue.load() == 0 || ticker.load() == nullptr) {
        return 0;
    }
    frameDue.store(0);
    motion.store(0);
    const uint32_t n = std::min(matrixSize.load(), kMaxMatrixSize);

    grid::ComputeCellMeans(frame, width, height, n, cellMeans.get());
    const grid::Classification result = grid::ClassifyCells(
        previousMeans.get(), cellMeans.get(), previousActive.get(), cellActive.get(), n * n,
        noiseFloor, noiseFactor.load(), anyActivePrevious.load());
    motion.store(result.motion);

    // The current frame becomes the previous one by exchanging the arrays, not copying them.
    std::swap(cellMeans, previousMeans);
    std::swap(cellActive, previousActive);
    anyActivePrevious.store(result.anyActive);
    // The floor moves only after the decision, from this frame's quiet cells.
    noiseFloor = grid::NextNoiseFloor(noiseFloor, result.quietSum, result.quietCount);

    RecordFrameOfSize(frame, length, width, height);

    platform::MutexLocker lock(tickerLock);
    if (FrameTicker *current = ticker.load()) {
        current->SetInterval(TickerIntervalMs(detectFps.load()));
    }
    return 0;
}

}  // namespace tovrek::alarm
