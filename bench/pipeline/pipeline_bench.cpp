// Each operation of the per-frame path measured beside its baseline in the same run: every
// iteration times the operation and then the baseline on the same data, in thread CPU time, so
// that a busy machine slows both alike. Prints one table of the median ratios.
//   pipeline_bench [benchmark flags]          the side-by-side table
//   pipeline_bench --write-clip PATH FRAMES   writes the 640x480 Y4M clip
//   pipeline_bench --clip-cpu PATH SECONDS FPS  CPU per analysed frame of the clip
//   pipeline_bench --write-mjpeg CLIP PATH    writes the clip's frames as an MJPEG stream file
//   pipeline_bench --mjpeg-cpu CLIP SECONDS FPS  the same clip as a webcam's 640x480 MJPEG at
//                                             30 frames/s through the V4L2 provider (fake kernel)
//   pipeline_bench --network-cpu URL WxH SECONDS FPS  a network camera (RTSP H.264 or HTTP
//                                             MJPEG) of that size, analysed at FPS
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // before jpeglib.h
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>

#include "alarm/alarm_pictures.h"
#include "alarm/cell_means.h"
#include "alarm/live_frame_buffer.h"
#include "alarm/motion_detector.h"
#include "bench/pipeline/pipeline.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/v4l2/jpeg_decoder.h"
#include "server/camera_settings.h"
#include "system/install_paths.h"
#include "tests/alarm/detector/detector_peer.h"

namespace tovrek::bench {

namespace {

std::string &BenchRoot() {
    static std::string root;
    return root;
}

double ThreadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Times subject then baseline in every iteration and reports both and their ratio.
// `prepare`, when given, runs untimed before each iteration.
void SideBySide(benchmark::State &state, const std::string &label,
                const std::function<void()> &subject, const std::function<void()> &baseline,
                const std::function<void()> &prepare = {}) {
    double subjectNs = 0;
    double baselineNs = 0;
    for (auto _ : state) {
        if (prepare) {
            prepare();
        }
        const double t0 = ThreadCpuNs();
        subject();
        const double t1 = ThreadCpuNs();
        baseline();
        const double t2 = ThreadCpuNs();
        subjectNs += t1 - t0;
        baselineNs += t2 - t1;
        state.SetIterationTime((t2 - t0) * 1e-9);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["subject_us"] = subjectNs / n / 1e3;
    state.counters["baseline_us"] = baselineNs / n / 1e3;
    state.counters["ratio"] = baselineNs > 0 ? subjectNs / baselineNs : 0;
    state.SetLabel(label);
}

// A textured frame; `shift` moves a bright band so that successive frames differ.
std::vector<BYTE> MakeFrame(int width, int height, int shift) {
    std::vector<BYTE> frame(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            BYTE *pixel = &frame[(size_t(y) * size_t(width) + size_t(x)) * 3];
            pixel[0] = static_cast<BYTE>(x / 3 + y);
            pixel[1] = static_cast<BYTE>(y / 2);
            pixel[2] = ((x + shift * 24) / 48) % 5 == 0 ? 230 : 50;
        }
    }
    return frame;
}

// A detector as a camera configures it, with detection off (the recorder only publishes) and a
// ticker that never ticks, so that the benchmark decides which frame is due.
struct BenchDetector {
    explicit BenchDetector(int width, int height, uint32_t n) : peer(detector) {
        detector.SetCameraNumber(1);
        detector.PrepareDirectories(BenchRoot().c_str());
        detector.SetMatrixSize(n);
        detector.SetNoiseFactor(4);
        detector.SetDetectFps(10);
        detector.SetFrameRect(0, 0, width, height);
        peer.InstallIdleTicker();
    }
    alarm::MotionDetector detector;
    alarm::MotionDetectorTestPeer peer;
};

void Copy(std::vector<BYTE> &target, const std::vector<BYTE> &source, size_t bytes) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
}

void BM_ProcessFrame(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const uint32_t n = static_cast<uint32_t>(state.range(2));
    std::vector<std::vector<BYTE>> frames = {MakeFrame(width, height, 0),
                                             MakeFrame(width, height, 1)};
    std::vector<BYTE> copy(frames[0].size());
    BenchDetector bench(width, height, n);
    // The callback caps the length at the live buffer's size; the analysis still covers the frame.
    const int32_t length =
        std::min<int32_t>(static_cast<int32_t>(frames[0].size()), alarm::kMaxFrameBytes);
    size_t i = 0;
    SideBySide(
        state,
        "ProcessFrame " + std::to_string(width) + "x" + std::to_string(height) +
            " N=" + std::to_string(n) + " | memcpy of the frame",
        [&] {
            bench.peer.MakeFrameDue();
            bench.detector.ProcessFrame(0.0, frames[++i % 2].data(), length);
        },
        [&] { Copy(copy, frames[i % 2], copy.size()); });
}

// The analysis alone: the cell means and the classification of every cell.
void BM_Analysis(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const uint32_t n = static_cast<uint32_t>(state.range(2));
    std::vector<std::vector<BYTE>> frames = {MakeFrame(width, height, 0),
                                             MakeFrame(width, height, 1)};
    std::vector<BYTE> copy(frames[0].size());
    std::vector<uint32_t> means(alarm::kCellMeansCapacity),
        previousMeans(alarm::kCellMeansCapacity);
    std::vector<int32_t> active(alarm::kCellMeansCapacity),
        previousActive(alarm::kCellMeansCapacity);
    size_t i = 0;
    SideBySide(
        state,
        "cell means + classification " + std::to_string(width) + "x" + std::to_string(height) +
            " N=" + std::to_string(n) + " | memcpy of the frame",
        [&] {
            alarm::ComputeCellMeans(frames[++i % 2].data(), width, height, n, means.data());
            benchmark::DoNotOptimize(alarm::grid::ClassifyCells(previousMeans.data(), means.data(),
                                                                previousActive.data(),
                                                                active.data(), n * n, 5, 4, 1));
            means.swap(previousMeans);
            active.swap(previousActive);
        },
        [&] { Copy(copy, frames[i % 2], copy.size()); });
}

// BufferCB of a due frame with the 180-degree turn, beside the same call without it.
void BM_BufferCBTurn(benchmark::State &state) {
    constexpr int kWidth = 640, kHeight = 480;
    std::vector<BYTE> frame = MakeFrame(kWidth, kHeight, 0);
    BenchDetector turned(kWidth, kHeight, 16);
    BenchDetector straight(kWidth, kHeight, 16);
    turned.detector.SetRotate(1);
    const LONG length = static_cast<LONG>(frame.size());
    SideBySide(
        state, "BufferCB 640x480 N=16 with 180-degree turn | without",
        [&] {
            turned.peer.MakeFrameDue();
            turned.detector.BufferCB(0.0, frame.data(), length);
        },
        [&] {
            straight.peer.MakeFrameDue();
            straight.detector.BufferCB(0.0, frame.data(), length);
        });
}

// libjpeg driven directly with the pictures' settings (or baseline), rows bottom-up.
void EncodeDirect(const std::vector<BYTE> &frame, int width, int height, bool progressive,
                  const std::string &path) {
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return;
    }
    jpeg_compress_struct compress{};
    jpeg_error_mgr errors{};
    compress.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compress);
    jpeg_stdio_dest(&compress, out);
    compress.image_width = static_cast<JDIMENSION>(width);
    compress.image_height = static_cast<JDIMENSION>(height);
    compress.input_components = 3;
    compress.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&compress);
    if (progressive) {
        jpeg_simple_progression(&compress);
    }
    jpeg_set_quality(&compress, static_cast<int>(alarm::kDefaultJpegQuality), TRUE);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(
            frame.data() + size_t(height - 1 - int(compress.next_scanline)) * size_t(width) * 3);
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    std::fclose(out);
}

void WritePictureBeside(benchmark::State &state, bool progressive) {
    constexpr int kWidth = 640, kHeight = 480;
    const std::vector<BYTE> frame = MakeFrame(kWidth, kHeight, 0);
    alarm::AlarmPictures pictures;
    pictures.SetCameraNumber(1);
    pictures.PrepareDirectories(BenchRoot().c_str());
    const std::string direct = BenchRoot() + "direct.jpg";
    SideBySide(
        state,
        std::string("WritePicture 640x480 q55 | libjpeg direct, ") +
            (progressive ? "progressive q55" : "baseline q55"),
        [&] {
            pictures.SetPictureNumber(0);
            pictures.NextAlarmPicture();
            pictures.WritePicture(frame.data(), kWidth, kHeight);
        },
        [&] { EncodeDirect(frame, kWidth, kHeight, progressive, direct); });
}
void BM_WritePictureProgressive(benchmark::State &state) {
    WritePictureBeside(state, true);
}
void BM_WritePictureBaseline(benchmark::State &state) {
    WritePictureBeside(state, false);
}

// Third argument 1: a preview window holds its event open, so the events are only opened (with
// no reader they are created and destroyed for every frame).
void BM_PublishFrame(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool withReader = state.range(2) != 0;
    const std::vector<BYTE> frame = MakeFrame(width, height, 0);
    std::vector<BYTE> target(alarm::kLiveSectionBytes);
    alarm::LiveFrameReader reader;
    if (withReader && !reader.Open(1, alarm::PreviewWindowEventName(1))) {
        state.SkipWithError("the reader could not open the section");
        return;
    }
    alarm::LiveFrameBuffer buffer;
    buffer.SetCameraNumber(1);
    const alarm::LiveFrameHeader header = alarm::MakeLiveFrameHeader(width, height);
    const int32_t length = static_cast<int32_t>(frame.size());
    SideBySide(
        state,
        "PublishFrame " + std::to_string(width) + "x" + std::to_string(height) +
            (withReader ? ", preview reader open" : ", no reader") + " | memcpy of the same length",
        [&] { buffer.PublishFrame(frame.data(), length, header); },
        [&] {
            std::memcpy(target.data(), &header, sizeof(header));
            std::memcpy(target.data() + alarm::kLiveHeaderBytes, frame.data(), frame.size());
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        });
}

// One camera's whole per-frame path on pre-rendered frames of the intruder scene: the callback,
// the detector, the recorder step and the publication. Before each iteration, untimed, the next
// frame is copied into the buffer the callback gets, as the converter of the capture path writes
// it there: both sides then start from the same frame in the same cache state (40 frames are
// 37 MB, far more than the caches, so a frame read straight from them would be cold for the
// path and warm for the memcpy that follows it).
void BM_WholePath(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    tovrek::media::SyntheticCameraConfig config;
    config.width = width;
    config.height = height;
    config.scene = "intruder";
    tovrek::media::SceneRenderer renderer(config);
    std::vector<std::vector<BYTE>> frames(width > 640 ? 10 : 40);
    for (size_t f = 0; f < frames.size(); ++f) {
        renderer.Render(static_cast<double>(f) / 5.0, f, &frames[f]);
    }
    BenchDetector bench(width, height, 16);
    std::vector<BYTE> incoming(frames[0].size());
    std::vector<BYTE> copy(frames[0].size());
    const LONG length = static_cast<LONG>(frames[0].size());
    size_t i = 0;
    SideBySide(
        state,
        "whole per-frame path " + std::to_string(width) + "x" + std::to_string(height) +
            " N=16 | memcpy of the frame",
        [&] {
            bench.peer.MakeFrameDue();
            bench.detector.BufferCB(0.0, incoming.data(), length);
        },
        [&] { Copy(copy, incoming, copy.size()); },
        [&] {
            const std::vector<BYTE> &next = frames[++i % frames.size()];
            std::memcpy(incoming.data(), next.data(), next.size());
        });
}

// LoadSettings of a stored camera: two blob reads, each rewriting the cipher's key tables.
void BM_LoadSettings(benchmark::State &state) {
    {
        server::CameraSettings stored;
        stored.SetCameraNumber(1);
        stored.SetCameraName("Bench");
        stored.SaveSettings();
    }
    server::CameraSettings settings;
    settings.SetCameraNumber(1);
    SideBySide(
        state, "LoadSettings of one camera | (no baseline: time per load)",
        [&] { settings.LoadSettings(); }, [] {});
}

constexpr int kRepetitions = 5;

// Device operations of a capture device without formats or controls: the converter only
// converts here. It is not created for a device that does not say it captures.
int NoDeviceIoctl(void *, int, unsigned long request, void *argument) {
    if (request == VIDIOC_QUERYCAP) {
        auto *capability = static_cast<v4l2_capability *>(argument);
        *capability = v4l2_capability{};
        std::memcpy(capability->driver, "bench", 6);
        capability->capabilities = capability->device_caps =
            V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
    }
    errno = EINVAL;  // the end of every list
    return -1;
}
const libv4l_dev_ops kNoDeviceOps = {nullptr, nullptr, &NoDeviceIoctl, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr,        nullptr, nullptr, nullptr};

// One webcam JPEG frame into the callback's bottom-up BGR rows: libjpeg-turbo writing the rows
// itself (what the V4L2 provider does) beside libv4lconvert and the row flip after it.
void BM_MjpegDecode(benchmark::State &state) {
    constexpr uint32_t kW = 640, kH = 480;
    const std::vector<unsigned char> jpeg = EncodeMjpegFrame(MakeFrame(kW, kH, 0));
    std::vector<BYTE> frame(size_t{kW} * kH * 3);
    std::vector<BYTE> converted(frame.size());
    tovrek::v4l2::JpegDecoder decoder;
    v4lconvert_data *converter = v4lconvert_create_with_dev_ops(-1, nullptr, &kNoDeviceOps);
    if (converter == nullptr) {
        state.SkipWithError("libv4lconvert cannot be created");
        return;
    }
    v4l2_format source{};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix.width = kW;
    source.fmt.pix.height = kH;
    source.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    source.fmt.pix.sizeimage = static_cast<uint32_t>(jpeg.size());
    v4l2_format target = source;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    target.fmt.pix.bytesperline = kW * 3;
    target.fmt.pix.sizeimage = kW * kH * 3;
    std::string error;
    bool ok = true;
    SideBySide(
        state, "MJPEG 640x480 decode into bottom-up BGR | libv4lconvert, then the row flip",
        [&] {
            ok =
                decoder.DecodeBottomUpBgr(jpeg.data(), jpeg.size(), kW, kH, frame.data(), &error) &&
                ok;
            benchmark::DoNotOptimize(frame.data());
        },
        [&] {
            const int produced = v4lconvert_convert(converter, &source, &target,
                                                    const_cast<unsigned char *>(jpeg.data()),
                                                    static_cast<int>(jpeg.size()), converted.data(),
                                                    static_cast<int>(converted.size()));
            ok = produced == static_cast<int>(converted.size()) && ok;
            const size_t stride = size_t{kW} * 3;
            for (size_t row = 0; row < kH; ++row) {
                std::memcpy(frame.data() + (kH - 1 - row) * stride, converted.data() + row * stride,
                            stride);
            }
            benchmark::DoNotOptimize(frame.data());
        });
    v4lconvert_destroy(converter);
    if (!ok) {
        state.SkipWithError("a decoder failed");
    }
}

void Register() {
    auto common = [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->MinTime(0.2);
    };
    auto *process = benchmark::RegisterBenchmark("ProcessFrame", BM_ProcessFrame);
    auto *analysis = benchmark::RegisterBenchmark("Analysis", BM_Analysis);
    for (auto size : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
        for (int n : {16, 64}) {
            process->Args({size.first, size.second, n});
            analysis->Args({size.first, size.second, n});
        }
    }
    common(process);
    common(analysis);
    common(benchmark::RegisterBenchmark("BufferCBTurn", BM_BufferCBTurn));
    common(benchmark::RegisterBenchmark("WritePictureProgressive", BM_WritePictureProgressive));
    common(benchmark::RegisterBenchmark("WritePictureBaseline", BM_WritePictureBaseline));
    common(benchmark::RegisterBenchmark("PublishFrame", BM_PublishFrame)
               ->Args({640, 480, 0})
               ->Args({800, 600, 0})
               ->Args({640, 480, 1}));
    common(benchmark::RegisterBenchmark("WholePath", BM_WholePath)
               ->Args({640, 480})
               ->Args({1920, 1080}));
    common(benchmark::RegisterBenchmark("LoadSettings", BM_LoadSettings));
    common(benchmark::RegisterBenchmark("MjpegDecode", BM_MjpegDecode));
}

struct Row {
    std::string label;
    double subjectUs = 0, baselineUs = 0, ratio = 0;
};

// Keeps the medians, in the order the benchmarks ran; shows a dot per finished benchmark.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                rows.push_back({run.run_name.str() + ": " + run.error_message, 0, 0, 0});
                continue;
            }
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            auto counter = [&](const char *name) {
                auto found = run.counters.find(name);
                return found != run.counters.end() ? found->second.value : 0.0;
            };
            rows.push_back({run.report_label, counter("subject_us"), counter("baseline_us"),
                            counter("ratio")});
            std::fputc('.', stderr);
            std::fflush(stderr);
        }
    }
    std::vector<Row> rows;
};

// The goal of a row as the highest ratio it may show; 0 for a row without one.
double GoalOf(const std::string &label) {
    static const std::pair<const char *, double> kGoals[] = {
        {"PublishFrame ", 1.3},
        {"whole per-frame path 640x480 ", 2.0},
        {"whole per-frame path 1920x1080 ", 1.3},
    };
    for (const auto &[prefix, goal] : kGoals) {
        if (label.rfind(prefix, 0) == 0) {
            return goal;
        }
    }
    return 0;
}

void PrintTable(const std::vector<Row> &rows) {
    std::printf("\n%-78s %12s %12s %8s  %s\n",
                "operation | baseline (median of 5 runs, thread CPU)", "ours us", "base us",
                "ratio", "goal");
    for (const Row &row : rows) {
        if (row.subjectUs == 0 && row.baselineUs == 0) {
            std::printf("%s\n", row.label.c_str());
            continue;
        }
        if (row.label.rfind("LoadSettings", 0) == 0) {
            std::printf("%-78s %12.1f %12s %8s\n", row.label.c_str(), row.subjectUs, "-", "-");
            continue;
        }
        std::printf("%-78s %12.1f %12.1f %8.2f", row.label.c_str(), row.subjectUs, row.baselineUs,
                    row.ratio);
        if (const double goal = GoalOf(row.label); goal > 0) {
            std::printf("  <= %.2f %s", goal, row.ratio <= goal ? "met" : "NOT MET");
        }
        std::printf("\n");
        if (row.label.rfind("whole per-frame path 640x480", 0) == 0 && row.subjectUs > 0) {
            std::printf("%-78s %12.0f\n", "  cameras one core sustains at 10 analysed frames/s",
                        1e6 / (row.subjectUs * 10.0));
        }
    }
}

int PrintCpu(const ClipCpu &cpu) {
    if (!cpu.ok) {
        std::printf("error %s\n", cpu.error.c_str());
        return 1;
    }
    std::printf(
        "analysed %ld cpu_on %.4f cpu_paused %.4f ms_per_frame %.3f delivered %ld\n",
        cpu.analysedFrames, cpu.cpuSecondsOn, cpu.cpuSecondsPaused,
        (cpu.cpuSecondsOn - cpu.cpuSecondsPaused) * 1e3 / static_cast<double>(cpu.analysedFrames),
        cpu.deliveredFrames);
    return 0;
}

int RunClipCpu(const char *path, int seconds, int fps) {
    return PrintCpu(MeasureClipCpu(path, seconds, fps));
}

}  // namespace

int Main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-clip") == 0) {
        return tovrek::bench::WriteClip(argv[2], std::atoi(argv[3])) ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--write-mjpeg") == 0) {
        return tovrek::bench::WriteMjpegFile(argv[3], tovrek::bench::EncodeClipAsMjpeg(argv[2]))
                   ? 0
                   : 1;
    }
    // A private platform directory and install root: the benchmark touches no real installation.
    // On tmpfs where there is one, as the runtime directory of an installation is (/dev/shm):
    // shared sections backed by a disk file system cost page faults that no installation pays.
    char pattern[] = "/dev/shm/tovrek-pipeline-bench-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) {
        std::strcpy(pattern, "/tmp/tovrek-pipeline-bench-XXXXXX");
    }
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string scratch = pattern;
    ::setenv("TOVREK_PLATFORM_DIR", scratch.c_str(), 1);
    tovrek::bench::BenchRoot() = scratch + "/install/";
    std::filesystem::create_directories(tovrek::bench::BenchRoot() + "Data");
    tovrek::system::PublishBinDirectory(scratch + "/install/Bin");
    ::setenv("TOVREK_BENCH_INSTALL_ROOT", tovrek::bench::BenchRoot().c_str(), 1);

    int status = 0;
    if (argc == 5 && std::strcmp(argv[1], "--clip-cpu") == 0) {
        status = tovrek::bench::RunClipCpu(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (argc == 5 && std::strcmp(argv[1], "--mjpeg-cpu") == 0) {
        // Encoded before the measurement, which only starts once frames flow.
        const auto frames = tovrek::bench::EncodeClipAsMjpeg(argv[2]);
        status = tovrek::bench::PrintCpu(
            tovrek::bench::MeasureMjpegCpu(frames, std::atoi(argv[3]), std::atoi(argv[4])));
    } else if (argc == 6 && std::strcmp(argv[1], "--network-cpu") == 0) {
        int width = 0;
        int height = 0;
        if (std::sscanf(argv[3], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
            std::printf("error the size must be WxH\n");
            status = 2;
        } else {
            status = tovrek::bench::PrintCpu(tovrek::bench::MeasureNetworkCpu(
                argv[2], width, height, std::atoi(argv[4]), std::atoi(argv[5])));
        }
    } else {
        benchmark::Initialize(&argc, argv);
        tovrek::bench::Register();
        tovrek::bench::TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintTable(reporter.rows);
        benchmark::Shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
