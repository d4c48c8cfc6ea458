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

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

uint64_t FieldOf(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    return 0;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- the input file ----

// Terrain of 2 x 2 km with hills, and a building of 20 m on about half of the 50 m blocks.
class Terrain {
public:
    explicit Terrain(uint64_t seed) : m_rng(seed) {}
    void Next(double p[3], bool& building) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        p[0] = u(m_rng) * 2000.0;
        p[1] = u(m_rng) * 2000.0;
        p[2] = 30.0 * std::sin(p[0] / 300.0) * std::cos(p[1] / 250.0) + 5.0 * std::sin(p[0] / 40.0);
        const auto bx = static_cast<uint64_t>(p[0] / 50.0), by = static_cast<uint64_t>(p[1] / 50.0);
        const uint64_t h = (bx * 73856093u) ^ (by * 19349663u);
        building = h % 2 == 0 && std::fmod(p[0], 50.0) < 20.0 && std::fmod(p[1], 50.0) < 20.0;
        if (building) p[2] += 10.0 + static_cast<double>(h % 7) * 5.0 * u(m_rng);
    }
    uint64_t Bits() { return m_rng(); }

private:
    std::mt19937_64 m_rng;
};

template <typename T>
void Put(std::vector<char>& out, T v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

constexpr double kScale = 0.01;
constexpr uint16_t kRecordLength = 34;

void PutHeader(std::vector<char>& out, uint64_t n) {
    out.insert(out.end(), {'L', 'A', 'S', 'F'});
    out.resize(out.size() + 4 + 16, 0);
    Put<uint8_t>(out, 1);
    Put<uint8_t>(out, 2);
    out.resize(out.size() + 64 + 4, 0);
    Put<uint16_t>(out, 227);
    Put<uint32_t>(out, 227);
    Put<uint32_t>(out, 0);
    Put<uint8_t>(out, 3);
    Put<uint16_t>(out, kRecordLength);
    Put<uint32_t>(out, static_cast<uint32_t>(n));
    out.resize(out.size() + 20, 0);
    for (int a = 0; a < 3; ++a) Put<double>(out, kScale);
    out.resize(out.size() + 24, 0);
    const double hi[3] = {2000, 2000, 80}, lo[3] = {0, 0, -40};
    for (int a = 0; a < 3; ++a) {
        Put<double>(out, hi[a]);
        Put<double>(out, lo[a]);
    }
}

void PutPoint(std::vector<char>& out, Terrain& terrain, uint64_t i) {
    double p[3];
    bool building = false;
    terrain.Next(p, building);
    for (double v : p) Put<int32_t>(out, static_cast<int32_t>(std::lround(v / kScale)));
    const uint64_t bits = terrain.Bits();
    Put<uint16_t>(out, static_cast<uint16_t>(bits & 0xFFF));
    Put<uint8_t>(out, 0x09);  // return 1 of 1
    Put<uint8_t>(out, building ? 6 : 2);
    Put<int8_t>(out, static_cast<int8_t>((bits >> 12) % 31 - 15));
    Put<uint8_t>(out, 0);
    Put<uint16_t>(out, static_cast<uint16_t>(i / 1000000));
    Put<double>(out, static_cast<double>(i) * 2e-6);
    const uint16_t grey = static_cast<uint16_t>(building ? 0x9000 : 0x4000 + ((bits >> 20) & 0x3FFF));
    for (int c = 0; c < 3; ++c) Put<uint16_t>(out, static_cast<uint16_t>(grey + (c << 10)));
}

// The file of n points, written once and kept for later runs.
fs::path TerrainFile(const fs::path& dir, uint64_t n) {
    const fs::path path = dir / ("terrain_" + std::to_string(n) + ".las");
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == 227 + n * kRecordLength) return path;
    const fs::path partial = path.string() + ".part";
    std::ofstream out(partial, std::ios::binary);
    std::vector<char> block;
    PutHeader(block, n);
    Terrain terrain(12345);
    for (uint64_t i = 0; i < n; ++i) {
        PutPoint(block, terrain, i);
        if (block.size() >= (8u << 20)) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            block.clear();
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    fs::rename(partial, path);
    return path;
}

// ---- the import ----

struct Mark {
    unsigned step;
    Clock::time_point at;
    double cpu;
    uint64_t peakKiB;
    uint64_t rssKiB;
};

// Marks the Begin of every step of the build (the step-typed Begin forwards to this one).
class StepClock : public ZubPCBuilderObserver {
public:
    using ZubPCBuilderObserver::Begin;
    void Begin(uint64_t total, unsigned step) override {
        Record(step);
        ZubPCBuilderObserver::Begin(total, step);
    }
    std::vector<Mark> marks;

private:
    void Record(unsigned step) {
        marks.push_back({step, Clock::now(), CpuSeconds(), FieldOf("/proc/self/status", "VmHWM:"),
                         FieldOf("/proc/self/status", "VmRSS:")});
    }
};

const char* StepName(unsigned step) {
    switch (step) {
        case 1: return "chunk sort";
        case 2: return "merge";
        case 3: return "duplicate removal";
        case 4: return "subdivision";
        case 5: return "metadata columns";
        case 6: return "accelerator table";
        case 7: return "LOD: node cache, leaves";
        case 30: return "LOD: per-leaf radii";
        case 31: return "LOD: spacing, leaf radii";
        case 33: return "LOD: selection";
        case 34: return "LOD: tree";
        case 35: return "LOD: points";
        case 36: return "LOD: nodes, columns; commit, index";
        case 16: return "point sizes";
        case 8: return "end";
        default: return nullptr;  // counted with the step it runs in
    }
}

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

void PrintStep(const char* name, double seconds, double cpu, uint64_t n, uint64_t peakKiB, uint64_t rssKiB) {
    std::printf("  %-36s %8.3f s %12.0f points/s   CPU %8.3f s (%5.1f cores)   RSS peak so far %7.1f, at the end "
                "%7.1f MiB\n",
                name, seconds, static_cast<double>(n) / seconds, cpu, seconds > 0 ? cpu / seconds : 0.0,
                static_cast<double>(peakKiB) / 1024, static_cast<double>(rssKiB) / 1024);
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
    const uint64_t writtenBefore = FieldOf("/proc/self/io", "wchar: ");
    const uint64_t diskBefore = FieldOf("/proc/self/io", "write_bytes: ");
    ZubPCImportObserver importObserver;
    StepClock steps;
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    const HRESULT hr = cloud.Import(*importer, &importObserver, &steps);
    const auto t1 = Clock::now();
    const double cpu1 = CpuSeconds();
    if (FAILED(hr)) {
        std::fprintf(stderr, "import failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    const uint64_t written = FieldOf("/proc/self/io", "wchar: ") - writtenBefore;
    const uint64_t toDisk = FieldOf("/proc/self/io", "write_bytes: ") - diskBefore;
    const uint64_t peak = FieldOf("/proc/self/status", "VmHWM:");
    const uint64_t stored = DirectoryBytes(repo);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("setting (%c), %u threads: budget %.1f MiB, %llu points in the cloud, %llu nodes\n", quarter ? 'b' : 'a',
                threads ? threads : JexThreads::GetProcessorsNumber(), MiB(budget),
                static_cast<unsigned long long>(cloud.GetPointCount()),
                static_cast<unsigned long long>(cloud.GetNodeCount()));
    // A step lasts from its Begin to the next named step's Begin; the intake until the first.
    const char* current = "intake (LAS read, fill, raw dump)";
    Clock::time_point from = t0;
    double cpuFrom = cpu0;
    for (const Mark& m : steps.marks) {
        const char* name = StepName(m.step);
        if (!name) continue;
        PrintStep(current, std::chrono::duration<double>(m.at - from).count(), m.cpu - cpuFrom, n, m.peakKiB, m.rssKiB);
        current = name;
        from = m.at;
        cpuFrom = m.cpu;
    }
    PrintStep(current, std::chrono::duration<double>(t1 - from).count(), cpu1 - cpuFrom, n, peak,
              FieldOf("/proc/self/status", "VmRSS:"));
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
    const fs::path file = TerrainFile(dir, n);
    std::printf("input: %s, %llu points, %.1f MiB\n", file.string().c_str(), static_cast<unsigned long long>(n),
                MiB(fs::file_size(file)));
    std::fflush(stdout);
    const fs::path repo = dir / ("repository_" + std::to_string(getpid()));
    const pid_t child = fork();
    if (child == 0) _exit(RunImport(file, repo, n, quarter, threads));
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
