// Point page cache benchmark: a cloud of N uniform random points (float positions, colour and a
// 2-byte intensity) is imported into a local repository; then, per layout (interleaved or planar)
// and level count, every page is brought into the first level in point order by the scores of a
// synchronous walk (touch, scheduling pass, loads), first reading only, then marking every page
// dirty so that each eviction writes it back, followed by a Flush. Prints points per second of
// both sweeps, the bytes the cache holds and the peak resident memory.
//
//   page_cache_bench <points> <work dir> [first-level pages] [second-level pages]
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
#include "core/result_codes.h"
#include "support/generated_cloud.h"

namespace {

using zubbench::Clock;
using zubbench::PeakResidentKiB;
using zubbench::Seconds;

// Brings every page into the first level in order, each scored above every page before it;
// optionally edits and dirties each one.
HRESULT Sweep(ZubPCOctreeCache& cache, bool edit, int32_t& score) {
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
        cache.Touch(page, ++score);
        for (int pass = 0; pass < 4 && (cache.GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel); ++pass) {
            if (cache.Schedule() == 0) break;
            ZUB_RETURN_IF_FAILED(cache.LoadAll());
        }
        char* data = cache.GetPageData(page);
        if ((cache.GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel) || !data) return E_FAIL;
        if (edit) {
            data[cache.GetLayout().GetTotalMetaDataSize() - 1] ^= 1;
            cache.MarkDirty(page);
        }
    }
    return edit ? cache.Flush() : S_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <points> <work dir> [first-level pages] [second-level pages]\n", argv[0]);
        return 2;
    }
    const uint64_t points = std::strtoull(argv[1], nullptr, 10);
    const std::filesystem::path dir = argv[2];
    const uint32_t firstPages = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 16;
    const uint32_t secondPages = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 32;

    // Uniform random points in a 1000 m cube with a colour and an intensity.
    ZubPointCloud cloud(0);
    if (FAILED(zubbench::AttachFresh(cloud, dir))) return 1;
    zubbench::UniformCube cube;
    cube.points = points;
    cube.intensity = true;
    zubbench::UniformImporter importer(cube);
    double built = 0;
    if (FAILED(zubbench::ImportGenerated(cloud, dir, importer, built))) return 1;
    std::printf("%llu points imported and built in %.2f s; peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(cloud.GetPointCount()), built, PeakResidentKiB() / 1024.0);

    auto* impl = dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl());
    impl->GetSettings().SetMaxL1CachePage(firstPages);
    impl->GetSettings().SetMaxL2CachePage(secondPages);
    for (const uint32_t levels : {1u, 2u}) {
        for (const uint8_t interleaved : {1, 0}) {
            ZubPCOctreeCache cache(impl);
            for (const char* name : {"DEF_POSITION", "DEF_COLOR", "Intensity"})
                cache.GetLayout().RegisterMetaData(name, impl->GetMetaDataSize(name));
            HRESULT hr = cache.Reconfigure(ZubPCOctreeCache::kReportOutOfCore, interleaved, 0, 0, 0, levels);
            int32_t score = 0;
            auto start = Clock::now();
            if (SUCCEEDED(hr)) hr = Sweep(cache, false, score);
            const double read = Seconds(start);
            start = Clock::now();
            if (SUCCEEDED(hr)) hr = Sweep(cache, true, score);
            if (FAILED(hr)) {
                std::fprintf(stderr, "failed: 0x%08X\n", static_cast<unsigned>(hr));
                return 1;
            }
            const double written = Seconds(start);
            const double n = static_cast<double>(cloud.GetPointCount());
            std::printf(
                "%u level(s), %-11s: %u pages of %u points (L1 %u, L2 %u); read sweep %7.3f s (%6.1f M points/s); "
                "write-back sweep %7.3f s (%6.1f M points/s); cache holds %.1f MiB; peak RSS %.1f MiB\n",
                levels, interleaved ? "interleaved" : "planar", cache.GetPageCount(), cache.GetPointsPerPage(),
                cache.GetFirstLevelCount(), cache.GetSecondLevelCount(), read, n / read / 1e6, written,
                n / written / 1e6, cache.GetBufferBytes() / 1048576.0, PeakResidentKiB() / 1024.0);
        }
    }
    return 0;
}
