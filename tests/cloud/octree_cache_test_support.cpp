#include "cloud/octree_cache_test_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "cloud/input_buffer.h"
#include "core/local_storage.h"
#include "core/metadata_containers.h"
#include "core/point_cloud_settings.h"
#include "importers/importer.h"

namespace pctest {
namespace {

// Pushes random points with colour and intensity: a uniform cloud with a few dense clusters, so
// that leaves and pages come in many sizes.
class RandomImporter : public ZubPCImporter {
public:
    explicit RandomImporter(const CloudSpec& spec) : m_spec(spec) {}
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "test";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(m_spec.system));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        ZUB_RETURN_IF_FAILED(cloud.RegisterMetaData("Intensity", 2, false));
        const bool doubles = m_spec.system == zubpc::DOUBLE_PRECISION;
        const uint32_t positionSize = doubles ? 24 : 12;
        const uint32_t record = positionSize + 4 + 2;
        std::mt19937 gen(m_spec.seed);
        std::uniform_real_distribution<double> u(-50, 50);
        std::uniform_real_distribution<double> near(-0.5, 0.5);
        std::vector<char> raw(uint64_t{record} * m_spec.points);
        for (uint32_t i = 0; i < m_spec.points; ++i) {
            const bool clustered = i % 3 == 0;
            const double centre = static_cast<double>(i % 4) * 20 - 30;
            double xyz[3];
            for (double& c : xyz) c = clustered ? centre + near(gen) : u(gen);
            char* out = raw.data() + uint64_t{record} * i;
            if (doubles) {
                std::memcpy(out, xyz, 24);
            } else {
                const float f[3] = {static_cast<float>(xyz[0]), static_cast<float>(xyz[1]), static_cast<float>(xyz[2])};
                std::memcpy(out, f, 12);
            }
            const uint8_t rgba[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7, 255};
            std::memcpy(out + positionSize, rgba, 4);
            const auto intensity = static_cast<uint16_t>(i * 7);
            std::memcpy(out + positionSize + 4, &intensity, 2);
        }
        ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), kAll, m_spec.points));
        return buffer->Append();
    }

private:
    CloudSpec m_spec;
};

std::unique_ptr<ZubPCMetaDataContainer> FreshCopy(const ZubPCAcceleratorImpl& impl, const std::string& name) {
    const ZubPCMetaDataContainer* shared = impl.GetMetaDataContainer(name);
    if (!shared) return nullptr;
    std::unique_ptr<ZubPCMetaDataContainer> copy(dynamic_cast<ZubPCMetaDataContainer*>(shared->Clone()));
    if (auto* positions = dynamic_cast<ZubPCStaticPositionsContainer*>(copy.get())) {
        positions->SetCastToFloat(false);
        positions->SetTranslate(false);
    }
    return copy;
}

}  // namespace

ScopedPageSize::ScopedPageSize(uint32_t points) {
    setenv("ZUBPC_CACHE_MAX_PAGE_SIZE", std::to_string(points).c_str(), 1);
    ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
}

ScopedPageSize::~ScopedPageSize() {
    unsetenv("ZUBPC_CACHE_MAX_PAGE_SIZE");
    ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
}

BuiltCloud::BuiltCloud(const CloudSpec& spec) {
    {
        ScopedPageSize pageSize(spec.pageSize);
        EXPECT_EQ(m_cloud.AttachLocalDataRepository(JexUnicodeString(m_dir.path().string())), S_FALSE);
    }
    m_impl = dynamic_cast<ZubPCAcceleratorImpl*>(m_cloud.GetImpl());
    EXPECT_TRUE(m_impl);
    m_cloud.GetSettings().SetSkipPointSize(true);
    m_cloud.GetSettings().SetMaxBuilderLeafPoints(spec.leafPoints);
    { std::ofstream(m_source.path() / "points.txt") << "x\n"; }
    RandomImporter importer(spec);
    ZubPCLocalStorage storage(JexUnicodeString(m_source.path().string()));
    importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    EXPECT_TRUE(SUCCEEDED(m_cloud.Import(importer, nullptr, nullptr)));
    m_pointCount = m_cloud.GetPointCount();
}

uint32_t BuiltCloud::StoredSize(const std::string& name) const {
    const ZubPCMetaDataContainer* container = m_impl->GetMetaDataContainer(name);
    return container ? container->GetDataSize() : 0;
}

std::vector<uint8_t> BuiltCloud::ReadStored(const std::string& name) const {
    std::unique_ptr<ZubPCMetaDataContainer> copy = FreshCopy(*m_impl, name);
    std::vector<uint8_t> out(StoredSize(name) * m_pointCount);
    if (!copy) return {};
    copy->Seek(0);
    EXPECT_EQ(copy->Read(out.data(), m_pointCount), S_OK) << name;
    return out;
}

std::vector<uint8_t> BuiltCloud::ConvertedPositions(bool castToFloat, bool translate) const {
    const std::vector<uint8_t> stored = ReadStored("DEF_POSITION");
    const bool doubles = StoredSize("DEF_POSITION") == 24;
    double origin[3] = {0, 0, 0};
    if (translate) {
        EXPECT_EQ(m_impl->GetOrigin(origin), S_OK);
    }
    const bool narrow = doubles && castToFloat;
    std::vector<uint8_t> out(m_pointCount * (doubles && !narrow ? 24 : 12));
    for (uint64_t v = 0; v < m_pointCount * 3; ++v) {
        const double o = origin[v % 3];
        if (doubles) {
            double d;
            std::memcpy(&d, stored.data() + v * 8, 8);
            if (narrow) {
                const float f = static_cast<float>(d - o);
                std::memcpy(out.data() + v * 4, &f, 4);
            } else {
                const double t = d - o;
                std::memcpy(out.data() + v * 8, &t, 8);
            }
        } else {
            float f;
            std::memcpy(&f, stored.data() + v * 4, 4);
            const float t = f - static_cast<float>(o);
            std::memcpy(out.data() + v * 4, &t, 4);
        }
    }
    return out;
}

Reference::Reference(const BuiltCloud& cloud) : m_cloud(cloud) {
    for (const std::string& name : kAll) m_columns[name] = cloud.ReadStored(name);
}

const std::vector<uint8_t>& Reference::Positions(bool castToFloat, bool translate) const {
    auto [it, added] = m_positions.try_emplace({castToFloat, translate});
    if (added) it->second = m_cloud.ConvertedPositions(castToFloat, translate);
    return it->second;
}

::testing::AssertionResult Reference::MatchesRepository() const {
    for (const auto& [name, bytes] : m_columns) {
        const std::vector<uint8_t> stored = m_cloud.ReadStored(name);
        if (stored != bytes) {
            size_t at = 0;
            while (at < std::min(stored.size(), bytes.size()) && stored[at] == bytes[at]) ++at;
            return ::testing::AssertionFailure()
                   << name << " differs from byte " << at << " (point " << at / m_cloud.StoredSize(name) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

char* Reference::ValueAddress(const ZubPCOctreeCache& cache, uint32_t page, char* data, uint32_t metadata,
                              uint64_t index) {
    const ZubPCMetaDataInfo& layout = cache.GetLayout();
    const uint64_t local = index - cache.GetPageFirstPoint(page);
    const uint32_t offset = layout.GetMetaDataOffset(metadata);
    if (cache.IsInterleaved()) return data + local * layout.GetTotalMetaDataSize() + offset;
    return data + uint64_t{offset} * cache.GetPagePointCount(page) + local * layout.GetMetaDataSize(metadata);
}

::testing::AssertionResult Reference::MatchesPage(const ZubPCOctreeCache& cache, uint32_t page,
                                                  const char* data) const {
    const ZubPCMetaDataInfo& layout = cache.GetLayout();
    const std::vector<uint8_t>& positions = Positions(cache.CastsToFloat() != 0, cache.Translates() != 0);
    const uint64_t first = cache.GetPageFirstPoint(page);
    for (uint32_t m = 0; m < layout.GetMetaDataCount(); ++m) {
        const std::string name = layout.GetMetaDataName(m);
        const uint32_t size = layout.GetMetaDataSize(m);
        const std::vector<uint8_t>& column = name == "DEF_POSITION" ? positions : m_columns.at(name);
        for (uint64_t i = first; i < first + cache.GetPagePointCount(page); ++i) {
            const char* value = ValueAddress(cache, page, const_cast<char*>(data), m, i);
            if (std::memcmp(value, column.data() + i * size, size) != 0)
                return ::testing::AssertionFailure() << "page " << page << ", point " << i << ", " << name;
        }
    }
    return ::testing::AssertionSuccess();
}

void SetLayout(ZubPCOctreeCache& cache, const BuiltCloud& cloud, const std::vector<std::string>& names,
               bool castToFloat) {
    ZubPCMetaDataInfo& layout = cache.GetLayout();
    layout.Clear();
    for (const std::string& name : names) {
        uint32_t size = cloud.StoredSize(name);
        if (name == "DEF_POSITION" && castToFloat) size = 12;
        EXPECT_EQ(layout.RegisterMetaData(name, size), S_OK) << name;
    }
}

}  // namespace pctest
