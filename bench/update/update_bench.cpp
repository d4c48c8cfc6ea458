// Update benchmark, estimate and overlap steps: an existing cloud of N points on a rolling terrain
// and a new scan of M points over the same terrain, overlapping half of it, are built once (kept in
// the work directory for later runs). Then the resolution estimates of the scan (nearest neighbours, and planar tiles as scan type 1 uses), the overlap
// classification of the scan against the existing cloud and the overlap filter are timed with one
// thread and with all. Prints new points per second per step and thread count, the estimate, the
// share of excluded points and the peak resident memory.
//
//   update_bench <existing points> <scan points> <work dir> [float|double]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "importers/importer.h"
#include "support/process.h"
#include "operators/operator_dispatch_config.h"
#include "operators/planar_resolution.h"
#include "update/resolution_estimator.h"
#include "update/update_overlap.h"
#include "update/update_overlap_filter.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The terrain both clouds sample: gentle hills.
double Terrain(double x, double y) { return 0.5 * std::sin(x * 0.05) * std::cos(y * 0.04); }

// Points spread uniformly over [x0, x0 + side] x [0, side] on the terrain, with half a millimetre of noise (well within the vertical proximity).
class TerrainImporter : public ZubPCImporter {
public:
    TerrainImporter(uint64_t points, double x0, double side, uint32_t seed, bool wide)
        : m_points(points), m_x0(x0), m_side(side), m_seed(seed), m_wide(wide) {}
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "bench";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(m_wide ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION));
        std::mt19937_64 gen(m_seed);
        std::uniform_real_distribution<double> u(0.0, m_side), noise(-0.0005, 0.0005);
        constexpr uint32_t kBatch = 1000000;
        const size_t size = m_wide ? 24 : 12;
        std::vector<char> raw(kBatch * size);
        for (uint64_t first = 0; first < m_points; first += kBatch) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, m_points - first));
            for (uint32_t i = 0; i < n; ++i) {
                const double x = m_x0 + u(gen), y = u(gen);
                const double xyz[3] = {x, y, Terrain(x, y) + noise(gen)};
                if (m_wide) {
                    std::memcpy(raw.data() + i * size, xyz, 24);
                } else {
                    const float f[3] = {float(xyz[0]), float(xyz[1]), float(xyz[2])};
                    std::memcpy(raw.data() + i * size, f, 12);
                }
            }
            ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), {"DEF_POSITION"}, n));
            ZUB_RETURN_IF_FAILED(buffer->Append());
        }
        return S_OK;
    }

private:
    uint64_t m_points;
    double m_x0, m_side;
    uint32_t m_seed;
    bool m_wide;
};

bool Build(ZubPointCloud& cloud, const fs::path& dir, uint64_t points, double x0, double side, uint32_t seed,
           bool wide) {
    const bool reuse = fs::exists(dir / "repository" / "index");
    fs::create_directories(dir / "repository");
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString((dir / "repository").string())))) return false;
    if (reuse && cloud.GetPointCount() == points) return true;
    { std::ofstream(dir / "points.txt") << "x\n"; }
    cloud.GetSettings().SetSkipPointSize(true);
    TerrainImporter importer(points, x0, side, seed, wide);
    ZubPCLocalStorage storage(JexUnicodeString(dir.string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    const auto start = Clock::now();
    if (FAILED(cloud.Import(importer, nullptr, nullptr))) return false;
    std::printf("%llu points imported and built in %.1f s\n", static_cast<unsigned long long>(cloud.GetPointCount()),
                Seconds(start));
    return true;
}

// Counts the scan's excluded and boundary points.
class OverlapCounter : public ZubPCDispatcher {
public:
    OverlapCounter() { RequestData(zubpc::kUpdOverlapName, zubpc::StreamFlags(13)); }
    HRESULT Dispatch(Batch batch) override {
        if (batch.empty() || !std::get<0>(batch.front())) return E_FAIL;
        const char* records = std::get<0>(batch.front());
        const uint32_t stride = GetTotalMetaDataSize(), offset = GetMetaDataOffset(zubpc::kUpdOverlapName);
        for (uint64_t i = 0; i < std::get<1>(batch.front()).GetClusterPoints(); ++i) {
            const auto byte = static_cast<uint8_t>(records[i * stride + offset]);
            if (zubpc::UpdOverlapIsExcl(byte)) ++excluded;
            if (zubpc::UpdOverlapIsBd(byte)) ++boundary;
        }
        return S_FALSE;
    }
    std::atomic<uint64_t> excluded{0}, boundary{0};
};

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
int Run(ZubPointCloud& existing, ZubPointCloud& scan) {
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
    std::printf("nearest-neighbour resolution %.5f (scan types 2 and 3)\n", resolution);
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
    std::printf("planar resolution %.5f (scan type 1)\n", resolution);
    zubpc::UpdateConfig config(0, 1);
    config.SetResolutionDistance(resolution);
    config.Finalize();
    for (uint32_t threads : {1u, all}) {
        ZubPCUpdOverlapProximityClassifier<T> classifier;
        classifier.SetThreadLimit(threads);
        const auto start = Clock::now();
        const HRESULT hr = classifier.Run(fresh, old, config, nullptr);
        Report("overlap classification", threads, m, Seconds(start), hr);
    }
    for (uint32_t threads : {1u, all}) {
        ZubPCUpdOverlapFilter<T> filter;
        filter.SetThreadLimit(threads);
        const auto start = Clock::now();
        const HRESULT hr = filter.Run(fresh, config, nullptr);
        Report("overlap filter", threads, m, Seconds(start), hr);
    }
    PrintOverlapShares(fresh);
    std::printf("peak resident memory %.1f MiB\n", static_cast<double>(zubbench::PeakResidentKiB()) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <existing points> <scan points> <work dir> [float|double]\n", argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10), m = std::strtoull(argv[2], nullptr, 10);
    const bool wide = argc > 4 && std::string(argv[4]) == "double";
    const fs::path dir = fs::path(argv[3]) / (wide ? "double" : "float");
    // Both at the density of the existing cloud: the scan covers half the existing area beside a
    // part of its own.
    const double side = std::sqrt(static_cast<double>(n)) * 0.02;  // 2 cm between points on average
    const double scanSide = side * std::sqrt(static_cast<double>(m) / static_cast<double>(n));
    std::printf("existing %llu points over %.0f m x %.0f m, scan %llu points over %.0f m x %.0f m from x = %.0f m\n",
                static_cast<unsigned long long>(n), side, side, static_cast<unsigned long long>(m), scanSide, scanSide,
                side - scanSide * 0.5);
    ZubPointCloud existing(0), scan(0);
    if (!Build(existing, dir / "existing", n, 0.0, side, 1, wide) ||
        !Build(scan, dir / "scan", m, side - scanSide * 0.5, scanSide, 2, wide)) {
        std::fprintf(stderr, "building the clouds failed\n");
        return 1;
    }
    return wide ? Run<double>(existing, scan) : Run<float>(existing, scan);
}
