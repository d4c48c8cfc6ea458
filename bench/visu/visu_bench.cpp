// Viewer and comparator benchmark.
//
// Comparator: N uniform random points in the unit cube, sorted by Morton code and cut into main
// nodes of 32768 points, compared against the same points (plus every tenth point again) split into
// the same nodes; the pair callback is driven directly, one cluster per call, on the given thread
// counts. Prints points per second and points per second per thread, for float and double.
//
// Proxy: a block cloud of M points built in the work directory with levels of detail of small
// nodes; SendLODNodes to a client that only counts, and an out-of-core walk served from the LOD
// cache once its worker has loaded every entry (the block cloud is made with "VIS_ZUB_MAX_BLOCK"
// defined). Prints the time per LOD node.
//
//   visu_bench <comparator points> <proxy points> <work dir> [threads,...]
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache.h"
#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/traversal_engine_access.h"
#include "core/metadata_info.h"
#include "operators/block_cloud.h"
#include "operators/visu_proxy.h"
#include "update/octree_iteration_comparator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNodePoints = 32768;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The unit cube's Morton frame and node handles with chosen codes.
class FrameCloud : public ZubPCAcceleratorImpl {
public:
    FrameCloud() : ZubPCAcceleratorImpl(0) {}
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override {
        out = morton::MortonFunctorWithSeed<uint64_t, float>(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const override {
        out = morton::MortonFunctorWithSeed<uint64_t, double>(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    uint64_t GetCode(uint64_t id) const override { return m_codes[id]; }
    ZubPointCloudNode Node(uint64_t code, uint64_t points) {
        m_codes.push_back(code);
        return MakeNodeHandle(m_codes.size() - 1, points, 0);
    }

private:
    std::vector<uint64_t> m_codes;
};

template <typename T>
struct Side {
    std::vector<char> records;
    std::vector<std::pair<uint64_t, uint64_t>> nodes;  // first record, count
    uint32_t stride;
};

// Points in code order as records of `stride` bytes (position first), cut into nodes at the first
// code change after every kNodePoints records.
template <typename T>
Side<T> MakeSide(const std::vector<std::array<T, 3>>& sorted, const std::vector<uint64_t>& codes, uint32_t stride) {
    Side<T> s;
    s.stride = stride;
    s.records.assign(sorted.size() * stride, 0);
    for (size_t i = 0; i < sorted.size(); ++i) std::memcpy(&s.records[i * stride], sorted[i].data(), 3 * sizeof(T));
    uint64_t first = 0;
    for (uint64_t i = 1; i <= sorted.size(); ++i) {
        if (i == sorted.size() || (i - first >= kNodePoints && codes[i] != codes[i - 1])) {
            s.nodes.emplace_back(first, i - first);
            first = i;
        }
    }
    return s;
}

template <typename T>
void BenchComparator(uint64_t n, const std::vector<int>& threads) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> d(0.0, 1.0);
    morton::MortonFunctorWithSeed<uint64_t, T> f(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
    std::vector<std::array<T, 3>> points(n);
    for (auto& p : points) p = {static_cast<T>(d(rng)), static_cast<T>(d(rng)), static_cast<T>(d(rng))};
    std::vector<std::array<T, 3>> other = points;
    for (uint64_t i = 0; i < n; i += 10) other.push_back(points[i]);
    const auto sortByCode = [&](std::vector<std::array<T, 3>>& v, std::vector<uint64_t>& codes) {
        std::vector<std::pair<uint64_t, std::array<T, 3>>> keyed(v.size());
        for (size_t i = 0; i < v.size(); ++i) keyed[i] = {f(v[i][0], v[i][1], v[i][2]), v[i]};
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        codes.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            codes[i] = keyed[i].first;
            v[i] = keyed[i].second;
        }
    };
    std::vector<uint64_t> mainCodes, otherCodes;
    sortByCode(points, mainCodes);
    sortByCode(other, otherCodes);
    Side<T> main = MakeSide<T>(points, mainCodes, 3 * sizeof(T) + 1);
    const Side<T> oth = MakeSide<T>(other, otherCodes, 3 * sizeof(T));

    FrameCloud cloud;
    ZubPCMetaDataInfo mainLayout, otherLayout;
    mainLayout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
    mainLayout.RegisterMetaData("FLAG", 1);
    otherLayout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
    ZubPCOctreeIterationComparator<T> comparator(cloud, JexUnicodeString("FLAG"), 1);
    ZubPCTraversalEngineAccess::SetTraversalMetaData(comparator, &mainLayout);
    ZubPCTraversalEngineAccess::SetOtherTraversalMetaData(comparator, &otherLayout);
    comparator.InitDoubleDispatchTraversal({}, {});

    // Each main node with the other nodes whose code ranges meet its own.
    struct Cluster {
        ZubPCDispatcher::Batch main;
        ZubPCDispatcher::Batch other;
    };
    std::vector<Cluster> clusters;
    const auto otherFirst = [&](size_t k) { return otherCodes[oth.nodes[k].first]; };
    const auto otherLast = [&](size_t k) { return otherCodes[oth.nodes[k].first + oth.nodes[k].second - 1]; };
    size_t from = 0;
    for (const auto& [first, count] : main.nodes) {
        Cluster c;
        const uint64_t lo = mainCodes[first];
        const uint64_t hi = mainCodes[first + count - 1];
        c.main.emplace_back(&main.records[first * main.stride], cloud.Node(lo, count));
        while (from < oth.nodes.size() && otherLast(from) < lo) ++from;
        for (size_t k = from; k < oth.nodes.size() && otherFirst(k) <= hi; ++k)
            c.other.emplace_back(&oth.records[oth.nodes[k].first * oth.stride], cloud.Node(otherFirst(k), oth.nodes[k].second));
        clusters.push_back(std::move(c));
    }
    for (const int t : threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(t));
        const Clock::time_point start = Clock::now();
        tbb::parallel_for(size_t{0}, clusters.size(), [&](size_t i) {
            ZubPCNodeCluster cluster;
            comparator.ClusterDispatch(cluster, clusters[i].main, clusters[i].other);
        });
        const double s = Seconds(start);
        uint64_t flagged = 0;
        for (uint64_t i = 0; i < n; ++i) flagged += main.records[i * main.stride + 3 * sizeof(T)] != 0;
        std::printf("comparator %-6s %10llu points, %2d threads: %8.3f s, %12.0f points/s, %12.0f points/s per thread (%llu flagged)\n",
                    sizeof(T) == 4 ? "float" : "double", static_cast<unsigned long long>(n), t, s, n / s, n / s / t,
                    static_cast<unsigned long long>(flagged));
    }
}

class CountingClient : public ZubPCVisuClient {
public:
    HRESULT NodeIntersection(const NodeInfo&) override { return S_OK; }
    HRESULT LoadableNode(const NodeInfo&, double, int*) override { return S_OK; }
    HRESULT OnLODNode(uint32_t, const NodeData& data, const NodeInfo&) override {
        ++lodNodes;
        points += data.pointCount;
        return S_OK;
    }
    HRESULT OnInCoreNode(uint64_t, const NodeData&, const NodeInfo&) override { return S_OK; }
    HRESULT OnInCoreNodeEdit(uint64_t, const NodeData&, const NodeInfo&) override { return S_FALSE; }
    HRESULT DiscardNode(const NodeInfo&) override { return S_OK; }
    HRESULT DiscardFiltering(uint64_t, uint32_t, bool) override { return S_OK; }
    void Reset(int, int) override {}
    void SetCacheLayout(bool, uint32_t, bool) override {}
    void SetLODLayout(bool, bool) override {}
    void OnLODNotReady() override {}
    void OnUnloadedLODNodes(const std::vector<uint32_t>&) override {}
    HRESULT OnLODLeaf(uint32_t) override { return S_OK; }
    std::vector<std::string> GetRequestedMetadata() override { return {"DEF_POSITION"}; }
    MetadataList& GetDisplayedMetadata() override { return displayed; }
    MetadataList& GetLODMetadata() override { return lod; }

    uint64_t lodNodes = 0;
    uint64_t points = 0;
    MetadataList displayed{{"DEF_POSITION", true, 0}};
    MetadataList lod;
};

int BenchProxy(uint64_t n, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The viewer's loop: nodes above the loadable ones are reported out of core.
    setenv(ZubBlockCloud::kMaxBlockVariable, "1", 1);
    ZubBlockCloud cloud;
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(dir.string())))) return 1;
    // Octree leaves smaller than the LOD nodes, so that every LOD node has its octree node (the
    // LOD cache refuses LOD nodes below the octree's leaves).
    cloud.GetSettings().SetMaxBuilderLeafPoints(128);
    cloud.GetSettings().SetMaxLODNodePoints(256);
    if (FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION))) return 1;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 100.0f);
    std::vector<float> xyz(3 * n);
    for (float& v : xyz) v = d(rng);
    ZubPCInputBuffer* buffer = nullptr;
    if (FAILED(cloud.CreateInputBuffer(buffer))) return 1;
    buffer->FillPoints(reinterpret_cast<const char*>(xyz.data()), static_cast<uint32_t>(n));
    buffer->Append();
    if (FAILED(cloud.ReleaseInputBuffer(buffer, nullptr))) return 1;
    ZubPCLODNodeCache* lodNodes = cloud.GetImpl()->GetLODNodeCache();
    if (!lodNodes || FAILED(lodNodes->WaitUntilReady())) return 1;
    ZubPCVisuProxy proxy(cloud);

    CountingClient client;
    const int rounds = 20;
    Clock::time_point start = Clock::now();
    for (int r = 0; r < rounds; ++r) proxy.SendLODNodes(&client);
    double s = Seconds(start);
    std::printf("proxy SendLODNodes   %8llu points, %6u LOD nodes (%llu LOD points): %8.2f us per LOD node\n",
                static_cast<unsigned long long>(n), lodNodes->GetLODCount(),
                static_cast<unsigned long long>(client.points / rounds), s * 1e6 / static_cast<double>(client.lodNodes));

    // An out-of-core walk: every node reported out of core is served from the loaded LOD cache.
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REPORT_OUT_OF_CORE;
    config.asynchronous = 1;
    const HRESULT first = proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST);
    if (FAILED(first)) std::printf("walk failed: %08x\n", static_cast<unsigned>(first));
    ZubPCLODCache* cache = nullptr;
    cloud.GetImpl()->GetLODCache(cache);
    if (cache) cache->Wait();
    client.lodNodes = 0;
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST);
    s = Seconds(start);
    std::printf("proxy Traverse (LOD) %8llu points, %6llu LOD nodes served per walk: %8.2f us per LOD node served\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(client.lodNodes / rounds),
                client.lodNodes ? s * 1e6 / static_cast<double>(client.lodNodes) : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <comparator points> <proxy points> <work dir> [threads,...]\n", argv[0]);
        return 2;
    }
    const uint64_t comparatorPoints = std::strtoull(argv[1], nullptr, 10);
    const uint64_t proxyPoints = std::strtoull(argv[2], nullptr, 10);
    std::vector<int> threads;
    std::stringstream list(argc > 4 ? argv[4] : "1");
    for (std::string t; std::getline(list, t, ',');) threads.push_back(std::max(1, std::atoi(t.c_str())));
    std::printf("%s %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3], argc > 4 ? argv[4] : "1");
    BenchComparator<float>(comparatorPoints, threads);
    BenchComparator<double>(comparatorPoints, threads);
    const int rc = BenchProxy(proxyPoints, argv[3]);
    std::filesystem::remove_all(argv[3]);
    return rc;
}
