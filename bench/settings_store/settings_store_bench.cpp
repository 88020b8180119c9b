// Time of one WriteBlob and one ReadBlob of a 1136-byte camera record. Each call is a whole
// cipher use: the six key-table values are read, the key schedule runs, and the six values are
// written back in one durable transaction before (write) or after (read) the blob itself.
// Reported as the median of repeated runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "system/install_paths.h"
#include "system/settings_store.h"

namespace tovrek::bench {

namespace {

constexpr DWORD kRecordSize = 1136;

std::vector<uint8_t> CameraRecord() {
    std::vector<uint8_t> record(kRecordSize);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 13);
    }
    return record;
}

void WriteBlob(benchmark::State &state) {
    system::SettingsStore store;
    const std::vector<uint8_t> record = CameraRecord();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.WriteBlob("CAM32\\0", "Binary1", record.data(), kRecordSize));
    }
}

void ReadBlob(benchmark::State &state) {
    system::SettingsStore store;
    const std::vector<uint8_t> record = CameraRecord();
    benchmark::DoNotOptimize(store.WriteBlob("CAM32\\0", "Binary1", record.data(), kRecordSize));
    std::vector<uint8_t> buffer(kRecordSize);
    for (auto _ : state) {
        DWORD read = store.ReadBlob("CAM32\\0", "Binary1", buffer.data(), kRecordSize);
        if (read != kRecordSize) {
            state.SkipWithError("the record did not read back");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

BENCHMARK(WriteBlob)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ReadBlob)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int Main(int argc, char **argv) {
    // A private platform directory (registry hives, mutexes) unless the caller chose one.
    std::string scratch;
    if (std::getenv("TOVREK_PLATFORM_DIR") == nullptr) {
        char pattern[] = "/tmp/tovrek-store-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return 1;
        }
        scratch = pattern;
        ::setenv("TOVREK_PLATFORM_DIR", scratch.c_str(), 1);
        std::filesystem::create_directories(scratch + "/install/Data");
        tovrek::system::PublishBinDirectory(scratch + "/install/Bin");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!scratch.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
    return 0;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
