// The sub-sampling traverser over a built cloud: thinned node by node, the cloud as a whole keeps
// at most one point per voxel, also where voxels straddle node borders.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "cloud/built_cloud.h"
#include "core/result_codes.h"
#include "operators/sub_sampling.h"

namespace {

using Position = std::array<float, 3>;

class Collector : public ZubPCSubSamplingTraverser {
public:
    Collector() { RequestData("DEF_POSITION", zubpc::StreamFlags(13)); }
    HRESULT OnInCoreNodeSubSampling(const char* records, const ZubPointCloudNode& node) override {
        const uint32_t stride = GetTotalMetaDataSize();
        const uint32_t offset = GetMetaDataOffset("DEF_POSITION");
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position p;
            std::memcpy(p.data(), records + i * stride + offset, sizeof(p));
            kept.push_back(p);
        }
        return S_OK;
    }
    std::vector<Position> kept;
};

TEST(SubSamplingTraverserOnACloud, KeepsAtMostOnePointPerVoxel) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 10);
    std::vector<float> xyz;
    for (int k = 0; k < 20000; ++k)
        for (int a = 0; a < 3; ++a) xyz.push_back(u(rng));
    qtest::BuiltCloud built(xyz, 500);
    ZubPointCloudImpl& impl = *built.cloud.GetImpl();
    ASSERT_GT(impl.GetNodeCount(), 8u);
    JexMathBox box;
    ASSERT_TRUE(SUCCEEDED(impl.GetBoundingBox(box)));
    const double cell = 1.5;
    Collector collector;
    collector.SetUniformSubSampling(cell);
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    ASSERT_TRUE(SUCCEEDED(impl.Traverse(&collector, config, zubpc::DEPTH_FIRST)));

    auto keyOf = [&](const Position& p) {
        std::array<int64_t, 3> key;
        for (int a = 0; a < 3; ++a) key[a] = static_cast<int64_t>(std::floor((p[a] - box.GetMin()[a]) / cell));
        return key;
    };
    std::set<std::array<int64_t, 3>> occupied;
    for (size_t k = 0; k < xyz.size(); k += 3) occupied.insert(keyOf({xyz[k], xyz[k + 1], xyz[k + 2]}));
    std::map<std::array<int64_t, 3>, int> perVoxel;
    for (const Position& p : collector.kept) ++perVoxel[keyOf(p)];
    // A straddling voxel belongs to the node whose box holds its centre, which may hold none of its
    // points; nearly all voxels keep a point all the same.
    EXPECT_LE(perVoxel.size(), occupied.size());
    EXPECT_GE(perVoxel.size() * 10, occupied.size() * 9);
    for (const auto& [key, count] : perVoxel) EXPECT_EQ(count, 1) << key[0] << " " << key[1] << " " << key[2];
}

}  // namespace
