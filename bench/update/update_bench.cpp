// Update benchmark, the road up to the merge: an existing cloud of N points on the import
// benchmark's terrain (kept in the work directory for later runs) and a new scan, the import
// benchmark's LAS file of M points, of which half lies over the existing cloud. Each configuration
// runs in a child process of its own, so that its peak resident memory (VmHWM) is its own:
//
// - build: the scan's file imported as a new cloud, the import benchmark's work (kept for "steps");
// - road: `ZubPointCloud::Update` of the existing cloud with the scan's file, scan types 1 and 2,
//   every stage timed up to the merge, where a stand-in merge phase ends the update with nothing
//   merged (the update rolls back and the existing cloud stays as it was);
// - steps: the resolution estimates, the overlap classification and the overlap filter of the
//   built scan against the existing cloud, with one thread and with all.
//
//   update_bench <existing points> <scan points> <work dir> [float|double] [build,road,steps]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/update_hooks.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "importers/any.h"
#include "importers/importer.h"
#include "operators/operator_dispatch_config.h"
#include "operators/planar_resolution.h"
#include "support/build_steps.h"
#include "support/generated_cloud.h"
#include "support/process.h"
#include "support/terrain_las.h"
#include "update/resolution_estimator.h"
#include "update/update_overlap.h"
#include "update/update_overlap_filter.h"
#include "update/updater.h"

namespace {

using zubbench::Clock;
using zubbench::Seconds;
namespace fs = std::filesystem;

double MiB(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// ---- the clouds ----

// The terrain's points over a square, positions only, in either precision.
template <typename T>
class TerrainImporter : public zubbench::GeneratedImporter {
public:
    TerrainImporter(uint64_t points, double x0, double side)
        : GeneratedImporter(points), m_terrain(7, x0, 0.0, side), m_x0(x0), m_side(side) {}

protected:
    HRESULT Start(ZubPointCloudImpl& cloud) override {
        m_terrain = zubbench::Terrain(7, m_x0, 0.0, m_side);
        return cloud.RegisterPosition(sizeof(T) == 8 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION);
    }
    uint32_t RecordSize() const override { return 3 * sizeof(T); }
    std::vector<std::string> Columns() const override { return {"DEF_POSITION"}; }
    void Generate(char* record, uint32_t) override {
        double p[3];
        bool building = false;
        m_terrain.Next(p, building);
        const T xyz[3] = {static_cast<T>(p[0]), static_cast<T>(p[1]), static_cast<T>(p[2])};
        std::memcpy(record, xyz, sizeof(xyz));
    }

private:
    zubbench::Terrain m_terrain;
    double m_x0, m_side;
};

struct Setup {
    uint64_t existingPoints = 0, scanPoints = 0;
    bool wide = false;
    fs::path scanFile;     // the import benchmark's LAS file of the scan
    fs::path existingDir;  // the existing cloud, kept
    fs::path scanDir;      // the scan built as a cloud of its own, kept for the steps
    double side = 0;       // of the existing cloud's square, from x = 1000 m
};

// The existing cloud at the scan's density (M points on 2 x 2 km) over a square from x = 1000 m,
// y = 0: the scan's half beyond x = 1000 m lies over it, its other half beside it.
int BuildExisting(const Setup& s) {
    ZubPointCloud cloud(0);
    const auto start = Clock::now();
    bool ok = false;
    if (s.wide) {
        TerrainImporter<double> importer(s.existingPoints, 1000.0, s.side);
        ok = zubbench::BuildOnce(cloud, s.existingDir, importer, s.existingPoints);
    } else {
        TerrainImporter<float> importer(s.existingPoints, 1000.0, s.side);
        ok = zubbench::BuildOnce(cloud, s.existingDir, importer, s.existingPoints);
    }
    if (!ok) {
        std::fprintf(stderr, "building the existing cloud failed\n");
        return 1;
    }
    std::printf("existing cloud: %llu points, %llu nodes, ready after %.1f s; peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(cloud.GetPointCount()),
                static_cast<unsigned long long>(cloud.GetNodeCount()), Seconds(start),
                MiB(zubbench::PeakResidentKiB()));
    return 0;
}

// The shape of a cloud's octree.
struct ScanTree {
    uint64_t nodes = 0, leaves = 0, largestLeaf = 0;
    int deepest = 0;
};

ScanTree Describe(const ZubPointCloudImpl& cloud) {
    ScanTree tree;
    tree.nodes = cloud.GetNodeCount();
    for (uint64_t id = 0; id < tree.nodes; ++id) {
        const ZubPointCloudNode node = cloud.GetNode(id);
        tree.deepest = std::max(tree.deepest, node.GetDepth());
        if (node.HasChildren()) continue;
        ++tree.leaves;
        tree.largestLeaf = std::max(tree.largestLeaf, node.GetClusterPoints());
    }
    return tree;
}

void PrintTree(const char* what, const ScanTree& tree) {
    std::printf("  %s: %llu nodes, %llu leaves, the largest leaf of %llu points, the deepest at depth %d\n", what,
                static_cast<unsigned long long>(tree.nodes), static_cast<unsigned long long>(tree.leaves),
                static_cast<unsigned long long>(tree.largestLeaf), tree.deepest);
}

ZubPCImporter* ScanImporter(ZubPointCloud& cloud, const Setup& s) {
    ZubPCImporter* importer = cloud.CreateImporter(JexUnicodeString(s.scanFile.string()), JexUnicodeString(""));
    if (importer) importer->SetOption("DoublePrecision", zub::any(s.wide));
    return importer;
}

// The scan's file imported as a new cloud at the default settings, point sizes skipped: what the
// import benchmark measures.
int BuildScan(const Setup& s) {
    ZubPointCloud cloud(0);
    if (FAILED(zubbench::AttachFresh(cloud, s.scanDir))) return 1;
    cloud.GetSettings().SetSkipPointSize(true);
    std::unique_ptr<ZubPCImporter> importer(ScanImporter(cloud, s));
    if (!importer) return 1;
    ZubPCImportObserver importObserver;
    zubbench::StepClock<ZubPCBuilderObserver> steps;
    const zubbench::StepMark start{0, Clock::now(), zubbench::ProcessCpuSeconds(), 0, 0};
    const HRESULT hr = cloud.Import(*importer, &importObserver, &steps);
    const zubbench::StepMark end{0, Clock::now(), zubbench::ProcessCpuSeconds(), zubbench::PeakResidentKiB(),
                                 zubbench::ResidentKiB()};
    if (FAILED(hr)) {
        std::fprintf(stderr, "the scan's build failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(end.at - start.at).count();
    std::printf("build of the scan as a new cloud: %llu points, %.3f s (%.2f M points/s), CPU %.1f s, peak RSS "
                "%.1f MiB\n",
                static_cast<unsigned long long>(cloud.GetPointCount()), seconds,
                static_cast<double>(s.scanPoints) / seconds / 1e6, end.cpu - start.cpu, MiB(end.peakKiB));
    PrintTree("its octree", Describe(*cloud.GetImpl()));
    zubbench::PrintStages("intake (LAS read, fill, raw dump)", start, steps.marks, end, s.scanPoints,
                          zubbench::BuildStepName);
    return 0;
}

// ---- the road ----

// Marks of the road's own, beside the build's steps and the classification (9) and filter (10).
enum RoadMark : unsigned {
    kImportStart = 2001,  // the auxiliary import's observer is initialised
    kBuildEnded,          // the build's last step has ended
    kEstimate,            // the nearest-neighbour estimate begins (scan types 2 and 3)
    kPruning,             // the updater reaches its pruning (scan types 2 and 3)
    kMerge,               // the updater reaches its merge
};

class RoadClock : public zubbench::StepClock<ZubPCUpdaterObserver> {
public:
    using ZubPCUpdaterObserver::End;
    void End(HRESULT result) override {
        if (GetCurrentStep() == ZubPCBuilderObserver::kPublish && !m_built) {
            m_built = true;
            Mark(kBuildEnded);
        }
        ZubPCUpdaterObserver::End(result);
    }

private:
    bool m_built = false;
};

class ImportClock : public ZubPCImportObserver {
public:
    explicit ImportClock(RoadClock& clock) : m_clock(clock) {}
    void Initialize(uint64_t total, unsigned count) override {
        m_clock.Mark(kImportStart);
        ZubPCImportObserver::Initialize(total, count);
    }

private:
    RoadClock& m_clock;
};

RoadClock* g_clock = nullptr;
ZubPCUpdateHooks g_hooks;  // the road's own entries, which the timed ones call

HRESULT TimedEstimate(ZubPointCloudImpl& cloud, double& resolution) {
    g_clock->Mark(kEstimate);
    return g_hooks.estimateResolution(cloud, resolution);
}

HRESULT StandInPruning(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl&) {
    g_clock->Mark(kPruning);
    return S_OK;
}

// The scan's octree as the merge finds it: laid out in the existing cloud's grid.
ScanTree g_scanTree;

// Nothing is merged: the update answers S_FALSE and rolls back.
HRESULT StandInMerge(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPointCloudImpl& scan, uint64_t&,
                     ZubPCAcceleratorContainer&) {
    g_clock->Mark(kMerge);
    g_scanTree = Describe(scan);
    return S_FALSE;
}

const char* RoadStageName(unsigned step, uint32_t scanType) {
    switch (step) {
        case kImportStart: return "intake (LAS read, fill, raw dump)";
        case kBuildEnded: return scanType == 1 ? "planar resolution estimate" : "end of the import";
        case kEstimate: return "nearest-neighbour estimate, checks";
        case 9: return "overlap classification";
        case 10: return "overlap filter, checks";
        case kPruning: return "(pruning: stand-in)";
        case kMerge: return "(merge: stand-in), roll-back";
        default: return zubbench::BuildStepName(step);
    }
}

// The wall and processor seconds from the first mark of one step to the first of another.
std::pair<double, double> Between(const std::vector<zubbench::StepMark>& marks, unsigned from, unsigned to) {
    const zubbench::StepMark *a = nullptr, *b = nullptr;
    for (const auto& m : marks) {
        if (m.step == from && !a) a = &m;
        if (m.step == to && !b) b = &m;
    }
    if (!a || !b) return {0.0, 0.0};
    return {std::chrono::duration<double>(b->at - a->at).count(), b->cpu - a->cpu};
}

int RunRoad(const Setup& s, uint32_t scanType) {
    ZubPointCloud existing(0);
    const auto attachStart = Clock::now();
    if (FAILED(existing.AttachLocalDataRepository(JexUnicodeString((s.existingDir / "repository").string())))) return 1;
    const uint64_t versions = existing.GetUpdateIterationCount(), points = existing.GetPointCount();
    std::printf("road, scan type %u: existing cloud of %llu points attached in %.2f s, peak RSS %.1f MiB\n", scanType,
                static_cast<unsigned long long>(points), Seconds(attachStart), MiB(zubbench::PeakResidentKiB()));
    RoadClock clock;
    g_clock = &clock;
    g_hooks = ZubPCGetUpdateHooks();
    ZubPCUpdateHooks timed;
    timed.estimateResolution = &TimedEstimate;
    ZubPCSetUpdateHooks(timed);
    ZubPCUpdater::Phases phases;
    phases.pruneFloat = phases.pruneDouble = &StandInPruning;
    phases.mergeFloat = phases.mergeDouble = &StandInMerge;
    ZubPCUpdater::SetPhases(phases);

    std::unique_ptr<ZubPCImporter> importer(ScanImporter(existing, s));
    if (!importer) return 1;
    ImportClock importClock(clock);
    zubpc::UpdateConfig config(0, scanType);
    const zubbench::StepMark start{0, Clock::now(), zubbench::ProcessCpuSeconds(), zubbench::PeakResidentKiB(),
                                   zubbench::ResidentKiB()};
    const HRESULT hr = existing.Update(1, *importer, config, &importClock, &clock);
    const zubbench::StepMark end{0, Clock::now(), zubbench::ProcessCpuSeconds(), zubbench::PeakResidentKiB(),
                                 zubbench::ResidentKiB()};
    const bool reached = std::any_of(clock.marks.begin(), clock.marks.end(),
                                    [](const zubbench::StepMark& m) { return m.step == kMerge; });
    // Nothing was merged, so the update must leave the existing cloud as it was.
    const bool unchanged = existing.GetUpdateIterationCount() == versions && existing.GetPointCount() == points;
    std::printf("  the update answered 0x%08X, %s; versions %llu -> %llu, points %llu -> %llu%s\n",
                static_cast<unsigned>(hr), reached ? "the merge was reached" : "THE MERGE WAS NOT REACHED",
                static_cast<unsigned long long>(versions),
                static_cast<unsigned long long>(existing.GetUpdateIterationCount()),
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(existing.GetPointCount()),
                unchanged ? "" : "  (THE EXISTING CLOUD CHANGED)");
    PrintTree("the scan's octree at the merge (in the existing cloud's grid)", g_scanTree);
    zubbench::PrintStages("setup (lock, checks, seed, iteration)", start, clock.marks, end, s.scanPoints,
                          [scanType](unsigned step) { return RoadStageName(step, scanType); });
    const auto [import, importCpu] = Between(clock.marks, kImportStart, kBuildEnded);
    const double road = std::chrono::duration<double>(end.at - start.at).count();
    std::printf("  auxiliary import %.3f s (%.2f M points/s), CPU %.1f s; road to the merge %.3f s, CPU %.1f s; peak "
                "RSS %.1f MiB\n",
                import, static_cast<double>(s.scanPoints) / import / 1e6, importCpu, road, end.cpu - start.cpu,
                MiB(end.peakKiB));
    return reached && unchanged ? 0 : 1;
}

// ---- the steps, one thread and all ----

// Counts the scan's excluded and boundary points.
class OverlapCounter : public ZubPCDispatcher {
public:
    OverlapCounter() { RequestData(zubpc::kUpdOverlapName, zubpc::StreamFlags(13)); }
    HRESULT Dispatch(Batch batch) override {
        if (batch.empty() || !std::get<0>(batch.front())) return E_FAIL;
        const char* records = std::get<0>(batch.front());
        const uint32_t stride = GetTotalMetaDataSize(), offset = GetMetaDataOffset(zubpc::kUpdOverlapName);
        // FNV-1a over the node's bytes from its id: the sum over the nodes does not depend on the
        // order the dispatch visits them in.
        uint64_t hash = 0xcbf29ce484222325ull ^ std::get<1>(batch.front()).GetId();
        for (uint64_t i = 0; i < std::get<1>(batch.front()).GetClusterPoints(); ++i) {
            const auto byte = static_cast<uint8_t>(records[i * stride + offset]);
            if (zubpc::UpdOverlapIsExcl(byte)) ++excluded;
            if (zubpc::UpdOverlapIsBd(byte)) ++boundary;
            hash = (hash ^ byte) * 0x100000001b3ull;
        }
        digest += hash;
        return S_FALSE;
    }
    std::atomic<uint64_t> excluded{0}, boundary{0}, digest{0};
};

// The digest of the scan's overlap bytes, to compare runs.
uint64_t OverlapDigest(ZubPointCloudImpl& scan) {
    OverlapCounter counter;
    zubpc::DispatcherConfig config;
    if (FAILED(scan.Dispatch(&counter, config, zubpc::DEPTH_FIRST))) return 0;
    return counter.digest.load();
}

void PrintOverlapShares(ZubPointCloudImpl& scan) {
    OverlapCounter counter;
    zubpc::DispatcherConfig config;
    if (FAILED(scan.Dispatch(&counter, config, zubpc::DEPTH_FIRST))) return;
    const auto total = static_cast<double>(scan.GetPointCount());
    std::printf("excluded %.1f %%, boundary %.2f %% of the scan\n", 100.0 * double(counter.excluded.load()) / total,
                100.0 * double(counter.boundary.load()) / total);
}

void Report(const char* step, uint32_t threads, uint64_t points, double seconds, HRESULT hr) {
    std::printf("%-26s %2u threads: %7.2f s, %8.3f M new points/s%s\n", step, threads, seconds,
                static_cast<double>(points) / seconds / 1e6, FAILED(hr) ? "  (FAILED)" : "");
    std::fflush(stdout);
}

template <typename T>
int RunSteps(ZubPointCloud& existing, ZubPointCloud& scan) {
    ZubPointCloudImpl& old = *existing.GetImpl();
    ZubPointCloudImpl& fresh = *scan.GetImpl();
    const uint64_t m = fresh.GetPointCount();
    const uint32_t all = JexThreads::GetProcessorsNumber();
    double resolution = 0;
    for (uint32_t threads : {1u, all}) {
        ZubPCResolutionEstimator estimator;
        estimator.SetThreadLimit(threads);
        const auto start = Clock::now();
        const HRESULT hr = estimator.Run(fresh, resolution);
        Report("resolution estimate", threads, m, Seconds(start), hr);
    }
    std::printf("nearest-neighbour resolution %.17g (scan types 2 and 3)\n", resolution);
    // Scan type 1 works with the planar estimate.
    for (uint32_t threads : {1u, all}) {
        ZubPCPlanarResolutionDispatcher planar;
        HRESULT hr = planar.RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        zubpc::DispatcherConfig tiles = zubpc::OperatorDispatchConfig(1, zubpc::TILE_NODES, -1.0f);
        tiles.threadLimit = threads;
        const auto start = Clock::now();
        if (SUCCEEDED(hr)) hr = fresh.Dispatch(&planar, tiles, zubpc::PLANAR_TILES);
        if (SUCCEEDED(hr)) hr = planar.Resolution(resolution);
        Report("planar resolution", threads, m, Seconds(start), hr);
    }
    std::printf("planar resolution %.17g (scan type 1)\n", resolution);
    zubpc::UpdateConfig config(0, 1);
    config.SetResolutionDistance(resolution);
    config.Finalize();
    for (uint32_t threads : {1u, all}) {
        ZubPCUpdOverlapProximityClassifier<T> classifier;
        classifier.SetThreadLimit(threads);
        const auto start = Clock::now();
        const HRESULT hr = classifier.Run(fresh, old, config, nullptr);
        Report("overlap classification", threads, m, Seconds(start), hr);
        std::printf("  overlap bytes digest %016llx\n", static_cast<unsigned long long>(OverlapDigest(fresh)));
    }
    for (uint32_t threads : {1u, all}) {
        // Afresh from the classification: the filter only adds bits, which would hide missing ones.
        ZubPCUpdOverlapProximityClassifier<T> classifier;
        if (FAILED(classifier.Run(fresh, old, config, nullptr))) std::printf("  (the classification FAILED)\n");
        ZubPCUpdOverlapFilter<T> filter;
        filter.SetThreadLimit(threads);
        const auto start = Clock::now();
        const HRESULT hr = filter.Run(fresh, config, nullptr);
        Report("overlap filter", threads, m, Seconds(start), hr);
        std::printf("  overlap bytes digest %016llx\n", static_cast<unsigned long long>(OverlapDigest(fresh)));
    }
    PrintOverlapShares(fresh);
    std::printf("peak resident memory %.1f MiB\n", MiB(zubbench::PeakResidentKiB()));
    return 0;
}

int Steps(const Setup& s) {
    ZubPointCloud existing(0), scan(0);
    if (FAILED(existing.AttachLocalDataRepository(JexUnicodeString((s.existingDir / "repository").string()))) ||
        FAILED(scan.AttachLocalDataRepository(JexUnicodeString((s.scanDir / "repository").string()))) ||
        scan.GetPointCount() == 0) {
        std::fprintf(stderr, "the steps need the existing cloud and the scan's build (run \"build\" first)\n");
        return 1;
    }
    std::printf("steps: existing %llu points, scan %llu points\n",
                static_cast<unsigned long long>(existing.GetPointCount()),
                static_cast<unsigned long long>(scan.GetPointCount()));
    return s.wide ? RunSteps<double>(existing, scan) : RunSteps<float>(existing, scan);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <existing points> <scan points> <work dir> [float|double] [build,road,steps]\n",
                     argv[0]);
        return 2;
    }
    Setup s;
    s.existingPoints = std::strtoull(argv[1], nullptr, 10);
    s.scanPoints = std::strtoull(argv[2], nullptr, 10);
    const fs::path work = argv[3];
    s.wide = argc > 4 && std::string(argv[4]) == "double";
    const std::string parts = argc > 5 ? argv[5] : "build,road,steps";
    const fs::path dir = work / (s.wide ? "double" : "float");
    s.existingDir = dir / ("existing_" + std::to_string(s.existingPoints));
    s.scanDir = dir / ("scan_" + std::to_string(s.scanPoints));
    // At the scan's density: M points on the file's 2 x 2 km.
    s.side = 2000.0 * std::sqrt(static_cast<double>(s.existingPoints) / static_cast<double>(s.scanPoints));
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\nmachine: %u processors, load average %.2f\n", JexThreads::GetProcessorsNumber(),
                zubbench::LoadAverage());
    std::printf("existing %llu points over %.0f m x %.0f m from x = 1000 m, scan %llu points over 2000 m x 2000 m "
                "from x = 0 (%s positions)\n",
                static_cast<unsigned long long>(s.existingPoints), s.side, s.side,
                static_cast<unsigned long long>(s.scanPoints), s.wide ? "double" : "float");
    fs::create_directories(dir);
    s.scanFile = zubbench::TerrainFile(work, s.scanPoints);
    if (zubbench::RunInChild([&] { return BuildExisting(s); }) != 0) return 1;
    int failures = 0;
    if (parts.find("build") != std::string::npos) failures += zubbench::RunInChild([&] { return BuildScan(s); });
    if (parts.find("road") != std::string::npos)
        for (uint32_t scanType : {1u, 2u}) {
            std::printf("load average %.2f\n", zubbench::LoadAverage());
            failures += zubbench::RunInChild([&] { return RunRoad(s, scanType); });
        }
    if (parts.find("steps") != std::string::npos) {
        std::printf("load average %.2f\n", zubbench::LoadAverage());
        failures += zubbench::RunInChild([&] { return Steps(s); });
    }
    std::printf("load average at the end %.2f\n", zubbench::LoadAverage());
    return failures == 0 ? 0 : 1;
}
