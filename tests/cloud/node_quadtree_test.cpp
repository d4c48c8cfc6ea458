// The node quadtree over hand-made octrees: depth, where leaves are stored, and the positions of
// its depth-first walk with their rectangles and covering leaves.
#include "cloud/node_quadtree.h"

#include <gtest/gtest.h>

#include <vector>

#include "cloud/traversal_test_support.h"

namespace {

struct Position {
    std::vector<uint32_t> rectangle;
    std::vector<uint64_t> nodes;
    bool operator==(const Position&) const = default;
};

std::vector<Position> Walk(const ZubPCNodeQuadTree& tree) {
    std::vector<Position> out;
    ZubPCNodeQuadTree::Iterator it(tree);
    for (it.First(); !it.AtEnd() && out.size() < 100; it.Next()) {
        uint32_t r[4];
        it.Rectangle(r);
        Position p{{r[0], r[1], r[2], r[3]}, {}};
        for (const ZubPointCloudNode& n : it.Nodes()) p.nodes.push_back(n.GetId());
        out.push_back(p);
    }
    return out;
}

TEST(NodeQuadTree, OneNodeIsOneCellCoveringTheRootBox) {
    ttest::WalkCloud cloud;
    cloud.AddRoot({1, 2, 3}, {5, 10, 4});
    ZubPCNodeQuadTree tree;
    ASSERT_EQ(tree.Build(cloud), S_OK);
    EXPECT_EQ(tree.GetDepth(), 0u);
    EXPECT_EQ(Walk(tree), (std::vector<Position>{{{0, 1, 0, 1}, {0}}}));
    ZubPCNodeQuadTree::Iterator it(tree);
    it.First();
    double box[4];
    it.CellBox(box);
    EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{1, 5, 2, 10}));
    it.Next();
    EXPECT_TRUE(it.AtEnd());
}

TEST(NodeQuadTree, OctantsThatDifferInZShareACell) {
    ttest::WalkCloud cloud;
    cloud.AddRoot({0, 0, 0}, {4, 4, 4});
    cloud.AddChild(0, 0, 1);
    cloud.AddChild(0, 1, 1);
    ZubPCNodeQuadTree tree;
    ASSERT_EQ(tree.Build(cloud), S_OK);
    EXPECT_EQ(tree.GetDepth(), 1u);
    EXPECT_EQ(Walk(tree), (std::vector<Position>{{{0, 1, 0, 1}, {1, 2}},
                                                 {{0, 1, 1, 2}, {}},
                                                 {{1, 2, 0, 1}, {}},
                                                 {{1, 2, 1, 2}, {}}}));
    ZubPCNodeQuadTree::Iterator it(tree);
    it.First();
    it.Next();
    it.Next();  // quadrant 2: the upper half in x
    double box[4];
    it.CellBox(box);
    EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{2, 4, 0, 2}));
}

TEST(NodeQuadTree, ALeafCoversEveryCellBelowItsOwn) {
    ttest::WalkCloud cloud;
    cloud.AddRoot({0, 0, 0}, {4, 4, 4});
    const uint64_t leaf = cloud.AddChild(0, 6, 1);   // quadrant 3
    const uint64_t inner = cloud.AddChild(0, 7, 0);  // quadrant 3 too
    cloud.AddChild(inner, 0, 1);
    cloud.AddChild(inner, 7, 1);
    ZubPCNodeQuadTree tree;
    ASSERT_EQ(tree.Build(cloud), S_OK);
    EXPECT_EQ(tree.GetDepth(), 2u);
    const ZubPCNodeQuadTree::Cell* root = tree.GetRoot();
    ASSERT_TRUE(root->child[3]);
    EXPECT_EQ(root->child[3]->leaves.size(), 1u);
    EXPECT_TRUE(root->child[3]->child[0]);
    const std::vector<Position> positions = Walk(tree);
    ASSERT_EQ(positions.size(), 7u);  // the three empty cells, then the four below cell 3
    for (size_t p = 0; p < 3; ++p) EXPECT_TRUE(positions[p].nodes.empty()) << p;
    EXPECT_EQ(positions[3], (Position{{2, 3, 2, 3}, {leaf, inner + 1}}));
    EXPECT_EQ(positions[4], (Position{{2, 3, 3, 4}, {leaf}}));
    EXPECT_EQ(positions[5], (Position{{3, 4, 2, 3}, {leaf}}));
    EXPECT_EQ(positions[6], (Position{{3, 4, 3, 4}, {leaf, inner + 2}}));
}

TEST(NodeQuadTree, InsertAndDepthOfInvalidNodes) {
    ZubPCNodeQuadTree tree;
    ZubPCNodeQuadTree::Cell cell;
    EXPECT_EQ(tree.Insert(ZubPointCloudNode(), nullptr), E_FAIL);
    EXPECT_EQ(tree.Insert(ZubPointCloudNode(), &cell), S_OK);
    EXPECT_TRUE(cell.leaves.empty());
    uint32_t depth = 0;
    EXPECT_EQ(ZubPCNodeQuadTree::TreeDepth(ZubPointCloudNode(), depth), S_OK);
    EXPECT_EQ(depth, 0u);
    // A cloud without root: one empty position.
    ttest::WalkCloud empty;
    ASSERT_EQ(tree.Build(empty), S_OK);
    EXPECT_EQ(Walk(tree), (std::vector<Position>{{{0, 1, 0, 1}, {}}}));
}

}  // namespace
