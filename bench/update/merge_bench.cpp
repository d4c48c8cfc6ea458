// Merge benchmark: `ZubPointCloud::Update` of an existing cloud of N points with a scan of M
// points, the merge phase and the pruning phase timed on their own by wrapping the default phases.
// The existing cloud is a grid of grey points on a gentle surface (float positions and colours),
// built once and kept in the work directory; every run works on a copy of its directory. Each
// configuration runs in a child process of its own (its peak resident memory is its own):
//
// - merge, scan type 1: a grid of the same spacing, half over the existing cloud on the very same
//   positions (they are known and stay out), half beyond its edge (they enter);
// - merge, scan type 2 with a box editable area: the existing positions of a block seen again,
//   every fifth recoloured, and new points between them; only the box's recoloured and new points
//   enter and the box's old points of the recoloured positions go;
//   both with one thread (tbb::global_control) and with all, each on its own copy: merge seconds,
//   records the new version appended per second, the speed-up, and whether the two copies end
//   byte for byte the same (every file but "index" and the pruning's scratch column);
// - small: a patch of N/50 new points over about 2 % of the cloud's area (scan type 1): the
//   records appended against the points of the existing leaves whose boxes meet the scan's box
//   plus the points that entered.
//
// After every update no interleaved scratch stream may be left in the repository.
//
//   merge_bench <existing points> <scan points> <work dir> [merge,small]
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/query_expression.h"
#include "cloud/spatial_queries.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "importers/importer.h"
#include "support/build_steps.h"
#include "support/generated_cloud.h"
#include "support/process.h"
#include "update/updater.h"

namespace {

using zubbench::Clock;
using zubbench::Seconds;
namespace fs = std::filesystem;

double MiB(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// ---- the clouds ----

constexpr double kSpacing = 0.1;  // metres between grid points
constexpr uint8_t kGrey[4] = {120, 120, 120, 255};
constexpr uint8_t kRed[4] = {220, 30, 30, 255};

struct Point {
    float xyz[3];
    const uint8_t* rgba;
};

// A grid position (half-integer indices lie between grid points) on the surface.
Point At(double i, double j, const uint8_t* rgba) {
    const double x = i * kSpacing, y = j * kSpacing;
    const double z = 5.0 * std::sin(x / 50.0) * std::cos(y / 70.0);
    return {{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}, rgba};
}

// What a cloud or a scan holds: point `k` of `count`.
class Layout {
public:
    virtual ~Layout() = default;
    virtual uint64_t Count() const = 0;
    virtual Point Get(uint64_t k) const = 0;
};

// The existing cloud: rows of `side` grid points from the origin.
class ExistingGrid : public Layout {
public:
    explicit ExistingGrid(uint64_t points)
        : m_points(points), m_side(static_cast<uint64_t>(std::ceil(std::sqrt(double(points))))) {}
    uint64_t Count() const override { return m_points; }
    Point Get(uint64_t k) const override { return At(double(k % m_side), double(k / m_side), kGrey); }
    uint64_t Side() const { return m_side; }

private:
    uint64_t m_points, m_side;
};

// A square block of grid points from (i0, j0), `width` on a side, shifted by `shift` cells.
class Block : public Layout {
public:
    Block(int64_t i0, int64_t j0, uint64_t width, double shift = 0)
        : m_i0(i0), m_j0(j0), m_width(width), m_shift(shift) {}
    uint64_t Count() const override { return m_width * m_width; }
    Point Get(uint64_t k) const override {
        return At(double(m_i0 + int64_t(k % m_width)) + m_shift, double(m_j0 + int64_t(k / m_width)) + m_shift,
                  kGrey);
    }

private:
    int64_t m_i0, m_j0;
    uint64_t m_width;
    double m_shift;
};

// The points of a block seen again, every fifth recoloured, and after every other one a new
// point in the middle of its cell.
class RecolouredBlock : public Layout {
public:
    RecolouredBlock(int64_t i0, int64_t j0, uint64_t width) : m_i0(i0), m_j0(j0), m_width(width) {}
    uint64_t Count() const override { return m_width * m_width + (m_width * m_width + 1) / 2; }
    Point Get(uint64_t k) const override {
        const uint64_t cells = m_width * m_width;
        if (k >= cells) {
            const uint64_t c = 2 * (k - cells);
            return At(double(m_i0 + int64_t(c % m_width)) + 0.5, double(m_j0 + int64_t(c / m_width)) + 0.5, kRed);
        }
        const uint64_t i = k % m_width, j = k / m_width;
        return At(double(m_i0 + int64_t(i)), double(m_j0 + int64_t(j)), (i + j) % 5 == 0 ? kRed : kGrey);
    }

private:
    int64_t m_i0, m_j0;
    uint64_t m_width;
};

class LayoutImporter : public zubbench::GeneratedImporter {
public:
    explicit LayoutImporter(const Layout& layout) : GeneratedImporter(layout.Count()), m_layout(layout) {}

protected:
    HRESULT Start(ZubPointCloudImpl& cloud) override {
        m_next = 0;
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        return cloud.RegisterColor();
    }
    uint32_t RecordSize() const override { return 16; }
    std::vector<std::string> Columns() const override { return {"DEF_POSITION", "DEF_COLOR"}; }
    void Generate(char* record, uint32_t) override {
        const Point p = m_layout.Get(m_next++);
        std::memcpy(record, p.xyz, 12);
        std::memcpy(record + 12, p.rgba, 4);
    }

private:
    const Layout& m_layout;
    uint64_t m_next = 0;
};

// The box of a layout's points.
void Bounds(const Layout& layout, double (&min)[3], double (&max)[3]) {
    for (int a = 0; a < 3; ++a) min[a] = 1e300, max[a] = -1e300;
    for (uint64_t k = 0; k < layout.Count(); ++k) {
        const Point p = layout.Get(k);
        for (int a = 0; a < 3; ++a) {
            min[a] = std::min(min[a], double(p.xyz[a]));
            max[a] = std::max(max[a], double(p.xyz[a]));
        }
    }
}

// ---- the timed phases ----

struct PhaseTimes {
    double mergeSeconds = 0, mergeCpu = 0, pruneSeconds = 0;
    uint64_t appended = 0, payloadAdded = 0;
    bool merged = false;
};
PhaseTimes g_times;

// The updater's steps; the merge's own beginning and end are marked beside them.
using UpdateClock = zubbench::StepClock<ZubPCUpdaterObserver>;
UpdateClock* g_clock = nullptr;
constexpr unsigned kMergeStart = 3001, kMergeEnd = 3002;

const char* MergeStageName(unsigned step) {
    switch (step) {
        case ZubPCBuilderObserver::kMergeDispatch: return "merge dispatch";
        case ZubPCBuilderObserver::kOverlayRefit: return "overlay refit";
        case ZubPCBuilderObserver::kWritePoints: return "slicing, points written";
        case ZubPCBuilderObserver::kWriteNodeRecords: return "node records";
        default: return nullptr;
    }
}

// The merge's stages, from its own marks.
void PrintMergeStages(const UpdateClock& clock, uint64_t records) {
    const zubbench::StepMark *start = nullptr, *end = nullptr;
    std::vector<zubbench::StepMark> inside;
    for (const auto& m : clock.marks) {
        if (m.step == kMergeStart) start = &m;
        else if (m.step == kMergeEnd) end = &m;
        else if (start && !end) inside.push_back(m);
    }
    if (start && end) zubbench::PrintStages("overlay of the two trees", *start, inside, *end, records, MergeStageName);
}

HRESULT TimedMerge(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& scan, uint64_t& total,
                   ZubPCAcceleratorContainer& accelerator) {
    const uint64_t before = total;
    if (g_clock) g_clock->Mark(kMergeStart);
    const double cpu = zubbench::ProcessCpuSeconds();
    const auto start = Clock::now();
    const HRESULT hr = ZubPCUpdater::DefaultPhases().mergeFloat(updater, iteration, scan, total, accelerator);
    g_times.mergeSeconds = Seconds(start);
    g_times.mergeCpu = zubbench::ProcessCpuSeconds() - cpu;
    if (g_clock) g_clock->Mark(kMergeEnd);
    g_times.appended = total - before;
    g_times.payloadAdded = iteration.GetAcceleratorPayload().addedPoints;
    g_times.merged = hr == S_OK;
    return hr;
}

HRESULT TimedPrune(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& scan) {
    const auto start = Clock::now();
    const HRESULT hr = ZubPCUpdater::DefaultPhases().pruneFloat(updater, iteration, scan);
    g_times.pruneSeconds = Seconds(start);
    return hr;
}

// ---- one update ----

struct Run {
    uint32_t scanType = 1;
    const Layout* scan = nullptr;
    double resolution = kSpacing;
    bool box = false;
    double boxMin[3] = {0, 0, 0}, boxMax[3] = {0, 0, 0};
    bool oneThread = false;
    fs::path dir;  // its own copy of the existing cloud
};

// Names of files under `root` that hold `part`.
std::vector<std::string> FilesNamed(const fs::path& root, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().find(part) != std::string::npos) out.push_back(entry.path().string());
    return out;
}

// The update of the copy in `run.dir`; the result is written to `run.dir`/result.
int RunUpdate(const Run& run) {
    std::optional<tbb::global_control> threads;
    if (run.oneThread) threads.emplace(tbb::global_control::max_allowed_parallelism, 1);
    ZubPointCloud cloud(0);
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString((run.dir / "repository").string())))) return 1;
    const uint64_t versionBefore = cloud.GetPointCount(), allBefore = cloud.GetAllUpdateIterationPointCount();
    ZubPCUpdater::Phases phases;
    phases.mergeFloat = &TimedMerge;
    phases.pruneFloat = &TimedPrune;
    ZubPCUpdater::SetPhases(phases);

    LayoutImporter importer(*run.scan);
    { std::ofstream(run.dir / "scan.txt") << "x\n"; }
    ZubPCLocalStorage storage(JexUnicodeString(run.dir.string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
    std::unique_ptr<ZubPCQueryReversePolishExpression> area;
    zubpc::UpdateInput input;
    if (run.box) {
        area = std::make_unique<ZubPCQueryReversePolishExpression>();
        area->PushBackOperand(new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, run.boxMin, run.boxMax));
        input.SetEditableArea(area.get());
    }
    zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(run.scanType));
    config.SetResolutionDistance(run.resolution);
    if (run.scanType == 2) config.SetMaximumDeltaE(10.0);
    UpdateClock clock;
    g_clock = &clock;
    const auto start = Clock::now();
    const HRESULT hr = cloud.Update(1, importer, input, config, nullptr, &clock);
    const double seconds = Seconds(start);
    const uint64_t versionAfter = cloud.GetPointCount(), allAfter = cloud.GetAllUpdateIterationPointCount();
    const size_t interleaved = FilesNamed(run.dir / "repository", "T_UPD_INTERLEAVED_").size();
    std::printf("  %s: update 0x%08X in %.2f s; version points %llu -> %llu, all versions %llu -> %llu\n",
                run.oneThread ? "1 thread  " : "all threads", static_cast<unsigned>(hr), seconds,
                static_cast<unsigned long long>(versionBefore), static_cast<unsigned long long>(versionAfter),
                static_cast<unsigned long long>(allBefore), static_cast<unsigned long long>(allAfter));
    const double rate = double(g_times.appended) / g_times.mergeSeconds;
    std::printf("    merge %.3f s (CPU %.1f s), %llu records appended (payload %llu), %.2f M records/s; pruning "
                "%.3f s; peak RSS %.1f MiB; interleaved streams left: %zu\n",
                g_times.mergeSeconds, g_times.mergeCpu, static_cast<unsigned long long>(g_times.appended),
                static_cast<unsigned long long>(g_times.payloadAdded), rate / 1e6, g_times.pruneSeconds,
                MiB(zubbench::PeakResidentKiB()), interleaved);
    PrintMergeStages(clock, g_times.appended);
    std::ofstream(run.dir / "result") << g_times.mergeSeconds << " " << g_times.appended << " "
                                      << (versionAfter - versionBefore) << "\n";
    const bool ok = hr == S_OK && g_times.merged && g_times.appended == g_times.payloadAdded &&
                    allAfter - allBefore == g_times.appended && interleaved == 0;
    return ok ? 0 : 1;
}

struct Result {
    double seconds = 0;
    uint64_t appended = 0;
    int64_t entered = 0;
};

Result ReadResult(const fs::path& dir) {
    Result r;
    std::ifstream(dir / "result") >> r.seconds >> r.appended >> r.entered;
    return r;
}

// A fresh copy of the existing cloud's repository in `dir`.
bool CopyExisting(const fs::path& existing, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    fs::copy(existing / "repository", dir / "repository", fs::copy_options::recursive, ec);
    return !ec;
}

bool IsCompared(const std::string& name) { return name != "index" && name.rfind("DEF_UPD_PRUNING_", 0) != 0; }

bool SameBytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
    }
    return true;
}

// Whether the two repositories hold the same compared files, byte for byte; prints the others.
bool SameStreams(const fs::path& a, const fs::path& b) {
    auto names = [](const fs::path& root) {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && IsCompared(entry.path().filename().string()))
                out.push_back(fs::relative(entry.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto na = names(a), nb = names(b);
    if (na != nb) {
        std::printf("    the two repositories hold different files (%zu and %zu)\n", na.size(), nb.size());
        return false;
    }
    bool same = true;
    for (const auto& name : na)
        if (!SameBytes(a / name, b / name)) {
            std::printf("    %s differs\n", name.c_str());
            same = false;
        }
    std::printf("    %zu files compared\n", na.size());
    return same;
}

// ---- the configurations ----

struct Setup {
    uint64_t existingPoints = 0, scanPoints = 0;
    fs::path work, existingDir;
};

int BuildExisting(const Setup& s) {
    ZubPointCloud cloud(0);
    ExistingGrid grid(s.existingPoints);
    LayoutImporter importer(grid);
    if (!zubbench::BuildOnce(cloud, s.existingDir, importer, s.existingPoints)) {
        std::fprintf(stderr, "building the existing cloud failed\n");
        return 1;
    }
    std::printf("existing cloud: %llu points, %llu nodes; peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(cloud.GetPointCount()),
                static_cast<unsigned long long>(cloud.GetNodeCount()), MiB(zubbench::PeakResidentKiB()));
    return 0;
}

// Scan type `scanType` with one thread and with all, each on its own copy; 0 when both met
// their checks.
int MergeBoth(const Setup& s, Run run, const char* what) {
    const uint32_t all = JexThreads::GetProcessorsNumber();
    std::printf("\nmerge, %s: %llu scan points\n", what, static_cast<unsigned long long>(run.scan->Count()));
    Result results[2];
    fs::path dirs[2];
    int failures = 0;
    for (int t = 0; t < 2; ++t) {
        run.oneThread = t == 0;
        run.dir = dirs[t] = s.work / ("run_" + std::to_string(run.scanType) + (t == 0 ? "_one" : "_all"));
        if (!CopyExisting(s.existingDir, run.dir)) return 1;
        std::printf("  load average %.2f\n", zubbench::LoadAverage());
        failures += zubbench::RunInChild([&] { return RunUpdate(run); });
        results[t] = ReadResult(run.dir);
    }
    const double one = double(results[0].appended) / results[0].seconds;
    const double many = double(results[1].appended) / results[1].seconds;
    std::printf("  %s: merge %.3f s with 1 thread, %.3f s with %u; %.2f and %.2f M written records/s; speed-up "
                "%.2fx\n",
                what, results[0].seconds, results[1].seconds, all, one / 1e6, many / 1e6, many / one);
    const bool same = SameStreams(dirs[0] / "repository", dirs[1] / "repository");
    std::printf("  output streams of 1 thread and all threads: %s\n", same ? "byte-identical" : "DIFFERENT");
    std::printf("  targets: >= 5 M records/s %s, >= 8x the 1-thread rate %s\n", many >= 5e6 ? "met" : "missed",
                many >= 8 * one ? "met" : "missed");
    for (const auto& dir : dirs) fs::remove_all(dir);
    return failures + (same ? 0 : 1);
}

// The points of the existing cloud's leaves whose boxes meet the box.
uint64_t TouchedLeafPoints(const fs::path& existing, const double (&min)[3], const double (&max)[3],
                           uint64_t& touched, uint64_t& leaves) {
    ZubPointCloud cloud(0);
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString((existing / "repository").string())))) return 0;
    uint64_t points = 0;
    touched = leaves = 0;
    for (uint64_t id = 0; id < cloud.GetNodeCount(); ++id) {
        const ZubPointCloudNode node = cloud.GetNode(id);
        if (node.HasChildren()) continue;
        ++leaves;
        double lo[3], hi[3];
        if (!node.GetBoundingBox(lo, hi)) continue;
        bool meets = true;
        for (int a = 0; a < 3; ++a) meets = meets && lo[a] <= max[a] && hi[a] >= min[a];
        if (!meets) continue;
        ++touched;
        points += node.GetClusterPoints();
    }
    return points;
}

int SmallUpdate(const Setup& s, const ExistingGrid& grid) {
    // N/50 points at the cloud's density: about 2 % of its area, between its points.
    const auto width = static_cast<uint64_t>(std::sqrt(double(s.existingPoints) / 50.0));
    const auto rows = static_cast<int64_t>(s.existingPoints / grid.Side());
    Block patch(int64_t(grid.Side()) / 3, rows / 3, width, 0.5);  // between the existing points
    Run run;
    run.scan = &patch;
    run.resolution = 0.2 * kSpacing;
    run.dir = s.work / "run_small";
    double min[3], max[3];
    Bounds(patch, min, max);
    uint64_t touched = 0, leaves = 0;
    const uint64_t kept = TouchedLeafPoints(s.existingDir, min, max, touched, leaves);
    std::printf("\nsmall update: %llu scan points; %llu of %llu leaves (%.2f %%) meet its box, holding %llu points\n",
                static_cast<unsigned long long>(patch.Count()), static_cast<unsigned long long>(touched),
                static_cast<unsigned long long>(leaves), 100.0 * double(touched) / double(leaves),
                static_cast<unsigned long long>(kept));
    if (!CopyExisting(s.existingDir, run.dir)) return 1;
    std::printf("  load average %.2f\n", zubbench::LoadAverage());
    int failures = zubbench::RunInChild([&] { return RunUpdate(run); });
    const Result r = ReadResult(run.dir);
    const double bound = double(kept) + double(r.entered);
    std::printf("  appended %llu records against %llu kept + %lld entering = %.0f: ratio %.3f (target <= 1.2: %s)\n",
                static_cast<unsigned long long>(r.appended), static_cast<unsigned long long>(kept),
                static_cast<long long>(r.entered), bound, double(r.appended) / bound,
                double(r.appended) <= 1.2 * bound ? "met" : "missed");
    fs::remove_all(run.dir);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <existing points> <scan points> <work dir> [merge,small]\n", argv[0]);
        return 2;
    }
    Setup s;
    s.existingPoints = std::strtoull(argv[1], nullptr, 10);
    s.scanPoints = std::strtoull(argv[2], nullptr, 10);
    s.work = argv[3];
    const std::string parts = argc > 4 ? argv[4] : "merge,small";
    s.existingDir = s.work / ("existing_" + std::to_string(s.existingPoints));
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\nmachine: %u processors, load average %.2f\n", JexThreads::GetProcessorsNumber(),
                zubbench::LoadAverage());
    fs::create_directories(s.work);
    if (zubbench::RunInChild([&] { return BuildExisting(s); }) != 0) return 1;

    const ExistingGrid grid(s.existingPoints);
    const auto side = static_cast<int64_t>(grid.Side());
    const auto rows = static_cast<int64_t>(s.existingPoints / grid.Side());
    int failures = 0;
    if (parts.find("merge") != std::string::npos) {
        // Scan type 1: half over the cloud's last columns, half beyond its edge.
        const auto width = static_cast<uint64_t>(std::sqrt(double(s.scanPoints)));
        Block edge(side - int64_t(width / 2), std::max<int64_t>(0, (rows - int64_t(width)) / 2), width);
        Run one;
        one.scanType = 1;
        one.scan = &edge;
        failures += MergeBoth(s, one, "scan type 1");

        // Scan type 2: a block inside the cloud, its middle quarter the editable box.
        const auto inner = static_cast<uint64_t>(std::sqrt(double(s.scanPoints) / 1.5));
        const int64_t i0 = (side - int64_t(inner)) / 2, j0 = (rows - int64_t(inner)) / 2;
        RecolouredBlock seen(i0, j0, inner);
        Run two;
        two.scanType = 2;
        two.scan = &seen;
        two.resolution = 0.2 * kSpacing;
        two.box = true;
        const Point lo = At(double(i0) + double(inner) / 4, double(j0) + double(inner) / 4, kGrey);
        const Point hi = At(double(i0) + 3 * double(inner) / 4, double(j0) + 3 * double(inner) / 4, kGrey);
        two.boxMin[0] = lo.xyz[0], two.boxMin[1] = lo.xyz[1], two.boxMin[2] = -100;
        two.boxMax[0] = hi.xyz[0], two.boxMax[1] = hi.xyz[1], two.boxMax[2] = 100;
        failures += MergeBoth(s, two, "scan type 2, colour pruning in a box");
    }
    if (parts.find("small") != std::string::npos) failures += SmallUpdate(s, grid);
    std::printf("load average at the end %.2f\n", zubbench::LoadAverage());
    return failures == 0 ? 0 : 1;
}
