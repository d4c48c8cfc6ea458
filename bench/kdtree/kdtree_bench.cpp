// K-d tree benchmark: ZubPCKdTree against nanoflann on the same points, one thread. For each
// distribution (uniform in a cube, a tilted plane with a little noise, Gaussian clusters) and
// point count it builds both trees over the same records (x, y, z in T and four colour bytes, in
// random order) and runs radius searches around every k-th point with two radii: the median
// distances of the 8th and the 40th nearest neighbour. It checks that both trees find the same
// points (counts over all searches, point numbers for the first thousand) and prints build and search times (thread CPU time, the best of a few rounds) and the
// ratios (nanoflann time / ours; above 1 means ours is faster), and at the end the peak resident
// memory of the whole run.
//
//   kdtree_bench [points,...] [float|double|both] [queries] [nanoflann leaf size]
#include <nanoflann.hpp>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "operators/kd_tree.h"
#include "support/process.h"

namespace {

// The thread's CPU time: on a shared machine it counts what this thread did, not the waits.
struct Clock {
    static double now() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }
};

double Seconds(double since) { return Clock::now() - since; }

// Owns the node handles of the batch: one node over all records.
class BatchOwner : public ZubPCAcceleratorImpl {
public:
    BatchOwner() : ZubPCAcceleratorImpl(0) {}
    ZubPointCloudNode Node(uint64_t points) const { return MakeNodeHandle(1, points, 0); }
};

template <typename T>
struct Records {
    static constexpr uint32_t kStride = 3 * sizeof(T) + 4;
    std::vector<char> bytes;
    size_t count = 0;
    const T* At(size_t i) const { return reinterpret_cast<const T*>(bytes.data() + i * kStride); }
    T Coord(size_t i, size_t axis) const {
        T c;
        std::memcpy(&c, bytes.data() + i * kStride + axis * sizeof(T), sizeof(T));
        return c;
    }
};

// nanoflann's view of the same records.
template <typename T>
struct NanoflannCloud {
    const Records<T>& records;
    size_t kdtree_get_point_count() const { return records.count; }
    T kdtree_get_pt(size_t i, size_t axis) const { return records.Coord(i, axis); }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};
template <typename T>
using NanoflannTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<T, NanoflannCloud<T>>, NanoflannCloud<T>, 3,
                                        uint32_t>;

enum class Shape { Uniform, Planar, Clustered };
const char* Name(Shape s) { return s == Shape::Uniform ? "uniform" : s == Shape::Planar ? "planar" : "clustered"; }

// Points in a 100 m scene: a cube, a tilted plane with 1 cm of noise, or 50 Gaussian clusters.
template <typename T>
Records<T> Generate(Shape shape, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<std::array<double, 4>> clusters(50);
    for (auto& c : clusters) c = {u(rng), u(rng), u(rng), 0.5 + u(rng) / 20.0};
    Records<T> r;
    r.count = n;
    r.bytes.assign(n * Records<T>::kStride, 0);
    for (size_t i = 0; i < n; ++i) {
        double p[3];
        if (shape == Shape::Uniform) {
            for (double& c : p) c = u(rng);
        } else if (shape == Shape::Planar) {
            p[0] = u(rng);
            p[1] = u(rng);
            p[2] = 0.3 * p[0] + 0.2 * p[1] + noise(rng);
        } else {
            const auto& c = clusters[rng() % clusters.size()];
            std::normal_distribution<double> spread(0.0, c[3]);
            for (int a = 0; a < 3; ++a) p[a] = c[a] + spread(rng);
        }
        const T t[3] = {static_cast<T>(p[0]), static_cast<T>(p[1]), static_cast<T>(p[2])};
        std::memcpy(r.bytes.data() + i * Records<T>::kStride, t, sizeof(t));
    }
    return r;
}

// Both trees name the same points for the first thousand queries.
template <typename T>
bool SameMatches(const ZubPCKdTree<T>& ours, const NanoflannTree<T>& nano, const Records<T>& records,
                 const std::vector<size_t>& queries, T r2) {
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = r2;
    std::vector<std::pair<uint32_t, T>> nanoMatches;
    for (size_t k = 0; k < std::min<size_t>(queries.size(), 1000); ++k) {
        result.Matches.clear();
        ours.RadiusSearch(ours.GetRoot(), records.At(queries[k]), result);
        T q[3];
        std::memcpy(q, records.At(queries[k]), sizeof(q));
        nano.radiusSearch(q, r2, nanoMatches, nanoflann::SearchParams(32, 0.0f, false));
        std::vector<uint32_t> a, b;
        for (const auto& m : result.Matches) a.push_back(m.second);
        for (const auto& m : nanoMatches) b.push_back(m.first);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a != b) return false;
    }
    return true;
}

template <typename T>
void Run(Shape shape, size_t n, size_t queryCount, size_t nanoLeaf) {
    const Records<T> records = Generate<T>(shape, n, 42 + n + static_cast<int>(shape));
    BatchOwner owner;
    const typename ZubPCKdTree<T>::Batch batch{{records.bytes.data(), owner.Node(n)}};
    std::vector<std::vector<uint32_t>> lists(1, std::vector<uint32_t>(n));
    std::iota(lists[0].begin(), lists[0].end(), 0u);

    // Build: the best of a few rounds for small inputs.
    const int rounds = n >= 1000000 ? 1 : 5;
    double oursBuild = 1e30, nanoBuild = 1e30;
    ZubPCKdTree<T> ours;
    NanoflannCloud<T> cloud{records};
    std::unique_ptr<NanoflannTree<T>> nano;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        if (!ours.Build(batch, lists, Records<T>::kStride, 0)) std::abort();
        oursBuild = std::min(oursBuild, Seconds(t0));
        nano.reset();
        t0 = Clock::now();
        nano = std::make_unique<NanoflannTree<T>>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(nanoLeaf));
        nano->buildIndex();
        nanoBuild = std::min(nanoBuild, Seconds(t0));
    }

    // Queries: every k-th point; radii from the 8th and 40th nearest neighbours of a sample.
    std::vector<size_t> queries;
    const size_t step = std::max<size_t>(1, n / queryCount);
    for (size_t i = 0; i < n && queries.size() < queryCount; i += step) queries.push_back(i);
    auto radiusFor = [&](size_t k) {
        std::vector<T> kth;
        std::vector<uint32_t> idx(k);
        std::vector<T> dist(k);
        for (size_t i = 0; i < queries.size(); i += std::max<size_t>(1, queries.size() / 1000)) {
            T q[3];
            std::memcpy(q, records.At(queries[i]), sizeof(q));
            nano->knnSearch(q, k, idx.data(), dist.data());
            kth.push_back(dist[k - 1]);
        }
        std::nth_element(kth.begin(), kth.begin() + kth.size() / 2, kth.end());
        return std::sqrt(kth[kth.size() / 2]);
    };
    std::printf("%-6s %-9s %9zu points: build ours %8.3f s (%5.1f M points/s), nanoflann %8.3f s, ratio %5.2f\n",
                sizeof(T) == 4 ? "float" : "double", Name(shape), n, oursBuild, n / oursBuild / 1e6, nanoBuild,
                nanoBuild / oursBuild);
    for (const size_t k : {size_t{8}, size_t{40}}) {
        const T radius = radiusFor(k);
        typename ZubPCKdTree<T>::RadiusResult result;
        result.SquaredRadius = radius * radius;
        result.Matches.reserve(1024);
        std::vector<std::pair<uint32_t, T>> nanoMatches;
        nanoMatches.reserve(1024);
        const nanoflann::SearchParams unsorted(32, 0.0f, false);
        // The best of three alternating rounds: the machine is shared.
        uint64_t oursFound = 0, nanoFound = 0;
        double oursSearch = 1e30, nanoSearch = 1e30;
        for (int round = 0; round < 3; ++round) {
            oursFound = nanoFound = 0;
            auto t0 = Clock::now();
            for (const size_t i : queries) {
                result.Matches.clear();
                ours.RadiusSearch(ours.GetRoot(), records.At(i), result);
                oursFound += result.Matches.size();
            }
            oursSearch = std::min(oursSearch, Seconds(t0));
            t0 = Clock::now();
            for (const size_t i : queries) {
                T q[3];
                std::memcpy(q, records.At(i), sizeof(q));
                nanoFound += nano->radiusSearch(q, result.SquaredRadius, nanoMatches, unsorted);
            }
            nanoSearch = std::min(nanoSearch, Seconds(t0));
        }
        if (oursFound != nanoFound || !SameMatches(ours, *nano, records, queries, result.SquaredRadius)) {
            std::printf("MISMATCH: ours found %llu, nanoflann %llu\n", static_cast<unsigned long long>(oursFound),
                        static_cast<unsigned long long>(nanoFound));
            std::exit(1);
        }
        std::printf("%-6s %-9s %9zu points: %zu searches, radius %.4g (%.1f matches each): ours %7.3f s, "
                    "nanoflann %7.3f s, ratio %5.2f\n",
                    sizeof(T) == 4 ? "float" : "double", Name(shape), n, queries.size(), static_cast<double>(radius),
                    static_cast<double>(oursFound) / queries.size(), oursSearch, nanoSearch, nanoSearch / oursSearch);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts{100000, 10000000};
    if (argc > 1) {
        counts.clear();
        for (char* s = argv[1]; *s;) {
            counts.push_back(std::strtoull(s, &s, 10));
            if (*s == ',') ++s;
        }
    }
    const std::string precision = argc > 2 ? argv[2] : "both";
    const size_t queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000;
    const size_t nanoLeaf = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\nnanoflann leaf size %zu, %zu searches per configuration\n", nanoLeaf, queries);
    for (const size_t n : counts)
        for (const Shape shape : {Shape::Uniform, Shape::Planar, Shape::Clustered}) {
            if (precision != "double") Run<float>(shape, n, queries, nanoLeaf);
            if (precision != "float") Run<double>(shape, n, queries, nanoLeaf);
        }
    std::printf("peak resident memory %.1f MiB\n", static_cast<double>(zubbench::PeakResidentKiB()) / 1024.0);
    return 0;
}
