// Dispatch benchmark: a cloud of N uniform random points (float positions and colour) is imported
// once; then, in one run, a counting dispatcher and a compute-bound one (a few dozen floating-point
// operations per point) are timed from one thread to all cores, without a query, with a box query
// that keeps about half the points and with face/edge/corner neighbour pairs; last, two
// overlapping clouds of M points are double-dispatched with distance pairs. Prints points (or
// pairs) per second and the command.
//
//   dispatch_bench <points> <double-dispatch points> <work dir>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "cloud/accelerator_impl.h"
#include "cloud/double_dispatcher.h"
#include "cloud/octree_cache.h"
#include "cloud/point_cloud.h"
#include "cloud/spatial_queries.h"
#include "core/result_codes.h"
#include "support/generated_cloud.h"

namespace {

using zubbench::Clock;
using zubbench::Seconds;
namespace fs = std::filesystem;

// Uniform random points in a cube of `side` metres starting at `origin`, with a colour.
bool Build(ZubPointCloud& cloud, const fs::path& dir, uint64_t points, float origin, float side, uint32_t seed) {
    zubbench::UniformImporter importer({points, origin, side, seed});
    return zubbench::BuildOnce(cloud, dir, importer, points);
}

// About 40 floating-point operations per point: a small polynomial and a rotation.
double Work(const char* records, uint64_t n, uint32_t size, uint32_t offset) {
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        float p[3];
        std::memcpy(p, records + i * size + offset, 12);
        double x = p[0], y = p[1], z = p[2];
        for (int k = 0; k < 4; ++k) {
            const double rx = 0.8 * x - 0.6 * y, ry = 0.6 * x + 0.8 * y;
            x = rx * 0.999 + z * 0.001;
            y = ry * 0.999 - z * 0.001;
            z = z * 0.5 + (x * y) * 1e-6;
        }
        sum += x + y + z;
    }
    return sum;
}

// Counts the main nodes' points, or also works on each (compute-bound).
class BenchDispatcher : public ZubPCDispatcher {
public:
    explicit BenchDispatcher(bool compute) : m_compute(compute) {
        RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        RequestData("DEF_COLOR", zubpc::STREAM_SHARED_READER);
    }
    HRESULT Dispatch(Batch batch) override {
        const auto& [data, node] = batch.front();
        const uint64_t n = node.GetClusterPoints();
        points += n;
        ++clusters;
        for (uint64_t seen = largest.load(); n > seen && !largest.compare_exchange_weak(seen, n);) {
        }
        if (!m_compute) return S_FALSE;
        const double sum = Work(data, n, GetTotalMetaDataSize(), GetMetaDataOffset("DEF_POSITION"));
        checksum.fetch_add(static_cast<uint64_t>(std::fabs(sum)) & 0xFF);
        return S_FALSE;
    }
    std::atomic<uint64_t> points{0};
    std::atomic<uint64_t> clusters{0};
    std::atomic<uint64_t> largest{0};  // points of the largest cluster
    std::atomic<uint64_t> checksum{0};

private:
    bool m_compute;
};

// Counts the pairs closer than the threshold: the other side's points are sorted by cells as wide
// as the threshold (x, then y, then z), and each main point searches the 9 columns of 3 cells
// around its own.
class PairDispatcher : public ZubPCDoubleDispatcher {
public:
    explicit PairDispatcher(float threshold) : m_threshold(threshold) {
        RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        RequestOtherData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    }
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override {
        if (!cluster.MainNode().IsValid() || batch.empty()) return S_FALSE;
        struct Item {
            uint64_t key;
            std::array<float, 3> p;
        };
        std::vector<Item> items;
        const uint32_t otherSize = GetOtherTotalMetaDataSize();
        for (const auto& [od, on] : other) {
            for (uint64_t j = 0; j < on.GetClusterPoints(); ++j) {
                Item item;
                std::memcpy(item.p.data(), od + j * otherSize, 12);
                item.key = Key(Cell(item.p[0]), Cell(item.p[1]), Cell(item.p[2]));
                items.push_back(item);
            }
        }
        std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.key < y.key; });
        const auto from = [&](uint64_t key) {
            return std::lower_bound(items.begin(), items.end(), key,
                                    [](const Item& item, uint64_t k) { return item.key < k; });
        };
        const auto& [data, node] = batch.front();
        const uint32_t size = GetTotalMetaDataSize();
        const float t2 = m_threshold * m_threshold;
        uint64_t found = 0;
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            float a[3];
            std::memcpy(a, data + i * size, 12);
            const int64_t cx = Cell(a[0]), cy = Cell(a[1]), cz = Cell(a[2]);
            for (int64_t dx = -1; dx <= 1; ++dx)
                for (int64_t dy = -1; dy <= 1; ++dy) {
                    const uint64_t last = Key(cx + dx, cy + dy, cz + 1);
                    for (auto it = from(Key(cx + dx, cy + dy, cz - 1)); it != items.end() && it->key <= last; ++it) {
                        const float ex = a[0] - it->p[0], ey = a[1] - it->p[1], ez = a[2] - it->p[2];
                        found += ex * ex + ey * ey + ez * ez <= t2;
                    }
                }
        }
        pairs += found;
        ++clusters;
        mainPoints += node.GetClusterPoints();
        for (const auto& [od, on] : other) otherPoints += on.GetClusterPoints();
        return S_FALSE;
    }
    std::atomic<uint64_t> pairs{0};
    std::atomic<uint64_t> clusters{0};
    std::atomic<uint64_t> mainPoints{0};
    std::atomic<uint64_t> otherPoints{0};  // summed over the clusters

private:
    int64_t Cell(float v) const { return static_cast<int64_t>(std::floor(v / m_threshold)); }
    static uint64_t Key(int64_t x, int64_t y, int64_t z) {
        const auto part = [](int64_t v) { return static_cast<uint64_t>(v + (int64_t{1} << 20)) & 0x1FFFFF; };
        return part(x) << 42 | part(y) << 21 | part(z);
    }
    float m_threshold;
};

// Room for every page in the first level, where the walks hand pages out: with two levels of pages
// that level gets a quarter of MaxCacheBytes and at most MaxL1CachePage pages, so the budget is
// five times the records' bytes and the page limits are lifted. Only the pages the cloud has are
// allocated.
void InCore(ZubPointCloud& cloud, uint64_t points) {
    cloud.GetSettings().SetMaxL1CachePage(1u << 20);
    cloud.GetSettings().SetMaxL2CachePage(0);
    cloud.GetSettings().SetMaxCacheBytes(points * 16 * 5 + (64u << 20));
}

// Whether the warming dispatch left every page in memory.
void DescribeCache(ZubPointCloud& cloud) {
    const ZubPCOctreeCache* cache = dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl())->GetPointPageCache();
    if (!cache) return;
    std::printf("page cache: %u pages of %u points, %u in the first level, every page fits: %s\n",
                cache->GetPageCount(), cache->GetPointsPerPage(), cache->GetFirstLevelCount(),
                cache->AllPagesFit() ? "yes" : "no");
}

// Times one dispatch (after a warming one) and answers the points of its largest cluster.
uint64_t Run(ZubPointCloud& cloud, const char* label, bool compute, uint32_t threads, uint16_t neighbours) {
    zubpc::DispatcherConfig config;
    config.threadLimit = threads;
    config.neighbours = neighbours;
    BenchDispatcher warm(compute);
    cloud.Dispatch(&warm, config, zubpc::DEPTH_FIRST);  // the cache holds the cloud from here on
    BenchDispatcher dispatcher(compute);
    const auto start = Clock::now();
    const HRESULT hr = cloud.Dispatch(&dispatcher, config, zubpc::DEPTH_FIRST);
    const double s = Seconds(start);
    std::printf("%-28s %-8s %3u threads: %10.1f M points/s (%.3f s, %llu points in %llu clusters of at most %llu, 0x%08X)\n", label,
                compute ? "compute" : "count", threads, dispatcher.points.load() / s / 1e6, s,
                static_cast<unsigned long long>(dispatcher.points.load()),
                static_cast<unsigned long long>(dispatcher.clusters.load()),
                static_cast<unsigned long long>(dispatcher.largest.load()), static_cast<unsigned>(hr));
    return dispatcher.largest.load();
}

// The same work on the same number of records in chunks of the dispatch's cluster size, in a plain
// task arena: what the machine gives for it at that moment, without the dispatch engine.
void Reference(uint64_t points, uint64_t chunk, uint32_t threads) {
    constexpr uint32_t kRecord = 16;
    std::vector<char> records(points * kRecord);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0, 1000);
    for (uint64_t i = 0; i < points; ++i) {
        const float xyz[3] = {u(gen), u(gen), u(gen)};
        std::memcpy(records.data() + i * kRecord, xyz, 12);
    }
    chunk = std::max<uint64_t>(chunk, 1);
    const uint64_t chunks = (points + chunk - 1) / chunk;
    std::atomic<uint64_t> checksum{0};
    tbb::task_arena arena(static_cast<int>(threads), 1);
    const auto start = Clock::now();
    arena.execute([&] {
        tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t c) {
            const uint64_t first = c * chunk, n = std::min(chunk, points - first);
            const double sum = Work(records.data() + first * kRecord, n, kRecord, 0);
            checksum.fetch_add(static_cast<uint64_t>(std::fabs(sum)) & 0xFF);
        });
    });
    const double s = Seconds(start);
    std::printf("%-28s %-8s %3u threads: %10.1f M points/s (%.3f s, %llu chunks of %llu)\n", "plain loop (reference)",
                "compute", threads, points / s / 1e6, s, static_cast<unsigned long long>(chunks),
                static_cast<unsigned long long>(chunk));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <points> <double-dispatch points> <work dir>\n", argv[0]);
        return 2;
    }
    const uint64_t points = std::strtoull(argv[1], nullptr, 10);
    const uint64_t pairPoints = std::strtoull(argv[2], nullptr, 10);
    const fs::path work(argv[3]);
    std::printf("command: %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3]);
    const uint32_t all = std::max(1u, std::thread::hardware_concurrency());
    {
        ZubPointCloud cloud(0);
        if (!Build(cloud, work / "main", points, 0, 1000, 1)) return 1;
        InCore(cloud, points);
        std::vector<uint32_t> counts{1, 2, 4, 8};
        if (all > 8) counts.push_back(all);
        uint64_t chunk = 0;
        for (bool compute : {false, true})
            for (uint32_t t : counts) {
                chunk = Run(cloud, "no query", compute, t, 0);
                if (!compute && t == 1) DescribeCache(cloud);
            }
        for (uint32_t t : counts) Reference(points, chunk, t);
        const float lo[3] = {0, 0, 0}, hi[3] = {500, 1000, 1000};
        auto* box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, lo, hi);
        cloud.AddQuery(box);
        box->Release();
        for (bool compute : {false, true})
            for (uint32_t t : {1u, all}) Run(cloud, "box query (half)", compute, t, 0);
        cloud.ClearQueries();
        for (uint32_t t : {1u, all}) Run(cloud, "neighbours 7", false, t, 7);
    }
    ZubPointCloud a(0), b(0);
    if (!Build(a, work / "pairs_a", pairPoints, 0, 100, 2) || !Build(b, work / "pairs_b", pairPoints, 50, 100, 3)) return 1;
    for (ZubPointCloud* c : {&a, &b}) InCore(*c, pairPoints);
    zubpc::DoubleDispatcherConfig config;
    config.otherNeighbours = zubpc::DISTANCE_THRESHOLD;
    config.otherDistanceThreshold = 0.5f;
    for (uint32_t t : {1u, all}) {
        config.threadLimit = t;
        PairDispatcher warm(0.5f);
        a.DoubleDispatch(b, &warm, config, zubpc::DEPTH_FIRST);
        PairDispatcher pairs(0.5f);
        const auto start = Clock::now();
        const HRESULT hr = a.DoubleDispatch(b, &pairs, config, zubpc::DEPTH_FIRST);
        const double s = Seconds(start);
        std::printf("double dispatch %3u threads: %llu pairs within 0.5 m in %.3f s: %.2f M pairs/s (%.1f M points/s "
                    "of this cloud; %llu clusters, %llu main points, %llu other points handed over, 0x%08X)\n",
                    t, static_cast<unsigned long long>(pairs.pairs.load()), s, pairs.pairs.load() / s / 1e6,
                    pairPoints / s / 1e6, static_cast<unsigned long long>(pairs.clusters.load()),
                    static_cast<unsigned long long>(pairs.mainPoints.load()),
                    static_cast<unsigned long long>(pairs.otherPoints.load()), static_cast<unsigned>(hr));
    }
    return 0;
}
