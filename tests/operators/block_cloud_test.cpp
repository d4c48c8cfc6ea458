// The block cloud: its meta-class, its block dimension, the implementation it takes over, its
// sharing copy and the traversal loop chosen by "VIS_ZUB_MAX_BLOCK".
#include "operators/block_cloud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "cloud/built_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/versioned_cloud.h"
#include "host/unicode_string.h"
#include "support/test_support.h"

namespace {

// Sets the variable for a scope, or removes it.
class EnvScope {
public:
    explicit EnvScope(bool defined) {
        if (defined) {
            setenv(ZubBlockCloud::kMaxBlockVariable, "1", 1);
        } else {
            unsetenv(ZubBlockCloud::kMaxBlockVariable);
        }
    }
    ~EnvScope() { unsetenv(ZubBlockCloud::kMaxBlockVariable); }
};

TEST(BlockCloud, MetaClassDerivesFromThePointCloudsOne) {
    ZubBlockCloud cloud;
    const JexMetaClass* meta = ZubBlockCloud::MetaObject();
    EXPECT_EQ(meta, ZubBlockCloud::MetaObject());  // made once
    EXPECT_EQ(meta->GetClassName(), "ZubBlockCloud");
    EXPECT_EQ(meta->GetKind(), 1u);
    EXPECT_EQ(meta->GetParent(), ZubPointCloud::MetaObject());
    EXPECT_EQ(meta->GetParentName(), "ZubPointCloud");
    EXPECT_EQ(cloud.IsA(), "ZubBlockCloud");
    EXPECT_TRUE(cloud.IsAKindOf("ZubBlockCloud"));
    EXPECT_TRUE(cloud.IsAKindOf("ZubPointCloud"));
    EXPECT_FALSE(cloud.IsAKindOf("ZubPCVisuProxy"));
    EXPECT_EQ(ZubBlockCloud::ClassId(), meta->GetClassId());
    EXPECT_NE(ZubBlockCloud::ClassId(), ZubPointCloud::ClassId());
    ZubPointCloud plain(0);
    EXPECT_FALSE(plain.IsAKindOf("ZubBlockCloud"));
}

TEST(BlockCloud, BlockDimensionStartsAtZeroAndIsKept) {
    ZubBlockCloud cloud;
    EXPECT_EQ(cloud.GetUsage(), 0u);
    double x = -1, y = -1, z = -1;
    cloud.GetBlockDimension(x, y, z);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 0.0);
    cloud.SetBlockDimension(1.5, 2.5, -3.0);
    cloud.GetBlockDimension(x, y, z);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, 2.5);
    EXPECT_EQ(z, -3.0);
}

TEST(BlockCloud, TakesOverAnotherCloudsImplementation) {
    qtest::BuiltCloud built(qtest::RandomCube(500, 3), 100);
    ZubPointCloudImpl* impl = built.cloud.GetImpl();
    ASSERT_NE(impl, nullptr);
    impl->GetSettings().SetSkipPointSize(false);
    const uint64_t points = built.cloud.GetPointCount();
    ZubBlockCloud block(std::move(built.cloud));
    EXPECT_EQ(block.GetImpl(), impl);
    EXPECT_EQ(built.cloud.GetImpl(), nullptr);
    EXPECT_EQ(block.GetPointCount(), points);
    EXPECT_TRUE(impl->GetSettings().GetSkipPointSize());
}

TEST(BlockCloud, AttachingSetsSkipPointSize) {
    zubtest::TempDir dir;
    ZubBlockCloud cloud;
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    ASSERT_NE(cloud.GetImpl(), nullptr);
    EXPECT_TRUE(cloud.GetImpl()->GetSettings().GetSkipPointSize());
}

TEST(BlockCloud, CopySharesTheRepositoryAndKeepsTheBlockDimension) {
    qtest::BuiltCloud built(qtest::RandomCube(500, 4), 100);
    ZubBlockCloud block(std::move(built.cloud));
    block.SetBlockDimension(4, 5, 6);
    HRESULT hr = E_FAIL;
    std::unique_ptr<ZubBlockCloud> copy(block.CopyAndShareRepository(hr));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_NE(copy->GetImpl(), nullptr);
    EXPECT_NE(copy->GetImpl(), block.GetImpl());
    EXPECT_EQ(copy->GetImpl()->GetDataRepositoryPtr(), block.GetImpl()->GetDataRepositoryPtr());
    EXPECT_TRUE(copy->GetImpl()->GetSettings().GetSkipPointSize());
    EXPECT_TRUE(copy->IsAKindOf("ZubBlockCloud"));
    EXPECT_EQ(copy->GetPointCount(), block.GetPointCount());
    double x = 0, y = 0, z = 0;
    copy->GetBlockDimension(x, y, z);
    EXPECT_EQ(x, 4.0);
    EXPECT_EQ(y, 5.0);
    EXPECT_EQ(z, 6.0);

    ZubBlockCloud unattached;
    std::unique_ptr<ZubBlockCloud> empty(unattached.CopyAndShareRepository(hr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(empty->GetImpl(), nullptr);
}

// The variable counts when the cloud is constructed: it picks the loop of every implementation
// the cloud holds from then on, and a cloud constructed before it was defined keeps the ordinary one.
TEST(BlockCloud, MaxBlockVariableChoosesTheBlockLoopAtConstruction) {
    struct Case {
        bool definedAtConstruction;
        bool definedAtAttach;
        bool blockLoop;
    };
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, true}, Case{false, false, false}}) {
        zubtest::TempDir dir;
        std::unique_ptr<ZubBlockCloud> cloud;
        {
            EnvScope env(c.definedAtConstruction);
            cloud = std::make_unique<ZubBlockCloud>();
        }
        EnvScope env(c.definedAtAttach);
        ASSERT_EQ(cloud->AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        ASSERT_NE(cloud->GetImpl(), nullptr);
        EXPECT_EQ(cloud->GetImpl()->IsBlockCloud(), c.blockLoop)
            << c.definedAtConstruction << c.definedAtAttach;
    }
    // A cloud taken over keeps its implementation's loop unless the variable is defined.
    for (const bool defined : {true, false}) {
        qtest::BuiltCloud built(qtest::RandomCube(100, 5), 100);
        EnvScope env(defined);
        ZubBlockCloud block(std::move(built.cloud));
        EXPECT_EQ(block.GetImpl()->IsBlockCloud(), defined);
    }
}

}  // namespace
