#pragma once
// A cloud for the LOD builder tests: an accelerator implementation over a local repository whose
// loadable nodes, point count and box are given by the test, with its positions and any other
// columns written straight into the repository.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "core/lod_container.h"
#include "support/test_support.h"

namespace zubtest {

class LodTestCloud : public ZubPCAcceleratorImpl {
public:
    // Positions (as stored, in T) of `count` random points in [0, 100)^3 in leaves of `leafPoints`;
    // a `grid` above 0 snaps them to its multiples, so that many points share their place and radius.
    LodTestCloud(const std::filesystem::path& dir, zubpc::CoordinateSystem system, uint64_t count,
                 uint64_t leafPoints, unsigned seed = 1, double grid = 0.0);
    ~LodTestCloud() override;

    HRESULT GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const override;
    uint64_t GetPointCount() const override { return m_positions.size() / 3; }
    ZubPointCloudNode GetRootNode() const override { return MakeNodeHandle(kRootId, GetPointCount(), 0); }
    bool GetNodeBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const override;

    // A column of `size` bytes per point whose value of point i is ColumnByte(seed, i, b).
    void AddColumn(const std::string& name, uint16_t size, uint8_t seed);
    // An update-iteration container of `count` version-5 records, attached to the cloud's cache.
    void AddIterations(uint64_t count);
    static uint8_t ColumnByte(uint8_t seed, uint64_t point, uint32_t byte) {
        return static_cast<uint8_t>(point * 7 + byte * 13 + seed);
    }
    const std::vector<double>& Positions() const { return m_positions; }
    ZubPCLODContainer& Lod() { return *GetLODContainer(); }
    ZubPCIDataRepository& Repo() { return *GetDataRepository(); }
    std::vector<std::array<uint64_t, 2>> leaves;  // first point, count

    static constexpr uint64_t kRootId = 1u << 30;

private:
    std::vector<double> m_positions;
};

// Reads a whole stream of the repository.
std::vector<uint8_t> ReadWholeStream(ZubPCIDataRepository& repo, const std::string& name);

}  // namespace zubtest
