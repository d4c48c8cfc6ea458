// The point page cache against a plain copy of the cloud's columns: random touches, scheduling
// passes, loads, edits, evictions, flushes and reconfigurations with other layouts and options.
// Every resident page holds the copy's records, and after every flush the repository holds the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cloud/octree_cache.h"
#include "cloud/octree_cache_pages.h"
#include "cloud/octree_cache_test_support.h"

namespace {

using pctest::BuiltCloud;
using pctest::CloudSpec;
using pctest::Reference;
using Cache = ZubPCOctreeCache;

class CacheModel {
public:
    CacheModel(BuiltCloud& cloud, uint32_t seed) : m_cloud(cloud), m_ref(cloud), m_cache(&cloud.impl()), m_gen(seed) {}

    void Run(int steps) {
        ASSERT_NO_FATAL_FAILURE(Reconfigure());
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(step);
            const int op = Pick(100);
            if (op < 30) {
                m_cache.Touch(Pick(m_cache.GetPageCount()), static_cast<int32_t>(Pick(220)) - 20);
            } else if (op < 45) {
                m_cache.Schedule();
                ASSERT_TRUE(SUCCEEDED(m_cache.LoadAll()));
            } else if (op < 50) {
                ASSERT_TRUE(SUCCEEDED(m_cache.LoadStep()));
            } else if (op < 72) {
                Edit();
            } else if (op < 82) {
                ASSERT_NO_FATAL_FAILURE(CheckResidentPages());
            } else if (op < 93) {
                ASSERT_TRUE(SUCCEEDED(m_cache.Flush()));
                ASSERT_TRUE(m_ref.MatchesRepository());
            } else if (op < 96) {
                m_cache.SetLoadingMode(kModes[Pick(3)]);
            } else {
                ASSERT_NO_FATAL_FAILURE(Reconfigure());
            }
        }
        ASSERT_TRUE(SUCCEEDED(m_cache.Flush()));
        EXPECT_TRUE(m_ref.MatchesRepository());
    }

private:
    static constexpr uint32_t kModes[3] = {Cache::kRejectVisited, Cache::kReportOutOfCore, Cache::kScheduled};

    uint32_t Pick(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(m_gen); }

    // Another layout (names, order, sizes) and other options; the page counts come from the settings.
    void Reconfigure() {
        std::vector<std::string> names = pctest::kAll;
        std::shuffle(names.begin(), names.end(), m_gen);
        names.resize(1 + Pick(3));
        const uint8_t cast = static_cast<uint8_t>(Pick(2));
        const uint8_t translate = static_cast<uint8_t>(Pick(2));
        const uint8_t interleaved = static_cast<uint8_t>(Pick(2));
        const uint32_t levels = 1 + Pick(2);
        ZubPointCloudSettings& settings = m_cloud.settings();
        const bool fits = Pick(5) == 0;
        settings.SetMaxL1CachePage(fits ? 512 : 2 + Pick(3));
        settings.SetMaxL2CachePage(fits ? 1024 : 2 + Pick(5));
        pctest::SetLayout(m_cache, m_cloud, names, cast != 0);
        ASSERT_TRUE(SUCCEEDED(m_cache.Reconfigure(kModes[Pick(3)], interleaved, 0, cast, translate, levels)));
        // The dirty pages went back with the layout they were loaded with.
        ASSERT_TRUE(m_ref.MatchesRepository());
        ASSERT_NO_FATAL_FAILURE(CheckMemory());
        ASSERT_NO_FATAL_FAILURE(CheckResidentPages());
    }

    // Exactly the configured pages and their spares, and the staging of interleaved transfers.
    void CheckMemory() {
        const ZubPCMetaDataInfo& layout = m_cache.GetLayout();
        const uint64_t pageBytes = uint64_t{layout.GetTotalMetaDataSize()} * m_cache.GetPointsPerPage();
        const zubpc::pagecache::LevelCounts counts{m_cache.GetFirstLevelCount(), m_cache.GetSecondLevelCount(),
                                                   m_cache.AllPagesFit()};
        uint64_t widest = 0;
        for (uint32_t m = 0; m < layout.GetMetaDataCount(); ++m)
            widest = std::max<uint64_t>(widest, layout.GetMetaDataSize(m));
        const uint64_t staging =
            m_cache.IsInterleaved() ? std::min<uint64_t>(256 << 10, widest * m_cache.GetPointsPerPage()) : 0;
        EXPECT_EQ(m_cache.GetBufferBytes(),
                  zubpc::pagecache::BufferCount(counts, m_cache.GetLevels()) * pageBytes + staging);
        EXPECT_LE(m_cache.GetBufferBytes(), m_cloud.settings().GetMaxCacheBytes() + 2 * pageBytes + staging);
    }

    void CheckResidentPages() {
        uint32_t resident = 0;
        for (uint32_t page = 0; page < m_cache.GetPageCount(); ++page) {
            if (m_cache.GetPageWord(page) & Cache::kNotInFirstLevel) continue;
            ++resident;
            const char* data = m_cache.GetPageData(page);
            ASSERT_TRUE(data) << page;
            ASSERT_TRUE(m_ref.MatchesPage(m_cache, page, data));
        }
        EXPECT_LE(resident, m_cache.GetFirstLevelCount());
    }

    // A few values of a resident page get new bytes, in the page and in the copy.
    void Edit() {
        const uint32_t pages = m_cache.GetPageCount();
        const uint32_t start = Pick(pages);
        for (uint32_t k = 0; k < pages; ++k) {
            const uint32_t page = (start + k) % pages;
            char* data = m_cache.GetPageData(page);
            if ((m_cache.GetPageWord(page) & Cache::kNotInFirstLevel) || !data || m_cache.GetPagePointCount(page) == 0)
                continue;
            const ZubPCMetaDataInfo& layout = m_cache.GetLayout();
            const uint32_t m = Pick(layout.GetMetaDataCount());
            const std::string name = layout.GetMetaDataName(m);
            if (name == "DEF_POSITION") return;  // never written back
            const uint32_t size = layout.GetMetaDataSize(m);
            std::vector<uint8_t>& column = m_ref.column(name);
            for (uint32_t n = 1 + Pick(10); n > 0; --n) {
                const uint64_t index = m_cache.GetPageFirstPoint(page) + Pick(m_cache.GetPagePointCount(page));
                for (uint32_t b = 0; b < size; ++b) column[index * size + b] = static_cast<uint8_t>(Pick(256));
                std::memcpy(Reference::ValueAddress(m_cache, page, data, m, index), column.data() + index * size, size);
            }
            m_cache.MarkDirty(page);
            return;
        }
    }

    BuiltCloud& m_cloud;
    Reference m_ref;
    Cache m_cache;
    std::mt19937 m_gen;
};

struct ModelCase {
    zubpc::CoordinateSystem system;
    uint32_t seed;
};

TEST(OctreeCacheModel, MatchesAPlainCopyOfTheCloud) {
    for (const ModelCase& c : {ModelCase{zubpc::SINGLE_PRECISION, 1}, ModelCase{zubpc::DOUBLE_PRECISION, 2}}) {
        SCOPED_TRACE(c.seed);
        BuiltCloud cloud(CloudSpec{2000, 40, 100, c.system, c.seed});
        CacheModel model(cloud, c.seed);
        ASSERT_NO_FATAL_FAILURE(model.Run(1500));
    }
}

}  // namespace
