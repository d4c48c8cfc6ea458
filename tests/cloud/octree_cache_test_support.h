#pragma once
// Small clouds for the point page cache tests, built through the import road, and a plain copy of
// their columns to compare pages and containers with.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/octree_cache.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_types.h"
#include "support/test_support.h"

namespace pctest {

// Every metadata of the test clouds.
inline const std::vector<std::string> kAll = {"DEF_POSITION", "DEF_COLOR", "Intensity"};

struct CloudSpec {
    uint32_t points = 3000;
    uint32_t leafPoints = 40;  // the builder's largest leaf
    uint32_t pageSize = 100;   // the settings' PointPerPage of the cloud
    zubpc::CoordinateSystem system = zubpc::SINGLE_PRECISION;
    uint32_t seed = 1;
};

// The page size of the clouds attached while it lives (a cloud takes it from the process defaults
// when it is attached).
class ScopedPageSize {
public:
    explicit ScopedPageSize(uint32_t points);
    ~ScopedPageSize();
    ScopedPageSize(const ScopedPageSize&) = delete;
    ScopedPageSize& operator=(const ScopedPageSize&) = delete;
};

// A cloud with "DEF_POSITION", "DEF_COLOR" (4 bytes) and "Intensity" (2 bytes), in its own
// temporary repository.
class BuiltCloud {
public:
    explicit BuiltCloud(const CloudSpec& spec);

    ZubPCAcceleratorImpl& impl() const { return *m_impl; }
    ZubPointCloudSettings& settings() const { return m_impl->GetSettings(); }
    uint64_t pointCount() const { return m_pointCount; }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    // The column as it lies in the repository: the stored bytes, read through a fresh copy of its
    // container (positions unconverted).
    std::vector<uint8_t> ReadStored(const std::string& name) const;
    // The stored column as values of T (empty when it cannot be read).
    template <typename T>
    std::vector<T> Column(const std::string& name) const {
        const std::vector<uint8_t> bytes = ReadStored(name);
        std::vector<T> out(bytes.size() / sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    uint32_t StoredSize(const std::string& name) const;
    // The positions as the cache delivers them with these options.
    std::vector<uint8_t> ConvertedPositions(bool castToFloat, bool translate) const;

private:
    zubtest::TempDir m_dir;
    zubtest::TempDir m_source;
    ZubPointCloud m_cloud{0};
    ZubPCAcceleratorImpl* m_impl = nullptr;
    uint64_t m_pointCount = 0;
};

// A plain copy of a cloud's columns, edited beside the cache and compared with pages and with the
// repository.
class Reference {
public:
    explicit Reference(const BuiltCloud& cloud);

    const BuiltCloud& cloud() const { return m_cloud; }
    std::vector<uint8_t>& column(const std::string& name) { return m_columns.at(name); }
    // Whether every column in the repository equals the copy; names the first difference.
    ::testing::AssertionResult MatchesRepository() const;
    // Whether a page's records in the cache's first-level layout equal the copy.
    ::testing::AssertionResult MatchesPage(const ZubPCOctreeCache& cache, uint32_t page, const char* data) const;
    // Byte address of a metadata value of point `index` in a first-level page.
    static char* ValueAddress(const ZubPCOctreeCache& cache, uint32_t page, char* data, uint32_t metadata,
                              uint64_t index);

private:
    const std::vector<uint8_t>& Positions(bool castToFloat, bool translate) const;

    const BuiltCloud& m_cloud;
    std::map<std::string, std::vector<uint8_t>> m_columns;
    mutable std::map<std::pair<bool, bool>, std::vector<uint8_t>> m_positions;  // by (cast, translate)
};

// Fills the cache's layout with the names, at the sizes the cache delivers (12 for double positions
// read as floats).
void SetLayout(ZubPCOctreeCache& cache, const BuiltCloud& cloud, const std::vector<std::string>& names,
               bool castToFloat);

}  // namespace pctest
