// Build benchmark: generates N points, pushes them into the octree builder in 1 MiB batches and
// runs the build phases (sort, merge, duplicate removal, subdivision, metadata columns,
// accelerator table). Prints points per second for the whole run and per phase, the peak resident
// memory and the bytes read and written, for the default builder budget and for a budget of a
// quarter of the records, each configuration in a child process of its own.
//
// With "cloud" as the sixth argument the points go through a cloud's input buffer instead and its
// release runs the whole build (levels of detail and index included), timed step by step through
// the build's observer.
//
//   builder_bench <points> <work dir> [uniform|terrain|duplicated] [float|double] [a|b] [phases|cloud]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "builder/build_sizing.h"
#include "builder/octree_builder.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "host/environment.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { Uniform, Terrain, Duplicated };

// Kernel counters of this process: peak resident set, bytes through read/write calls and bytes
// that reached the storage device.
struct ProcessFigures {
    uint64_t peakRssKiB = 0;
    uint64_t rchar = 0, wchar = 0, readBytes = 0, writeBytes = 0;
};

ProcessFigures ReadProcessFigures() {
    ProcessFigures f;
    f.peakRssKiB = zubbench::PeakResidentKiB();
    f.rchar = zubbench::ProcField("/proc/self/io", "rchar: ");
    f.wchar = zubbench::ProcField("/proc/self/io", "wchar: ");
    f.readBytes = zubbench::ProcField("/proc/self/io", "read_bytes: ");
    f.writeBytes = zubbench::ProcField("/proc/self/io", "write_bytes: ");
    return f;
}

// Points of one kind, generated batch by batch so that the cloud itself is never held in memory.
class Generator {
public:
    Generator(Kind kind, uint64_t total) : m_kind(kind), m_total(total), m_rng(12345) {}

    void Next(double p[3]) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        switch (m_kind) {
            case Kind::Uniform:
                for (int a = 0; a < 3; ++a) p[a] = u(m_rng) * 1000.0;
                break;
            case Kind::Terrain: {
                p[0] = u(m_rng) * 2000.0;
                p[1] = u(m_rng) * 2000.0;
                p[2] = 30.0 * std::sin(p[0] / 300.0) * std::cos(p[1] / 250.0) + 5.0 * std::sin(p[0] / 40.0);
                // Blocks of 50 m with a 20 m building on about half of them.
                const auto bx = static_cast<uint64_t>(p[0] / 50.0), by = static_cast<uint64_t>(p[1] / 50.0);
                const uint64_t h = (bx * 73856093u) ^ (by * 19349663u);
                if (h % 2 == 0 && std::fmod(p[0], 50.0) < 20.0 && std::fmod(p[1], 50.0) < 20.0)
                    p[2] += 10.0 + static_cast<double>(h % 7) * 5.0 * u(m_rng);
                break;
            }
            case Kind::Duplicated: {
                // About ten copies of every position.
                std::mt19937_64 cell(m_rng() % std::max<uint64_t>(1, m_total / 10));
                for (int a = 0; a < 3; ++a) p[a] = static_cast<double>(cell() % 1000000) * 0.001;
                break;
            }
        }
    }

private:
    Kind m_kind;
    uint64_t m_total;
    std::mt19937_64 m_rng;
};

template <typename T>
void Register(ZubPCMetaDataInfo& layout) {
    // 28-byte records in both precisions.
    layout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
    layout.RegisterMetaData("DEF_COLOR", 4);
    if (sizeof(T) == 4) {
        layout.RegisterMetaData("INTENSITY", 2);
        layout.RegisterMetaData("CLASSIFICATION", 2);
        layout.RegisterMetaData("GPS_TIME", 8);
    }
}

struct Phase {
    std::string name;
    double seconds;
    double peakMiB = 0;  // the process's peak resident memory when the phase ended (0: not read)
    double rssMiB = 0;   // its resident memory then
    double cpuSeconds = -1;  // processor time of the whole process during the phase (-1: not read)
};

// One batch of m records: generated positions, a colour, the other columns zero.
template <typename T>
void MakeBatch(Generator& gen, char* records, uint64_t m, uint32_t rs, uint32_t colourOffset, uint64_t first) {
    for (uint64_t i = 0; i < m; ++i) {
        double p[3];
        gen.Next(p);
        const T t[3] = {static_cast<T>(p[0]), static_cast<T>(p[1]), static_cast<T>(p[2])};
        char* r = records + i * rs;
        std::memset(r, 0, rs);
        std::memcpy(r, t, sizeof(t));
        const uint32_t colour = static_cast<uint32_t>(first + i) * 2654435761u;
        std::memcpy(r + colourOffset, &colour, 4);
    }
}

// Times every observer step of a whole build: a step lasts until the next one begins.
class StepClock : public ZubPCBuilderObserver {
public:
    void Begin(uint64_t, Step step) override { Mark(step); }
    void Begin(uint64_t, unsigned step) override { Mark(step); }
    struct Mark_ {
        unsigned step;
        Clock::time_point at;
        uint64_t peakKiB;
        uint64_t rssKiB;
        double cpuSeconds;
    };
    std::vector<Mark_> marks;

private:
    void Mark(unsigned step) {
        marks.push_back({step, Clock::now(), ReadProcessFigures().peakRssKiB, zubbench::ResidentKiB(),
                         zubbench::ProcessCpuSeconds()});
    }
};

void PrintFigures(const std::vector<Phase>& phases, uint64_t n, uint64_t budget) {
    double total = 0;
    for (const auto& p : phases) {
        total += p.seconds;
        std::printf("  %-32s %8.3f s %12.0f points/s", p.name.c_str(), p.seconds, static_cast<double>(n) / p.seconds);
        if (p.peakMiB > 0) std::printf("   peak RSS so far %8.1f MiB, at the end %8.1f MiB", p.peakMiB, p.rssMiB);
        if (p.cpuSeconds >= 0) std::printf("   CPU %8.3f s", p.cpuSeconds);
        std::printf("\n");
    }
    std::printf("  %-32s %8.3f s %12.0f points/s\n", "whole run", total, static_cast<double>(n) / total);
    const ProcessFigures f = ReadProcessFigures();
    std::printf("  peak RSS %.1f MiB (budget + 25%%: %.1f MiB); read %.1f MiB (%.1f MiB from disk), written %.1f MiB "
                "(%.1f MiB to disk)\n",
                static_cast<double>(f.peakRssKiB) / 1024, static_cast<double>(budget) * 1.25 / (1 << 20),
                static_cast<double>(f.rchar) / (1 << 20), static_cast<double>(f.readBytes) / (1 << 20),
                static_cast<double>(f.wchar) / (1 << 20), static_cast<double>(f.writeBytes) / (1 << 20));
    std::fflush(stdout);
}

const char* KindName(Kind kind) {
    static const char* kinds[] = {"uniform", "terrain", "duplicated"};
    return kinds[static_cast<int>(kind)];
}

bool Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return true;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return false;
}

template <typename T>
int Run(uint64_t n, const std::string& dir, Kind kind, bool outOfCore) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    ZubPCMetaDataInfo layout;
    Register<T>(layout);
    const uint32_t rs = layout.GetTotalMetaDataSize();
    ZubPCLocalDataRepository repository(JexUnicodeString(dir), true);
    ZubPCOctreeBuilder<T> builder(&layout, &repository);
    ZubPointCloudSettings settings;
    const uint64_t maxBytes = outOfCore ? n * rs / 4 : settings.GetMaxBuilderBytes();
    std::vector<Phase> phases;
    auto timed = [&](const char* name, auto&& body) {
        const auto t0 = Clock::now();
        const HRESULT hr = body();
        phases.push_back({name, std::chrono::duration<double>(Clock::now() - t0).count()});
        return Check(hr, name);
    };

    Generator gen(kind, n);
    const uint64_t batch = (1 << 20) / rs;
    std::vector<char> records(batch * rs);
    const uint32_t colourOffset = layout.GetColorOffset();
    double appendSeconds = 0;
    HRESULT intakeResult = [&]() -> HRESULT {
        for (uint64_t done = 0; done < n;) {
            const uint64_t m = std::min(batch, n - done);
            MakeBatch<T>(gen, records.data(), m, rs, colourOffset, done);
            done += m;
            const auto t0 = Clock::now();
            const HRESULT hr = builder.Append(records.data(), m * rs, done == n);
            appendSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            ZUB_RETURN_IF_FAILED(hr);
        }
        return S_OK;
    }();
    if (!Check(intakeResult, "intake")) return 1;
    phases.push_back({"intake (Append)", appendSeconds});
    std::vector<char>().swap(records);

    ZubPCBuildParameters parameters;
    parameters.maxLeafPoints = settings.GetMaxBuilderLeafPoints();
    ZubPCBuildSizing s;
    const unsigned processors = JexThreads::GetProcessorsNumber();
    bool ok = timed("prepare", [&] {
        ZUB_RETURN_IF_FAILED(builder.PrepareBuild(parameters));
        ZUB_RETURN_IF_FAILED(builder.RefitMorton());
        return ComputeBuildSizing(rs, builder.GetPointCount(), maxBytes, processors, s);
    });
    ok = ok && timed("chunk sort", [&] { return builder.SortChunks(s.chunkCount, s.pointsPerChunk, s.lastChunkPoints, s.threads); });
    ok = ok && timed("merge", [&] {
        const HRESULT hr = builder.MergeChunks(s.budget, s.chunkCount, s.lastChunkPoints, s.pointsPerChunk);
        for (uint32_t c = 0; c < s.chunkCount; ++c)
            repository.RemoveTemporaryStream(JexUnicodeString(std::string("T_SORTED_") + std::to_string(c)));
        return hr;
    });
    ok = ok && timed("duplicate removal", [&] {
        uint64_t kept = 0;
        ZUB_RETURN_IF_FAILED(builder.RemoveDuplicatePoints(s.pointsPerChunk, kept));
        ZUB_RETURN_IF_FAILED(repository.RemoveTemporaryStream(JexUnicodeString("SORTED")));
        ZUB_RETURN_IF_FAILED(repository.RenameTemporaryStream(JexUnicodeString("SORTED_TMP"), JexUnicodeString("SORTED")));
        builder.SetPointCount(kept);
        return S_OK;
    });
    ok = ok && timed("subdivision", [&] {
        const HRESULT hr = builder.BuildNodes();
        builder.ReleaseSubdivisionStreams();
        return hr;
    });
    ok = ok && timed("metadata columns", [&] {
        const HRESULT hr = builder.WriteMetaDataColumns(s.budget);
        repository.RemoveTemporaryStream(JexUnicodeString("SORTED"));
        return hr;
    });
    ok = ok && timed("accelerator table", [&] {
        const HRESULT hr = builder.WriteAcceleratorTable(nullptr);
        repository.RemoveTemporaryStream(JexUnicodeString("tmp_OCTREE_NODES"));
        return hr;
    });
    if (!ok) return 1;

    double sortMerge = 0;
    for (const auto& p : phases)
        if (p.name == "chunk sort" || p.name == "merge" || p.name == "subdivision") sortMerge += p.seconds;
    std::printf("%s %s, %llu points of %u bytes, setting (%c), builder phases: budget %.1f MiB, %u sort threads, "
                "%u chunks, %llu points kept, %llu nodes\n",
                KindName(kind), sizeof(T) == 4 ? "float" : "double", static_cast<unsigned long long>(n), rs,
                outOfCore ? 'b' : 'a', static_cast<double>(s.budget) / (1 << 20), s.threads, s.chunkCount,
                static_cast<unsigned long long>(builder.GetPointCount()),
                static_cast<unsigned long long>(builder.GetNodeCount()));
    std::printf("  %-32s %8.3f s %12.0f points/s\n", "(sort+merge+subdiv)", sortMerge, static_cast<double>(n) / sortMerge);
    PrintFigures(phases, n, s.budget);
    return 0;
}

// The whole build as a client runs it: a cloud, one input buffer filled batch by batch, and its
// release, which builds; the steps are timed through the observer.
template <typename T>
int RunCloud(uint64_t n, const std::string& dir, Kind kind, bool outOfCore) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    ZubPointCloud cloud{0};
    if (!Check(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), "attach")) return 1;
    bool ok = Check(cloud.RegisterPosition(sizeof(T) == 4 ? zubpc::SINGLE_PRECISION : zubpc::DOUBLE_PRECISION), "position");
    ok = ok && Check(cloud.RegisterColor(), "colour");
    if (sizeof(T) == 4) {
        ok = ok && Check(cloud.RegisterMetaData("INTENSITY", 2), "intensity");
        ok = ok && Check(cloud.RegisterMetaData("CLASSIFICATION", 2), "classification");
        ok = ok && Check(cloud.RegisterMetaData("GPS_TIME", 8), "time");
    }
    if (!ok) return 1;
    const ZubPCMetaDataInfo& layout = cloud.GetImpl()->GetMetaDataInfo();
    const uint32_t rs = layout.GetTotalMetaDataSize();
    ZubPointCloudSettings& settings = cloud.GetSettings();
    if (outOfCore) settings.SetMaxBuilderBytes(n * rs / 4);
    const uint64_t budget = std::min(2 * n * rs, settings.GetMaxBuilderBytes());
    ZubPCInputBuffer* buffer = nullptr;
    if (!Check(cloud.CreateInputBuffer(buffer), "input buffer")) return 1;
    Generator gen(kind, n);
    const uint64_t batch = (1 << 20) / rs;
    std::vector<char> records(batch * rs);
    double appendSeconds = 0;
    for (uint64_t done = 0; done < n;) {
        const uint64_t m = std::min(batch, n - done);
        MakeBatch<T>(gen, records.data(), m, rs, layout.GetColorOffset(), done);
        done += m;
        const auto t0 = Clock::now();
        HRESULT hr = buffer->FillInterleavedData(records.data(), static_cast<uint32_t>(m));
        if (SUCCEEDED(hr)) hr = buffer->Append();
        appendSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!Check(hr, "append")) return 1;
    }
    StepClock clock;
    const auto t0 = Clock::now();
    const double cpu0 = zubbench::ProcessCpuSeconds();
    const HRESULT built = cloud.ReleaseInputBuffer(buffer, &clock);
    const auto t1 = Clock::now();
    const double cpu1 = zubbench::ProcessCpuSeconds();
    if (!Check(built, "build")) return 1;
    std::vector<Phase> phases{{"intake (input buffer)", appendSeconds}};
    static const std::pair<unsigned, const char*> names[] = {
        {1, "chunk sort"}, {2, "merge"}, {3, "duplicate removal"}, {4, "subdivision"}, {5, "metadata columns"},
        {6, "accelerator table"}, {7, "LOD: node cache, leaves"}, {30, "LOD: per-leaf radii"},
        {31, "LOD: spacing, leaf radii"}, {33, "LOD: selection"}, {34, "LOD: tree"}, {35, "LOD: points"},
        {36, "LOD: nodes, columns; commit, index"}, {16, "point sizes"}, {8, "end"}};
    // Steps without a name here count towards the step they run in.
    auto nameOf = [&](unsigned step) -> std::string {
        for (const auto& [s, name] : names)
            if (s == step) return name;
        return {};
    };
    Clock::time_point from = t0;
    double cpuFrom = cpu0;
    std::string current = "release before the sort";
    for (const auto& mark : clock.marks) {
        const std::string name = nameOf(mark.step);
        if (name.empty()) continue;
        phases.push_back({current, std::chrono::duration<double>(mark.at - from).count(),
                          static_cast<double>(mark.peakKiB) / 1024, static_cast<double>(mark.rssKiB) / 1024,
                          mark.cpuSeconds - cpuFrom});
        current = name;
        from = mark.at;
        cpuFrom = mark.cpuSeconds;
    }
    phases.push_back({current, std::chrono::duration<double>(t1 - from).count(),
                      static_cast<double>(ReadProcessFigures().peakRssKiB) / 1024,
                      static_cast<double>(zubbench::ResidentKiB()) / 1024, cpu1 - cpuFrom});
    std::printf("%s %s, %llu points of %u bytes, setting (%c), whole build through the input buffer: budget %.1f MiB, "
                "%llu points in the cloud, %llu nodes\n",
                KindName(kind), sizeof(T) == 4 ? "float" : "double", static_cast<unsigned long long>(n), rs,
                outOfCore ? 'b' : 'a', static_cast<double>(budget) / (1 << 20),
                static_cast<unsigned long long>(cloud.GetPointCount()),
                static_cast<unsigned long long>(cloud.GetImpl()->GetNodeCount()));
    PrintFigures(phases, n, budget);
    return 0;
}

int RunOne(uint64_t n, const std::string& dir, Kind kind, bool dbl, bool outOfCore, bool whole) {
    if (whole) return dbl ? RunCloud<double>(n, dir, kind, outOfCore) : RunCloud<float>(n, dir, kind, outOfCore);
    return dbl ? Run<double>(n, dir, kind, outOfCore) : Run<float>(n, dir, kind, outOfCore);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir> [uniform|terrain|duplicated] [float|double] [a|b] [phases|cloud]\n",
                     argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    // A directory of this run's own, so that two runs never share streams.
    const std::string dir = std::string(argv[2]) + "/zubpc_builder_bench_" + std::to_string(getpid());
    std::vector<Kind> kinds = {Kind::Uniform, Kind::Terrain, Kind::Duplicated};
    std::vector<bool> precisions = {false, true}, modes = {false, true};
    if (argc > 3) kinds = {!std::strcmp(argv[3], "terrain") ? Kind::Terrain
                           : !std::strcmp(argv[3], "duplicated") ? Kind::Duplicated : Kind::Uniform};
    if (argc > 4) precisions = {!std::strcmp(argv[4], "double")};
    if (argc > 5) modes = {!std::strcmp(argv[5], "b")};
    const bool whole = argc > 6 && !std::strcmp(argv[6], "cloud");
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    std::fflush(stdout);
    int failures = 0;
    for (Kind kind : kinds)
        for (bool dbl : precisions)
            for (bool outOfCore : modes) {
                // A child per configuration, so that each peak resident figure is its own.
                failures += zubbench::RunInChild([&] { return RunOne(n, dir, kind, dbl, outOfCore, whole); }) != 0;
            }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures ? 1 : 0;
}
