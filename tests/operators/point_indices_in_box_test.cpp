#include "operators/point_indices_in_box.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "batch_test_support.h"

namespace {

using optest::Batch;
using optest::NodeOwner;
using optest::Records;

template <typename T>
class PointIndicesInBoxTest : public ::testing::Test {};
using Coordinates = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PointIndicesInBoxTest, Coordinates);

// Faces and edges of the box [0, 1]^3 belong to it; NaN belongs nowhere.
TYPED_TEST(PointIndicesInBoxTest, BoundsAreInclusiveAndInvalidNodesGetEmptyLists) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const Records<T> first({{0, 0, 0}, {1, 1, 1}, {T(0.5), T(0.5), 2}, {T(-0.001), T(0.5), T(0.5)}, {1, 0, T(0.3)}});
    const Records<T> second({{T(0.5), T(0.5), T(0.5)}, {nan, 0, 0}, {T(0.2), T(1.0001), 0}, {T(0.5), T(0.5), -1}});
    NodeOwner owner;
    const Batch batch{{first.data(), owner.Node(1, first.size())},
                      {second.data(), ZubPointCloudNode()},
                      {second.data(), owner.Node(2, second.size())}};
    zubpc::PositionBox box;
    for (int a = 0; a < 3; ++a) box.Max[a] = 1;
    std::vector<std::vector<uint32_t>> lists{{99}};  // replaced
    ASSERT_TRUE(zubpc::CollectPointIndicesInBox<T>(batch, lists, Records<T>::kStride, box));
    const std::vector<std::vector<uint32_t>> inBox = {{0, 1, 4}, {}, {0}};
    EXPECT_EQ(lists, inBox);
    ASSERT_TRUE(zubpc::CollectPointIndicesInBox2D<T>(batch, lists, Records<T>::kStride, box));
    const std::vector<std::vector<uint32_t>> inFootprint = {{0, 1, 2, 4}, {}, {0, 3}};
    EXPECT_EQ(lists, inFootprint);
}

TYPED_TEST(PointIndicesInBoxTest, PositionsAreReadAtTheirOffset) {
    using T = TypeParam;
    // Records of 4 leading bytes and a position: the position offset is 4.
    std::vector<char> bytes(3 * (4 + 3 * sizeof(T)), 0);
    const T positions[3][3] = {{5, 5, 5}, {0, 0, 0}, {T(2.5), 3, 4}};
    for (int i = 0; i < 3; ++i) std::memcpy(&bytes[i * (4 + 3 * sizeof(T)) + 4], positions[i], sizeof(positions[i]));
    NodeOwner owner;
    const Batch batch{{bytes.data(), owner.Node(1, 3)}};
    zubpc::PositionBox box;
    box.PositionOffset = 4;
    for (int a = 0; a < 3; ++a) {
        box.Min[a] = 1;
        box.Max[a] = 5;
    }
    std::vector<std::vector<uint32_t>> lists;
    ASSERT_TRUE(zubpc::CollectPointIndicesInBox<T>(batch, lists, 4 + 3 * sizeof(T), box));
    EXPECT_EQ(lists, (std::vector<std::vector<uint32_t>>{{0, 2}}));
}

TYPED_TEST(PointIndicesInBoxTest, AValidNodeWithoutBufferIsReported) {
    using T = TypeParam;
    NodeOwner owner;
    const Records<T> records({{0, 0, 0}});
    const Batch batch{{nullptr, owner.Node(1, 4)}, {records.data(), owner.Node(2, 1)}};
    zubpc::PositionBox box;
    std::vector<std::vector<uint32_t>> lists;
    EXPECT_FALSE(zubpc::CollectPointIndicesInBox<T>(batch, lists, Records<T>::kStride, box));
    EXPECT_EQ(lists, (std::vector<std::vector<uint32_t>>{{}, {0}}));
}

}  // namespace
