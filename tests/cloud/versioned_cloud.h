#pragma once
// A built cloud with more versions over the node table of its first: every added version appends
// no node record and claims `addedPoints` points, so that a removal has a count to give back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "builder/lod_node_cache.h"
#include "cloud/built_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/update_iteration_container.h"

namespace qtest {

inline std::vector<float> RandomCube(uint32_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 100.0f);
    std::vector<float> xyz(3 * count);
    for (float& v : xyz) v = d(rng);
    return xyz;
}

// The number of the LOD block that the cloud's LOD node cache shows, once loaded.
inline uint64_t ShownLODBlock(ZubPointCloudImpl& impl) {
    auto* lod = dynamic_cast<ZubPCLODNodeCacheImpl*>(impl.GetLODNodeCache());
    EXPECT_NE(lod, nullptr);
    if (!lod) return ~uint64_t{0};
    EXPECT_TRUE(SUCCEEDED(lod->WaitUntilReady()));
    return lod->GetLODStreamNumber();
}

inline void AddVersions(ZubPointCloudImpl& impl, uint64_t count, uint64_t addedPoints) {
    ZubPCUpdateIterationContainer* container = impl.GetUpdateIterationContainer();
    ASSERT_NE(container, nullptr);
    ZubPCUpdateIteration first;
    ASSERT_EQ(impl.GetUpdateIterationCache().GetUpdateIteration(0, first), S_OK);
    for (uint64_t i = 0; i < count; ++i) {
        ZubPCUpdateIteration next = first;
        ZubPCUpdItrAcceleratorPayload payload = next.GetAcceleratorPayload();
        payload.appendedNodes = 0;
        payload.addedPoints = addedPoints;
        next.SetAcceleratorPayload(payload);
        next.SetTimePoint(100 + i);
        ASSERT_EQ(container->AppendUpdateIteration(next), S_OK);
    }
    ASSERT_TRUE(SUCCEEDED(impl.GetUpdateIterationCache().AttachContainer(*container)));
    ASSERT_TRUE(SUCCEEDED(impl.GetUpdateIterationCache().Initialize(impl)));
    impl.GetIndexHeader().pointCount += count * addedPoints;
    ASSERT_EQ(impl.SaveHeader(nullptr), S_OK);
}

// Rewrites the accelerator payload of one version's record in place.
inline void DamageAcceleratorPayload(ZubPointCloudImpl& impl, uint64_t version,
                                     void (*damage)(ZubPCUpdItrAcceleratorPayload&)) {
    ZubPCUpdateIteration record;
    ASSERT_EQ(impl.GetUpdateIterationCache().GetUpdateIteration(version, record), S_OK);
    ZubPCUpdItrAcceleratorPayload payload = record.GetAcceleratorPayload();
    damage(payload);
    record.SetAcceleratorPayload(payload);
    ASSERT_EQ(impl.GetUpdateIterationContainer()->OverrideUpdateIteration(version, record), S_OK);
    impl.GetUpdateIterationCache().ClearInternalCache();
}

// A cloud of three versions, all over the first one's nodes, showing the last.
class ThreeVersions {
public:
    static constexpr uint64_t kAddedPoints = 10;
    explicit ThreeVersions(uint32_t points = 4000, unsigned seed = 5) : built(RandomCube(points, seed), 150) {
        impl = built.cloud.GetImpl();
        AddVersions(*impl, 2, kAddedPoints);
        EXPECT_EQ(built.cloud.GetUpdateIterationCount(), 3u);
        EXPECT_EQ(built.cloud.SetUpdateIteration(2), S_OK);
    }
    BuiltCloud built;
    ZubPointCloudImpl* impl = nullptr;
};

}  // namespace qtest
