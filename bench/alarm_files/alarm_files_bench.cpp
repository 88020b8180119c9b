// Alarm picture writing and live frame publication beside their bare library equivalents:
// WritePicture against libjpeg driven directly (same settings, and baseline), PublishFrame
// against a memcpy of the same length. Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>  // before jpeglib.h
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "alarm/alarm_pictures.h"
#include "alarm/live_frame_buffer.h"
#include "platform/registry/registry.h"

namespace tovrek::bench {

namespace {

// Times JPEG writing and frame copying on synthetic frames, each through the project's class and
// through plain library calls, and reduces the times to ratios. Main sets WorkDir before the runs,
// because both picture writers build their paths from it. Google Benchmark hands finished runs to
// RatioReporter, which stores time per iteration under the benchmark's name. Main then looks those
// names up in pairs, so a renamed benchmark or changed argument has to be changed there too.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Returns a reference so that Main can assign the path; until it does, the string is empty and
// paths built from it would start at the file system root.
std::string &WorkDir() {
    static std::string dir;
    return dir;
}

// A frame with edges and gradients, so the encoder does real work.
const std::vector<BYTE> &Frame(size_t bytes) {
    // Each size is filled once and shared by later runs. Map nodes do not move, so a reference
    // returned earlier stays valid when another size is added.
    static std::map<size_t, std::vector<BYTE>> frames;
    std::vector<BYTE> &frame = frames[bytes];
    if (frame.empty()) {
        frame.resize(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // 1920 is the byte length of a 640-pixel row. The ramp runs from 0 to 239 along it,
            // and 16 of every 32 rows add 90; the cast wraps modulo 256, so 239 + 90 = 329 is
            // stored as 73, which puts a sharp edge inside those rows.
            frame[i] = static_cast<BYTE>((i % 1920) / 8 + ((i / 1920) % 32 < 16 ? 0 : 90));
        }
    }
    return frame;
}

// The file and the compressor are opened and torn down inside the timed loop, so an iteration pays
// for a complete picture and not just for the encoding. Both variants overwrite the same file and
// differ only in the progression call.
void EncodeDirect(benchmark::State &state, bool progressive) {
    const std::vector<BYTE> &frame = Frame(static_cast<size_t>(kWidth) * kHeight * 3);
    const std::string path = WorkDir() + "/direct.jpg";
    for (auto _ : state) {
        FILE *out = std::fopen(path.c_str(), "wb");
        jpeg_compress_struct compress{};
        jpeg_error_mgr errors{};
        compress.err = jpeg_std_error(&errors);
        jpeg_create_compress(&compress);
        jpeg_stdio_dest(&compress, out);
        compress.image_width = kWidth;
        compress.image_height = kHeight;
        compress.input_components = 3;
        compress.in_color_space = JCS_EXT_BGR;
        // The defaults are derived from the input colour space, so that has to be set first. This
        // call also resets the scan script and the quantization tables, so progression and quality
        // must come after it.
        jpeg_set_defaults(&compress);
        if (progressive) {
            jpeg_simple_progression(&compress);
        }
        jpeg_set_quality(&compress, static_cast<int>(alarm::kDefaultJpegQuality), TRUE);
        jpeg_start_compress(&compress, TRUE);
        while (compress.next_scanline < compress.image_height) {
            // Rows are fed bottom-up: scanline 0 takes row 479, at byte 479 * 1920 = 919680, and
            // scanline 479 takes row 0. The const_cast only satisfies libjpeg's parameter type;
            // the compressor reads the row and does not change it.
            JSAMPROW row = const_cast<JSAMPROW>(
                frame.data() + static_cast<size_t>(kHeight - 1 - compress.next_scanline) *
                                   kWidth * 3);
            jpeg_write_scanlines(&compress, &row, 1);
        }
        // Flushes the remaining data and the end marker to the file, so it must run before the
        // compressor is destroyed and the file closed.
        jpeg_finish_compress(&compress);
        jpeg_destroy_compress(&compress);
        std::fclose(out);
    }
}

void BM_LibjpegProgressive(benchmark::State &state) { EncodeDirect(state, true); }
void BM_LibjpegBaseline(benchmark::State &state) { EncodeDirect(state, false); }

void BM_WritePicture(benchmark::State &state) {
    const std::vector<BYTE> &frame = Frame(static_cast<size_t>(kWidth) * kHeight * 3);
    alarm::AlarmPictures pictures;
    pictures.SetCameraNumber(1);
    // Directory setup stays outside the loop and is not timed.
    pictures.PrepareDirectories(WorkDir().c_str());
    for (auto _ : state) {
        // Going back to 0 before each advance starts every iteration from the same number, so the
        // work does not depend on how many iterations the library chooses.
        pictures.SetPictureNumber(0);
        pictures.NextAlarmPicture();
        if (!pictures.WritePicture(frame.data(), kWidth, kHeight)) {
            // SkipWithError only marks the run as failed; the break is needed to leave the loop.
            state.SkipWithError("picture not written");
            break;
        }
    }
}

void BM_PublishFrame(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::vector<BYTE> &frame = Frame(bytes);
    alarm::LiveFrameBuffer buffer;
    buffer.SetCameraNumber(1);
    const alarm::LiveFrameHeader header = alarm::MakeLiveFrameHeader(kWidth, kHeight);
    for (auto _ : state) {
        buffer.PublishFrame(frame.data(), static_cast<int32_t>(bytes), header);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::vector<BYTE> &frame = Frame(bytes);
    // The buffer is as large as a whole live section and the copy starts behind the header space,
    // so kLiveHeaderBytes plus the largest frame argument has to fit in it.
    std::vector<BYTE> target(alarm::kLiveSectionBytes);
    for (auto _ : state) {
        std::memcpy(target.data() + alarm::kLiveHeaderBytes, frame.data(), bytes);
        // Together with ClobberMemory this makes the copied bytes count as used, so the optimizer
        // cannot drop the memcpy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_WritePicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegProgressive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegBaseline)->Unit(benchmark::kMillisecond);
// The argument becomes part of the run's name: 640 * 480 * 3 gives BM_PublishFrame/921600 and 800
// * 600 * 3 gives BM_PublishFrame/1440000.
BENCHMARK(BM_PublishFrame)->Arg(kWidth * kHeight * 3)->Arg(800 * 600 * 3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(kWidth * kHeight * 3)->Arg(800 * 600 * 3)
    ->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Aggregates such as mean or median are left out, and the iteration check keeps the
            // division below from dividing by zero. With repetitions the name stays the same, so
            // the last one wins.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double iterations = static_cast<double>(run.iterations);
                realPerIteration[run.benchmark_name()] = run.real_accumulated_time / iterations;
                cpuPerIteration[run.benchmark_name()] = run.cpu_accumulated_time / iterations;
            }
        }
        // The base class prints the usual table; without this call only the ratios would appear.
        ConsoleReporter::ReportRuns(runs);
    }

    // Real and CPU time ratios: on a shared machine the CPU ratio is the steadier one.
    void PrintRatio(const std::string &what, const std::string &over) const {
        const double real = Ratio(realPerIteration, what, over);
        const double cpu = Ratio(cpuPerIteration, what, over);
        // Ratio returns 0 for a run that is absent, for example one excluded by a benchmark
        // filter, and the line is then left out.
        if (real > 0 && cpu > 0) {
            std::printf("%-26s / %-24s real %6.2f  cpu %6.2f\n", what.c_str(), over.c_str(),
                        real, cpu);
        }
    }

private:
    // Divides the two stored times, so 3 ms over 2 ms gives 1.50; above 1 means that the first
    // benchmark is slower.
    static double Ratio(const std::map<std::string, double> &times, const std::string &what,
                        const std::string &over) {
        auto a = times.find(what);
        auto b = times.find(over);
        return a != times.end() && b != times.end() && b->second > 0 ? a->second / b->second
                                                                     : 0;
    }

    std::map<std::string, double> realPerIteration;
    std::map<std::string, double> cpuPerIteration;
};

}  // namespace

int Main(int argc, char **argv) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tovrek-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    tovrek::bench::WorkDir() = pattern;
    // Private platform state and a published install root, so that nothing of the machine's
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

    benchmark::Initialize(&argc, argv);
    tovrek::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (time per iteration):\n");
    reporter.PrintRatio("BM_WritePicture", "BM_LibjpegProgressive");
    reporter.PrintRatio("BM_LibjpegProgressive", "BM_LibjpegBaseline");
    reporter.PrintRatio("BM_WritePicture", "BM_LibjpegBaseline");
    // These strings must match the byte counts registered as arguments above.
    for (const char *size : {"921600", "1440000"}) {
        reporter.PrintRatio(std::string("BM_PublishFrame/") + size,
                            std::string("BM_Memcpy/") + size);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup leaves the exit status at 0.
    std::filesystem::remove_all(tovrek::bench::WorkDir(), ignored);
    return 0;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
