// Import benchmark: a generated LAS 1.2 file of point format 3 (terrain with buildings, written
// once into the work directory and kept there, not timed) is imported through
// `ZubPointCloud::Import` at the default settings, point sizes skipped. Prints the wall time,
// points per second, CPU time, peak resident memory, the bytes written and the final repository's
// size, each step of the build with its wall and CPU time, and a digest of the repository. Each run
// is a child process of its own, so that its peak resident memory and its counters are its own.
//
//   import_bench <points> <work dir> [a|b] [threads]
//
// Setting a: the default builder budget; b: `MaxBuilderBytes` a quarter of the records' size.
// Threads: a oneTBB limit (tbb::global_control); 0 or absent: all processors. For a run on one
// processor, start the program under `taskset -c 0`.
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/point_cloud.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "host/environment.h"
#include "importers/importer.h"
#include "support/build_steps.h"
#include "support/process.h"
#include "support/terrain_las.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- the import ----

uint64_t DirectoryBytes(const fs::path& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

// FNV-1a over every file of the repository, by name and content in name order: equal digests of two
// runs mean repositories equal byte for byte.
uint64_t RepositoryDigest(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(bytes[i])) * 0x100000001b3ull;
    };
    std::vector<char> block(1 << 20);
    for (const fs::path& file : files) {
        const std::string name = fs::relative(file, dir).string();
        mix(name.data(), name.size() + 1);
        std::ifstream in(file, std::ios::binary);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            mix(block.data(), static_cast<size_t>(in.gcount()));
        }
    }
    return h;
}

int RunImport(const fs::path& file, const fs::path& repo, uint64_t n, bool quarter, unsigned threads) {
    std::unique_ptr<tbb::global_control> limit;
    if (threads) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    fs::remove_all(repo);
    fs::create_directories(repo);
    ZubPointCloud cloud(0);
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(repo.string())))) return 1;
    ZubPointCloudSettings& settings = cloud.GetSettings();
    settings.SetSkipPointSize(true);
    // A format 3 point in single precision: position 12, colour 4 and 19 bytes of attributes.
    const uint64_t recordBytes = n * 35;
    if (quarter) settings.SetMaxBuilderBytes(recordBytes / 4);
    const uint64_t budget = std::min(2 * recordBytes, settings.GetMaxBuilderBytes());
    std::unique_ptr<ZubPCImporter> importer(cloud.CreateImporter(JexUnicodeString(file.string()), JexUnicodeString("")));
    if (!importer) return 1;
    const uint64_t writtenBefore = zubbench::ProcField("/proc/self/io", "wchar: ");
    const uint64_t diskBefore = zubbench::ProcField("/proc/self/io", "write_bytes: ");
    ZubPCImportObserver importObserver;
    zubbench::StepClock<ZubPCBuilderObserver> steps;
    const double cpu0 = zubbench::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    const HRESULT hr = cloud.Import(*importer, &importObserver, &steps);
    const auto t1 = Clock::now();
    const double cpu1 = zubbench::ProcessCpuSeconds();
    if (FAILED(hr)) {
        std::fprintf(stderr, "import failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    const uint64_t written = zubbench::ProcField("/proc/self/io", "wchar: ") - writtenBefore;
    const uint64_t toDisk = zubbench::ProcField("/proc/self/io", "write_bytes: ") - diskBefore;
    const uint64_t peak = zubbench::PeakResidentKiB();
    const uint64_t stored = DirectoryBytes(repo);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("setting (%c), %u threads: budget %.1f MiB, %llu points in the cloud, %llu nodes\n", quarter ? 'b' : 'a',
                threads ? threads : JexThreads::GetProcessorsNumber(), MiB(budget),
                static_cast<unsigned long long>(cloud.GetPointCount()),
                static_cast<unsigned long long>(cloud.GetNodeCount()));
    // A step lasts from its Begin to the next named step's Begin; the intake until the first.
    zubbench::PrintStages("intake (LAS read, fill, raw dump)", {0, t0, cpu0, 0, 0}, steps.marks,
                          {0, t1, cpu1, peak, zubbench::ResidentKiB()}, n, zubbench::BuildStepName);
    std::printf("  whole import %.3f s, %.0f points/s, CPU %.3f s (%.1f cores), peak RSS %.1f MiB (budget + 25 %%: "
                "%.1f MiB)\n",
                seconds, static_cast<double>(n) / seconds, cpu1 - cpu0, (cpu1 - cpu0) / seconds,
                static_cast<double>(peak) / 1024, MiB(budget) * 1.25);
    std::printf("  written %.1f MiB (%.1f MiB reached the disk), repository %.1f MiB: %.2f times its size\n",
                MiB(written), MiB(toDisk), MiB(stored), static_cast<double>(written) / static_cast<double>(stored));
    std::fflush(stdout);
    cloud.AttachDataRepository(nullptr);
    std::printf("  repository digest %016llx (not timed)\n", static_cast<unsigned long long>(RepositoryDigest(repo)));
    std::fflush(stdout);  // the child ends with _exit, which flushes nothing
    fs::remove_all(repo);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir> [a|b] [threads]\n", argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const fs::path dir = argv[2];
    const bool quarter = argc > 3 && !std::strcmp(argv[3], "b");
    const unsigned threads = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0;
    fs::create_directories(dir);
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nmachine: %u processors, load average %.2f %.2f %.2f\n", JexThreads::GetProcessorsNumber(), load[0],
                load[1], load[2]);
    const fs::path file = zubbench::TerrainFile(dir, n);
    std::printf("input: %s, %llu points, %.1f MiB\n", file.string().c_str(), static_cast<unsigned long long>(n),
                MiB(fs::file_size(file)));
    std::fflush(stdout);
    const fs::path repo = dir / ("repository_" + std::to_string(getpid()));
    return zubbench::RunInChild([&] { return RunImport(file, repo, n, quarter, threads); });
}
