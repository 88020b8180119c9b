// ProcessFrame (analysis, recorder step with detection off, live publication) and the grid
// analysis alone, beside a memcpy of the same frame bytes. Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alarm/motion_detector.h"
#include "platform/registry/registry.h"
#include "tests/alarm/detector/detector_peer.h"

namespace tovrek::bench {

namespace {

// Times MotionDetector::ProcessFrame and the bare grid functions at two frame sizes and sets both
// against a memcpy of a frame of the same size. MakeFrame supplies the pixels to all three
// benchmarks, and ProcessFrame alternates between two of them so that successive calls see a
// change. Main must fill this shared path before the runs, since BM_ProcessFrame prepares its
// directories there. RatioReporter collects the times by name during the runs, and Main prints
// them as ratios at the end.
std::string &WorkDir() {
    static std::string dir;
    return dir;
}

// A frame with gradients and a band that moves every call, so that cells really change.
std::vector<BYTE> MakeFrame(int width, int height, int shift) {
    // The size_t cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<BYTE> frame(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // One 64-pixel stripe in four is bright, and each shift moves the pattern 16 pixels
            // left. With shift 0 the first stripe covers x 0 to 47 and on to 63; with shift 1 it
            // ends at 47 and the next one starts at 240 instead of 256.
            const bool band = ((x + shift * 16) / 64) % 4 == 0;
            BYTE *pixel = &frame[(static_cast<size_t>(y) * width + x) * 3];
            // The cast wraps on wide frames: x = 1023 gives 255 and x = 1024 starts again at 0.
            pixel[0] = static_cast<BYTE>(x / 4);
            pixel[1] = static_cast<BYTE>(y / 4);
            pixel[2] = band ? 220 : 40;
        }
    }
    return frame;
}

void BM_ProcessFrame(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    // Both frames are built before the loop, so generating them is not timed.
    std::vector<std::vector<BYTE>> frames = {MakeFrame(width, height, 0),
                                             MakeFrame(width, height, 1)};
    alarm::MotionDetector detector;
    // The peer is built on the detector and declared after it, so it is destroyed first.
    alarm::MotionDetectorTestPeer peer(detector);
    detector.SetCameraNumber(1);
    detector.PrepareDirectories(WorkDir().c_str());
    detector.SetMatrixSize(16);
    detector.SetNoiseFactor(4);
    detector.SetDetectFps(10);
    detector.SetFrameRect(0, 0, width, height);
    peer.InstallIdleTicker();
    const int32_t length = static_cast<int32_t>(frames[0].size());
    size_t i = 0;
    for (auto _ : state) {
        // Runs before every ProcessFrame call, as the loop does not wait for the detection rate of
        // 10 set above. It sits inside the timed loop, so its own cost counts towards the result.
        peer.MakeFrameDue();
        // The index parity switches between shift 0 and shift 1. The length passed on is capped at
        // kMaxFrameBytes; an uncapped 1920x1080 frame has 6220800 bytes.
        detector.ProcessFrame(0.0, frames[i++ % 2].data(), std::min(length, alarm::kMaxFrameBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_GridAnalysis(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<BYTE> frame = MakeFrame(width, height, 0);
    // The cell buffers are sized for kMaxCells and allocated once, which keeps allocation out of
    // the timing. The previous ones start at zero, and this loop neither swaps them nor changes
    // the frame.
    std::vector<uint32_t> means(alarm::kMaxCells), previous(alarm::kMaxCells);
    std::vector<int32_t> active(alarm::kMaxCells), previousActive(alarm::kMaxCells);
    for (auto _ : state) {
        alarm::grid::ComputeCellMeans(frame.data(), width, height, 16, means.data());
        // Consuming the result keeps the compiler from discarding the classification as unused.
        benchmark::DoNotOptimize(alarm::grid::ClassifyCells(
            previous.data(), means.data(), previousActive.data(), active.data(), 256, 5, 4, 1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}

void BM_Memcpy(benchmark::State &state) {
    const std::vector<BYTE> frame =
        MakeFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
    // Allocated once at the frame's exact size, so the loop measures the copy alone.
    std::vector<BYTE> target(frame.size());
    for (auto _ : state) {
        std::memcpy(target.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}

// Width and height both go into the run's name, as in BM_ProcessFrame/640/480, and Main relies on
// that form. All three benchmarks need the same sizes, or a ratio loses its partner.
BENCHMARK(BM_ProcessFrame)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridAnalysis)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Only measured runs are kept, not aggregates, and a run without iterations would
            // divide by zero. Repeated runs share a name, so the last one replaces the earlier
            // ones.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                perIteration[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints nothing when either run is absent or the divisor is zero, so a filtered benchmark
    // list gives fewer lines and no error. A run of 600 us over a memcpy of 200 us prints 3.00.
    void PrintRatio(const std::string &what, const std::string &over) const {
        auto a = perIteration.find(what);
        auto b = perIteration.find(over);
        if (a != perIteration.end() && b != perIteration.end() && b->second > 0) {
            std::printf("%-32s / %-24s = %6.2f\n", what.c_str(), over.c_str(),
                        a->second / b->second);
        }
    }

private:
    // Wall-clock seconds per iteration; the display unit chosen at registration does not affect
    // them.
    std::map<std::string, double> perIteration;
};

}  // namespace

int Main(int argc, char **argv) {
    char pattern[] = "/tmp/tovrek-bench-XXXXXX";
    // The directory name is completed inside the array itself, and without a directory nothing is
    // run.
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    tovrek::bench::WorkDir() = pattern;
    // Private platform state and a published install root: nothing of the machine's
    // installation is touched.
    ::setenv("TOVREK_PLATFORM_DIR", (tovrek::bench::WorkDir() + "/platform").c_str(), 1);
    tovrek::HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORVA\\UNINSTALL", 0, nullptr, 0,
                        tovrek::KEY_ALL_ACCESS, nullptr, &key, nullptr) == tovrek::ERROR_SUCCESS) {
        RegSetValueExA(key, "korRoot", 0, tovrek::REG_SZ,
                       reinterpret_cast<const tovrek::BYTE *>(tovrek::bench::WorkDir().c_str()),
                       static_cast<tovrek::DWORD>(tovrek::bench::WorkDir().size()));
        RegCloseKey(key);
    }

    // Takes the library's own flags out of argv, so it has to come before the benchmarks are run.
    benchmark::Initialize(&argc, argv);
    tovrek::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios to a memcpy of the same frame (time per iteration):\n");
    // Each size yields two ratios over the same memcpy run, so the two can be compared directly.
    for (const char *size : {"640/480", "1920/1080"}) {
        const std::string memcpyRun = std::string("BM_Memcpy/") + size;
        reporter.PrintRatio(std::string("BM_ProcessFrame/") + size, memcpyRun);
        reporter.PrintRatio(std::string("BM_GridAnalysis/") + size, memcpyRun);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // Runs after the benchmarks have returned and their local detectors are gone. Errors are
    // ignored, so leftover files do not change the exit status.
    std::filesystem::remove_all(tovrek::bench::WorkDir(), ignored);
    return 0;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
