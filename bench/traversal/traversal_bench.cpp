// Traversal benchmark: a cloud of N uniform random points (float positions and colour) is imported
// once into a local repository; then, each in a fresh process, a full synchronous depth-first walk
// reads positions and colour with MaxCacheBytes first large enough for the whole cloud and then a
// quarter of the columns' bytes (paged), beside plain sequential reads of the two column files as
// the reference; last, asynchronous walks are repeated until every page is loaded, with the CPU
// that other threads (the page cache's loader) use while the client works on the loaded pages.
// Prints points per second, bytes read against the columns' size, peak resident memory against
// MaxCacheBytes, and the command.
//
//   traversal_bench <points> <work dir> [--reuse]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/octree_cache.h"
#include "cloud/point_cloud.h"
#include "cloud/traverser.h"
#include "core/result_codes.h"
#include "support/generated_cloud.h"

namespace {

using zubbench::Clock;
using zubbench::Seconds;
namespace fs = std::filesystem;

// The work done on every point, by the walks and by the reference alike.
struct Work {
    double x = 0;
    uint64_t colour = 0;
    uint64_t points = 0;
    void Add(const float* position, const uint8_t* rgba) {
        x += position[0];
        colour += rgba[0];
        ++points;
    }
};

class SummingTraverser : public ZubPCTraverser {
public:
    SummingTraverser() {
        RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        RequestData("DEF_COLOR", zubpc::STREAM_SHARED_READER);
    }
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override {
        const uint32_t size = GetTotalMetaDataSize(), colour = GetMetaDataOffset("DEF_COLOR");
        const uint32_t position = GetMetaDataOffset("DEF_POSITION");
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            const char* record = data + i * size;
            work.Add(reinterpret_cast<const float*>(record + position), reinterpret_cast<const uint8_t*>(record + colour));
        }
        return S_OK;
    }
    HRESULT OnOutOfCoreNode(const ZubPointCloudNode&) override {
        ++outOfCore;
        return S_OK;
    }
    Work work;
    uint64_t outOfCore = 0;
};

// Uniform random points in a 1000 m cube with a colour.
int Build(uint64_t points, const fs::path& dir) {
    ZubPointCloud cloud(0);
    if (FAILED(zubbench::AttachFresh(cloud, dir))) return 1;
    zubbench::UniformImporter importer({points});
    double seconds = 0;
    const HRESULT hr = zubbench::ImportGenerated(cloud, dir, importer, seconds);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%llu points imported and built in %.1f s; peak RSS %.0f MiB\n",
                static_cast<unsigned long long>(cloud.GetPointCount()), seconds, zubbench::PeakResidentKiB() / 1024.0);
    return 0;
}

uint64_t ColumnBytes(const fs::path& repository) {
    return fs::file_size(repository / "DEF_POSITION") + fs::file_size(repository / "DEF_COLOR");
}

// Plain sequential reads of the two column files, 4 MiB at a time, with the walks' work per point.
int Reference(const fs::path& repository) {
    const int positions = open((repository / "DEF_POSITION").c_str(), O_RDONLY);
    const int colours = open((repository / "DEF_COLOR").c_str(), O_RDONLY);
    if (positions < 0 || colours < 0) return 1;
    constexpr size_t kPoints = 1 << 18;  // 3 MiB of positions and 1 MiB of colour per read
    std::vector<float> xyz(kPoints * 3);
    std::vector<uint8_t> rgba(kPoints * 4);
    Work work;
    const uint64_t read0 = zubbench::CharsRead();
    const double cpu0 = zubbench::ProcessCpuSeconds();
    const auto start = Clock::now();
    for (;;) {
        const ssize_t p = read(positions, xyz.data(), xyz.size() * 4);
        const ssize_t c = read(colours, rgba.data(), rgba.size());
        if (p <= 0 || c <= 0) break;
        const size_t n = std::min<size_t>(p / 12, c / 4);
        for (size_t i = 0; i < n; ++i) work.Add(&xyz[i * 3], &rgba[i * 4]);
    }
    const double seconds = Seconds(start), cpu = zubbench::ProcessCpuSeconds() - cpu0;
    close(positions);
    close(colours);
    std::printf("sequential read of the columns   : %8.3f s, %6.1f M points/s (CPU %.3f s, %6.1f M points/CPU s), "
                "%6.0f MiB read (checksum %.0f)\n",
                seconds, work.points / seconds / 1e6, cpu, work.points / cpu / 1e6, (zubbench::CharsRead() - read0) / 1048576.0,
                work.x + work.colour);
    return 0;
}

struct WalkSetup {
    const char* name;
    uint64_t maxCacheBytes;
    uint32_t pageLevels;  // 2: one level, 3: two levels
};

int SynchronousWalk(const fs::path& repository, const WalkSetup& setup) {
    ZubPointCloud cloud(0);
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(repository.string())))) return 1;
    cloud.GetSettings().SetMaxCacheBytes(setup.maxCacheBytes);
    const uint64_t columns = ColumnBytes(repository);
    const uint64_t baseline = zubbench::ResidentKiB();
    zubbench::ResetPeakResident();
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    config.pageLevels = setup.pageLevels;
    for (int walk = 1; walk <= 2; ++walk) {
        SummingTraverser traverser;
        const uint64_t read0 = zubbench::CharsRead();
        const double cpu0 = zubbench::ProcessCpuSeconds();
        const auto start = Clock::now();
        const HRESULT hr = cloud.Traverse(&traverser, config, zubpc::DEPTH_FIRST);
        const double seconds = Seconds(start), cpu = zubbench::ProcessCpuSeconds() - cpu0;
        if (FAILED(hr) || traverser.work.points != cloud.GetPointCount()) {
            std::fprintf(stderr, "%s: walk failed 0x%08X after %llu points\n", setup.name, static_cast<unsigned>(hr),
                         static_cast<unsigned long long>(traverser.work.points));
            return 1;
        }
        const auto* cache = dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl())->GetPointPageCache();
        const double readBytes = static_cast<double>(zubbench::CharsRead() - read0);
        std::printf("%-33s: %8.3f s, %6.1f M points/s (CPU %.3f s, %6.1f M points/CPU s), %6.0f MiB read = %.2f x "
                    "the columns; %u pages (L1 %u, L2 %u), cache %.0f MiB; peak RSS %.0f MiB (%.0f before the walks) "
                    "for MaxCacheBytes %.0f MiB (checksum %.0f)\n",
                    (std::string(setup.name) + ", walk " + std::to_string(walk)).c_str(), seconds,
                    traverser.work.points / seconds / 1e6, cpu, traverser.work.points / cpu / 1e6,
                    readBytes / 1048576.0, readBytes / columns,
                    cache->GetPageCount(), cache->GetFirstLevelCount(), cache->GetSecondLevelCount(),
                    cache->GetBufferBytes() / 1048576.0, zubbench::PeakResidentKiB() / 1024.0, baseline / 1024.0,
                    setup.maxCacheBytes / 1048576.0, traverser.work.x + traverser.work.colour);
    }
    return 0;
}

// Asynchronous walks until one finds every point in memory; between walks the client waits while
// the cloud is loading. The CPU of the process beside the client thread's, during the walks, is
// the loader's while the client works.
int AsynchronousWalks(const fs::path& repository, uint64_t maxCacheBytes) {
    ZubPointCloud cloud(0);
    if (FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(repository.string())))) return 1;
    cloud.GetSettings().SetMaxCacheBytes(maxCacheBytes);
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REPORT_OUT_OF_CORE;
    config.asynchronous = 1;
    config.pageLevels = 2;
    double walking = 0, clientCpu = 0, otherCpu = 0;
    int walks = 0;
    for (bool complete = false; !complete && walks < 100000; ++walks) {
        SummingTraverser traverser;
        const double process0 = zubbench::ProcessCpuSeconds(), thread0 = zubbench::ThreadCpuSeconds();
        const auto start = Clock::now();
        if (FAILED(cloud.Traverse(&traverser, config, zubpc::DEPTH_FIRST))) return 1;
        walking += Seconds(start);
        const double thread = zubbench::ThreadCpuSeconds() - thread0;
        clientCpu += thread;
        otherCpu += zubbench::ProcessCpuSeconds() - process0 - thread;
        complete = traverser.outOfCore == 0;
        while (!complete && cloud.GetImpl()->Loading()) usleep(1000);
    }
    std::printf("asynchronous walks, one level   : %d walks until every page was in memory; during the walks the "
                "client used %.3f s of CPU in %.3f s, the other threads %.3f s\n",
                walks, clientCpu, walking, otherCpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir> [--reuse]\n", argv[0]);
        return 2;
    }
    const uint64_t points = std::strtoull(argv[1], nullptr, 10);
    const fs::path dir = argv[2];
    const fs::path repository = dir / "repository";
    const bool reuse = argc > 3 && std::string(argv[3]) == "--reuse" && fs::exists(repository / "DEF_POSITION");
    std::printf("%s %s %s%s\n", argv[0], argv[1], argv[2], reuse ? " --reuse" : "");
    if (!reuse && zubbench::RunInChild([&] { return Build(points, dir); }) != 0) return 1;
    const uint64_t columns = ColumnBytes(repository);
    std::printf("columns: %.0f MiB (positions and colour)\n", columns / 1048576.0);
    int failures = zubbench::RunInChild([&] { return Reference(repository); });
    const WalkSetup setups[] = {
        {"in core, one level", columns * 3 / 2, 2},
        {"paged (a quarter), one level", columns / 4, 2},
        {"paged (a quarter), two levels", columns / 4, 3},
    };
    for (const WalkSetup& setup : setups) failures += zubbench::RunInChild([&] { return SynchronousWalk(repository, setup); });
    failures += zubbench::RunInChild([&] { return AsynchronousWalks(repository, columns * 3 / 2); });
    return failures == 0 ? 0 : 1;
}
