#include "cloud/point_cloud_node.h"

#include <gtest/gtest.h>

namespace {

TEST(PointCloudNode, WithoutOwnerEveryQueryAnswersNeutrally) {
    ZubPointCloudNode node;
    EXPECT_FALSE(node.IsValid());
    EXPECT_EQ(node.GetId(), ZubPointCloudNode::kInvalidId);
    EXPECT_EQ(node.GetCode(), 0x8000000000000000ull);  // the null code, not the root's 0
    EXPECT_EQ(node.GetDepth(), 0);
    EXPECT_EQ(node.GetZubId(), ~uint64_t{0});
    EXPECT_FALSE(node.HasChildren());
    EXPECT_FALSE(node.IsLoadable());
    EXPECT_FALSE(node.IsContiguous());
    EXPECT_FALSE(node.IsSlice());
    double dmin[3], dmax[3];
    EXPECT_FALSE(node.GetBoundingBox(dmin, dmax));
    float fmin[3] = {7, 7, 7}, fmax[3] = {7, 7, 7};
    EXPECT_FALSE(node.GetBoundingBox(fmin, fmax));
    EXPECT_EQ(fmin[0], 7.0f);  // untouched
    EXPECT_FALSE(node.GetSpaceBoundingBox(dmin, dmax));
    uint8_t colour[4];
    EXPECT_FALSE(node.GetClusterColor(colour));
    ZubPointCloudNode other = node;
    EXPECT_FALSE(node.GetParent(other));
    EXPECT_FALSE(other.IsValid());
    EXPECT_FALSE(node.GetChild(3, other));
    EXPECT_EQ(other.GetId(), ZubPointCloudNode::kInvalidId);
    ZubPointCloudNode children[8];
    EXPECT_FALSE(node.GetChildren(children));
    std::vector<ZubPointCloudNode> neighbours;
    EXPECT_FALSE(node.GetNeighbours(zubpc::ALL_NEIGHBOURS, neighbours, false));
    const char* found = nullptr;
    EXPECT_FALSE(node.TargetSpaceCode(0, -1, nullptr, 16, 0, found, other));
}

TEST(PointCloudNode, MoveLeavesTheSourceInvalid) {
    ZubPointCloudNode a;
    ZubPointCloudNode b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(a.GetId(), ZubPointCloudNode::kInvalidId);
    EXPECT_EQ(a.GetOwner(), nullptr);
}

TEST(NodeCluster, DefaultAndPhantomClusters) {
    ZubPCNodeCluster empty;
    EXPECT_EQ(empty.GetOctant(), -1);
    EXPECT_FALSE(empty.IsValid());  // depth -2
    EXPECT_FALSE(empty.IsLoadable());
    EXPECT_EQ(empty.GetCode(), ~uint64_t{0});

    int data = 5;
    empty.SetExtendedData(&data);
    ZubPCNodeCluster copy = empty;
    EXPECT_EQ(copy.GetExtendedData(), &data);  // shared, not copied
    void* out = nullptr;
    copy.PopExtendedData(out);
    EXPECT_EQ(out, &data);
    EXPECT_EQ(copy.GetExtendedData(), nullptr);
    // Assigning a node clears the pointer without touching its target.
    empty = ZubPointCloudNode();
    EXPECT_EQ(empty.GetExtendedData(), nullptr);
    EXPECT_EQ(data, 5);
    // A node without owner answers depth 0: as a cluster it is a phantom at depth 0, valid.
    EXPECT_EQ(empty.GetDepth(), 0);
    EXPECT_TRUE(empty.IsValid());
    EXPECT_TRUE(empty.IsLoadable());
    EXPECT_EQ(empty.GetOctant(), 0);
    // An invalid node in a list makes the cluster invalid.
    empty.GetOtherNodes().push_back(ZubPointCloudNode());
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.IsLoadable());
}

}  // namespace
