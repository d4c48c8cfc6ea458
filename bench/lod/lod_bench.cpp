// Levels-of-detail benchmark: a cloud of N points in Morton order, cut into leaves of at most
// 32768 points (the loadable nodes), is given to the LOD builder. Prints, per thread count, the
// points per second of the per-leaf radii step and of the whole LOD step, the temporary bytes
// the radii streams took, the bytes the merge and the entry writer held, and the peak resident
// memory of the run (each configuration runs in a child process of its own).
//
//   lod_bench <points> <work dir> [float|double] [threads,...]
#include <sys/wait.h>
#include <unistd.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/lod_builder.h"
#include "builder/lod_node_cache_builder.h"
#include "builder/morton.h"
#include "cloud/accelerator_impl.h"
#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kLeafPoints = 32768;

// The accelerator implementation with the leaves of the generated cloud as its loadable nodes.
class BenchCloud : public ZubPCAcceleratorImpl {
public:
    BenchCloud() : ZubPCAcceleratorImpl(0) {}
    HRESULT GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const override {
        out.clear();
        for (uint64_t first = 0; first < m_points; first += kLeafPoints)
            out.push_back(MakeNodeHandle(first / kLeafPoints, std::min(kLeafPoints, m_points - first), first));
        return S_OK;
    }
    uint64_t GetPointCount() const override { return m_points; }
    ZubPointCloudNode GetRootNode() const override { return MakeNodeHandle(~uint64_t{0} - 1, m_points, 0); }
    bool GetNodeBoundingBox(uint64_t, double (&min)[3], double (&max)[3]) const override {
        for (int a = 0; a < 3; ++a) {
            min[a] = 0;
            max[a] = 1000;
        }
        return true;
    }
    uint64_t m_points = 0;
};

// Records the time at which each step begins (Begin runs on the building thread).
class TimingObserver : public ZubPCBuilderObserver {
public:
    void Begin(uint64_t total, Step step) override {
        if (!begun.count(step)) begun[step] = Clock::now();
        ZubPCBuilderObserver::Begin(total, step);
    }
    std::map<uint32_t, Clock::time_point> begun;
};

template <typename T>
HRESULT WriteCloud(BenchCloud& cloud, ZubPCIDataRepository& repo, uint64_t n) {
    // Uniform points in a 1000 m cube, sorted by Morton code so that leaves are compact cells.
    morton::MortonFunctorWithSeed<uint64_t, T> functor(0, 1024, 0, 1024, 0, 1024, 0, 0xFFFFFFFFu);
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    std::vector<std::pair<uint64_t, std::array<T, 3>>> points(n);
    for (auto& p : points) {
        p.second = {static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng))};
        p.first = functor(p.second.data());
    }
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto positions = std::make_unique<ZubPCStaticPositionsContainer>(&repo);
    ZubPCStaticPositionsContainerChunkHeader h;
    h.dataSize = 3 * sizeof(T);
    h.coordinateSystem = sizeof(T) == 8 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    h.nameLength = 12;
    positions->Load(h, "DEF_POSITION", nullptr);
    std::vector<T> xyz(3 * n);
    std::vector<uint32_t> colours(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::copy(points[i].second.begin(), points[i].second.end(), &xyz[3 * i]);
        colours[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    positions->Seek(0);
    ZUB_RETURN_IF_FAILED(positions->Write(xyz.data(), n));
    ZUB_RETURN_IF_FAILED(positions->Flush());
    ZUB_RETURN_IF_FAILED(cloud.AddMetaDataContainer(std::move(positions), true));
    auto colour = std::make_unique<ZubPCStaticMetaDataContainer>(&repo);
    ZubPCStaticMetaDataContainerChunkHeader ch;
    ch.dataSize = 4;
    ch.nameLength = 9;
    colour->Load(ch, "DEF_COLOR", nullptr);
    colour->Seek(0);
    ZUB_RETURN_IF_FAILED(colour->Write(colours.data(), n));
    ZUB_RETURN_IF_FAILED(colour->Flush());
    return cloud.AddMetaDataContainer(std::move(colour), true);
}

template <typename T>
int Run(uint64_t n, const std::string& dir, int threads) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto repo = std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(dir), true);
    BenchCloud cloud;
    cloud.SetDataRepository(repo);
    cloud.m_points = n;
    if (FAILED(WriteCloud<T>(cloud, *repo, n))) return 1;
    const double seed[6] = {0, 1024, 0, 1024, 0, 1024};
    cloud.SetMortonSeed(seed);
    auto accel = std::make_unique<ZubPCAcceleratorContainer>(zubpc::CHUNK_ACCEL_V6, repo.get());
    ZubPCAcceleratorContainerUniversalHeader ah;
    ah.kind = ah.KIND_CURRENT;
    ah.recordSize = 160;
    ah.nodeType = 5;
    accel->Load(ah, ZubPCAcceleratorContainer::CURRENT_NAME);
    cloud.AddAcceleratorContainer(std::move(accel));
    ZubPCLODContainer lod(repo.get(), zubpc::CHUNK_LOD, "DEF_OCTREE_LOD_V5");
    const uint64_t rssBefore = zubbench::PeakResidentKiB();

    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    ZubPCLODNodeCacheBuilder cache(cloud, *repo, &lod);
    ZubPCLODBuilder builder(cloud, cache);
    TimingObserver observer;
    ZubPCUpdItrLODPayload payload;
    const auto t0 = Clock::now();
    const HRESULT hr = builder.Run(0, payload, &observer);
    const auto t1 = Clock::now();
    if (FAILED(hr)) {
        std::fprintf(stderr, "LOD build failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const double radii = seconds(observer.begun[ZubPCBuilderObserver::kLODLeafRadii],
                                 observer.begun[ZubPCBuilderObserver::kLODSpacing]);
    const double selection = seconds(observer.begun[ZubPCBuilderObserver::kLODSelection],
                                     observer.begun[ZubPCBuilderObserver::kLODFinalize]);
    const double whole = seconds(t0, t1);
    std::printf("%-6s %9llu points, %2d threads: radii %7.3f s (%10.0f points/s), selection %6.3f s, whole LOD step "
                "%7.3f s (%10.0f points/s); %u LOD points in %u nodes; radii streams %.1f MiB; merge buffers %.1f "
                "MiB, entry buffer %.1f MiB; peak RSS %.1f MiB (%.1f MiB before the step)\n",
                sizeof(T) == 4 ? "float" : "double", static_cast<unsigned long long>(n), threads, radii,
                static_cast<double>(n) / radii, selection, whole, static_cast<double>(n) / whole, cache.GetPointCount(),
                cache.GetLODCount(), static_cast<double>(builder.GetTemporaryBytes()) / (1 << 20),
                static_cast<double>(builder.GetPeakCursorBytes()) / (1 << 20),
                static_cast<double>(builder.GetPeakEntryBytes()) / (1 << 20),
                static_cast<double>(zubbench::PeakResidentKiB()) / 1024, static_cast<double>(rssBefore) / 1024);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir> [float|double] [threads,...]\n", argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const std::string dir = std::string(argv[2]) + "/zubpc_lod_bench";
    const bool dbl = argc > 3 && !std::strcmp(argv[3], "double");
    std::vector<int> threads = {1, 2, 4, 8};
    if (argc > 4) {
        threads.clear();
        for (char* s = argv[4]; *s;) {
            threads.push_back(static_cast<int>(std::strtol(s, &s, 10)));
            if (*s == ',') ++s;
        }
    }
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    std::fflush(stdout);
    int failures = 0;
    for (int t : threads) {
        failures += zubbench::RunInChild([&] { return dbl ? Run<double>(n, dir, t) : Run<float>(n, dir, t); }) != 0;
    }
    std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
}
