/*
 * Tests the overlay that merges the octree of an existing cloud with that of a new scan, and the
 * nodes it is made of. Most overlay tests describe each octree with Leaf and Inner, flatten it to
 * records, load those through a Side into a node cache, and let Overlay call Create on the two
 * caches. They then check how each overlay cell relates to either side. The refit test goes on to
 * change leaves by hand, runs Refit to carry the change up to the root, assigns ids and then
 * serializes with CollectRecords, in that order. The last tests link bare nodes together without
 * any cache.
 */
#include "update/update_overlay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cloud/node_cache_test_support.h"
#include "core/result_codes.h"

namespace {

using nctest::AccelCloud;
using nctest::Fields;
using nctest::LoadedCache;
using nctest::Tree;
using Node = ZubPCUpdOverlayNode;
// All 64 bits set: the tests expect it as the Id of a node with no record of its own, and as the
// parent id in the root's record.
constexpr uint64_t kNone = ~uint64_t{0};

Tree Leaf(uint64_t points) {
    Tree t;
    t.points = points;
    return t;
}

Tree Inner(std::map<uint32_t, Tree> children) {
    Tree t;
    t.children = std::move(children);
    return t;
}

std::vector<Fields> RecordsOf(const Tree& t) {
    std::vector<Fields> out;
    uint64_t first = 0;
    nctest::AppendTree(t, first, out);
    return out;
}

// A node cache over a one-iteration table, or over the last of several iterations.
struct Side {
    // Loads the last range, so iterations must not be empty: size() - 1 would wrap around. The
    // cloud member is declared before loaded because members are initialized in declaration order
    // and loaded is constructed from cloud.
    Side(const std::vector<Fields>& records, const std::vector<nctest::Range>& iterations)
        : cloud(5, records, iterations), loaded(cloud) {
        EXPECT_EQ(loaded.Load(iterations.size() - 1), S_OK);
    }
    // A single range from record 0 to n whose tree also has n nodes. With several iterations the
    // last number can exceed the records added, because a later tree may reuse earlier records.
    explicit Side(const Tree& t) : Side(RecordsOf(t), {{0, RecordsOf(t).size(), uint32_t(RecordsOf(t).size())}}) {}
    // The pointer leads into this Side, so the Side has to outlive whatever uses it; the tests
    // declare their sides before the overlay.
    const ZubNodeCache* cache() const { return &loaded.cache; }

    AccelCloud cloud;
    LoadedCache loaded;
};

struct Overlay {
    // Keeps the result of Create instead of asserting it, since ASSERT macros cannot be used in a
    // constructor. Each test must check created before it follows the root.
    Overlay(const Side& existing, const Side& scan, int32_t existingLevel = 0, int32_t scanLevel = 0) {
        created = overlay.Create(existing.cache(), 0, existingLevel, scan.cache(), 0, scanLevel,
                                 nctest::FakeHost::Functor());
    }
    // The overlay nodes in depth-first order, octants in order.
    std::vector<Node*> Nodes() const {
        std::vector<Node*> out;
        std::vector<Node*> stack{overlay.GetRoot()};
        while (!stack.empty()) {
            Node* n = stack.back();
            stack.pop_back();
            if (!n) continue;
            out.push_back(n);
            // Pushed from octant 7 down to 0 so that octant 0 is popped first. Null children are
            // pushed too and dropped when popped, which also makes a null root give an empty list.
            for (int o = 7; o >= 0; --o) stack.push_back(n->Children[o]);
        }
        return out;
    }
    ZubPCUpdOverlay overlay;
    HRESULT created = E_FAIL;
};

// Copies rather than casts, because a byte buffer promises no alignment for a uint64_t. There is
// no bounds check, so check the buffer's size before calling.
uint64_t U64At(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

}  // namespace

// Between different levels the expected codes follow one rule: subtract seed A, double or halve
// per level of difference, add seed B. For (9, 4, 6) with seeds 4 and 1 and a target one level
// coarser, x gives (9 - 4) / 2 = 2, plus 1 = 3, and the depth goes from 5 to 6.
TEST(ConvertMortonCode, MapsBetweenFramesAndRefusesCellsOutsideTheGrid) {
    struct Case {
        const char* what;
        uint64_t code;
        int32_t depth;
        uint64_t seedA;
        int32_t levelA;
        uint64_t seedB;
        int32_t levelB;
        bool ok;
        uint64_t code2;
        int32_t depth2;
    };
    const uint64_t seed4 = morton::Encode(4, 4, 4);
    // With equal levels the seeds are not applied: (9, 3, 1) comes back unchanged although y = 3
    // is below seed 4. Refusals cover each limit: 2 - 4 is negative, 0xFFFFF doubled leaves the
    // grid, depth 19 + 1 is too deep, and -1 - 3 lies above the root's depth of -1.
    const Case cases[] = {
        {"equal levels", morton::Encode(9, 3, 1), 7, seed4, 2, 0, 2, true, morton::Encode(9, 3, 1), 7},
        {"coarser target", morton::Encode(7, 3, 9), 5, 0, 0, 0, 1, true, morton::Encode(3, 1, 4), 6},
        {"coarser target, seeds", morton::Encode(9, 4, 6), 5, seed4, 0, morton::Encode(1, 1, 1), 1, true,
         morton::Encode(3, 1, 2), 6},
        {"finer target", morton::Encode(5, 6, 4), 19, seed4, 1, 0, 0, true, morton::Encode(2, 4, 0), 18},
        {"finer target, below the seed", morton::Encode(2, 4, 4), 10, seed4, 1, 0, 0, false, 0, 0},
        {"finer target, past the grid", morton::Encode(0xFFFFF, 0, 0), 10, 0, 1, 0, 0, false, 0, 0},
        {"coarser target, past depth 19", 0, 19, 0, 0, 0, 1, false, 0, 0},
        {"finer target, above the root", 0, -1, 0, 3, 0, 0, false, 0, 0},
        {"no code", morton::kNullCode, 3, 0, 0, 0, 1, false, 0, 0},
        {"depth past 19", 0, 20, 0, 0, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t code = 0;
        int32_t depth = 0;
        ASSERT_EQ(zubpc::ConvertMortonCode(c.code, c.depth, c.seedA, c.levelA, c.seedB, c.levelB, code, depth), c.ok);
        // After a refusal the two outputs are not checked, so a caller should not rely on them.
        if (!c.ok) continue;
        EXPECT_EQ(code, c.code2);
        EXPECT_EQ(depth, c.depth2);
    }
}

TEST(UpdOverlay, IdenticalOctreesMatchNodeForNode) {
    // Five nodes, of which three are leaves: octant 0 of the root and octants 1 and 6 below octant
    // 3.
    const Tree t = Inner({{0, Leaf(5)}, {3, Inner({{1, Leaf(2)}, {6, Leaf(4)}})}});
    Side existing(t), scan(t);
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    const auto nodes = o.Nodes();
    EXPECT_EQ(nodes.size(), existing.cache()->GetNodeCount());
    EXPECT_EQ(o.overlay.GetLeaves().size(), 3u);
    for (const Node* n : nodes) {
        EXPECT_EQ(o.overlay.ClassifyExisting(*n), ZubPCUpdOverlay::kSame);
        EXPECT_EQ(o.overlay.ClassifyNew(*n), ZubPCUpdOverlay::kSame);
        EXPECT_EQ(n->Modified, 0);
        EXPECT_EQ(n->Id, existing.cache()->GetNodeZubId(n->ExistingIndex));
        // Both maps are indexed by the node's index in its own cache, not by record id.
        EXPECT_EQ(o.overlay.GetExistingMap()[n->ExistingIndex], n);
        EXPECT_EQ(o.overlay.GetNewMap()[n->NewIndex], n);
    }
}

// The existing leaf's points may lie in any octant of its cell, so the split creates all eight
// children and not just octant 2, where the scan has a node.
TEST(UpdOverlay, AnExistingLeafIsSplitWhereTheNewScanIsFiner) {
    Side existing(Inner({{0, Leaf(5)}})), scan(Inner({{0, Inner({{2, Leaf(3)}})}}));
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    const Node* leaf = o.overlay.GetRoot()->Children[0];
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(o.overlay.ClassifyExisting(*leaf), ZubPCUpdOverlay::kSame);
    for (uint8_t oct = 0; oct < 8; ++oct) {
        SCOPED_TRACE(int(oct));
        const Node* c = leaf->Children[oct];
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->IsLeaf());
        EXPECT_EQ(c->Depth, 1);
        EXPECT_EQ(o.overlay.ClassifyExisting(*c), ZubPCUpdOverlay::kCacheContains);
        EXPECT_TRUE(o.overlay.IsCoveredByExisting(*c));
        EXPECT_EQ(c->Id, kNone);
        // The new node at depth 0 contains the cells where it has no child.
        EXPECT_EQ(o.overlay.ClassifyNew(*c), oct == 2 ? ZubPCUpdOverlay::kSame : ZubPCUpdOverlay::kCacheContains);
        bool needed = false;
        EXPECT_EQ(o.overlay.NeedsExistingSide(*c, needed), S_OK);
        EXPECT_TRUE(needed);  // the existing leaf holds the points of every part of it
    }
    // The root, the split cell and its eight parts; the split cell no longer counts as a leaf.
    EXPECT_EQ(o.Nodes().size(), 10u);
    EXPECT_EQ(o.overlay.GetLeaves().size(), 8u);
}

// Each side contributes one child of the root. The existing root is an inner node, so having no
// child in octant 5 means it has no points there, unlike a leaf, which covers its whole cell.
TEST(UpdOverlay, ACellWhereTheExistingNodeHasNoChildNeedsNoExistingSide) {
    Side existing(Inner({{0, Leaf(5)}})), scan(Inner({{5, Leaf(3)}}));
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    const Node* root = o.overlay.GetRoot();
    for (const auto& [oct, expected] : {std::pair{0, true}, std::pair{5, false}}) {
        SCOPED_TRACE(oct);
        const Node* c = root->Children[oct];
        ASSERT_NE(c, nullptr);
        // Starts as the opposite of the expected answer, so a call that never writes its output
        // fails the test.
        bool needed = !expected;
        EXPECT_EQ(o.overlay.NeedsExistingSide(*c, needed), S_OK);
        EXPECT_EQ(needed, expected);
    }
}

TEST(UpdOverlay, IdsAreRecordIndicesNotCacheIds) {
    // Iteration 1 replaces the leaf in octant 3 (record 9) and the root (record 10).
    std::vector<Fields> records;
    // Pairs of octant and record index, one list for the root of each iteration.
    std::vector<std::pair<uint32_t, uint64_t>> first, second;
    for (uint32_t oct = 0; oct < 8; ++oct) {
        records.push_back(nctest::Rec(oct, {}, 10 * oct, 10));
        first.emplace_back(oct, oct);
        second.emplace_back(oct, oct == 3 ? 9 : oct);
    }
    records.push_back(nctest::Rec(8, first, 0, 80));
    records.push_back(nctest::Rec(9, {}, 30, 10));
    records.push_back(nctest::Rec(10, second, 0, 80));
    // The second range adds two records, 9 and 10, yet its tree has 9 nodes: seven leaves of the
    // first iteration are reused next to the new leaf and the new root.
    Side existing(records, {{0, 9, 9}, {9, 11, 9}});
    std::map<uint32_t, Tree> leaves;
    for (uint32_t oct = 0; oct < 8; ++oct) leaves[oct] = Leaf(10);
    Side scan(Inner(leaves));
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    const Node* root = o.overlay.GetRoot();
    EXPECT_EQ(root->Id, 10u);
    // Shows that the fixture can tell the two numberings apart; if they coincided here, the check
    // of Id would prove nothing.
    EXPECT_NE(root->Id, root->ExistingIndex);
    ASSERT_NE(root->Children[3], nullptr);
    EXPECT_EQ(root->Children[3]->Id, 9u);
    ASSERT_NE(root->Children[7], nullptr);
    EXPECT_EQ(root->Children[7]->Id, 7u);
    EXPECT_NE(root->Children[7]->ExistingIndex, 7u);
}

TEST(UpdOverlay, AnExistingCloudInACoarserFrameSitsBelowTheOverlayRoot) {
    // The new scan's cells are twice as large: the existing root is the overlay's depth-0 cell 0.
    Side existing(Inner({{0, Leaf(4)}, {7, Leaf(4)}})), scan(Inner({{0, Inner({{7, Leaf(3)}})}}));
    // With the scan one level coarser, the existing root moves from depth -1 to depth 0, and its
    // leaves from depth 0 to 1.
    Overlay o(existing, scan, 0, 1);
    ASSERT_EQ(o.created, S_OK);
    EXPECT_EQ(o.overlay.GetFrameDepth(), 0u);
    EXPECT_EQ(o.overlay.GetFrameCode(), 0u);
    const Node* root = o.overlay.GetRoot();
    // No existing node matches the overlay root itself: the whole existing octree lies inside one
    // of its children, the one ChildOctantOf names.
    EXPECT_EQ(o.overlay.ClassifyExisting(*root), ZubPCUpdOverlay::kInsideNode);
    EXPECT_EQ(o.overlay.ChildOctantOf(*root), 0u);
    const Node* top = root->Children[0];
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(o.overlay.ClassifyExisting(*top), ZubPCUpdOverlay::kSame);
    EXPECT_EQ(top->Id, existing.cache()->GetNodeZubId(existing.cache()->GetRootNode().GetId()));
    ASSERT_NE(top->Children[0], nullptr);
    ASSERT_NE(top->Children[7], nullptr);
    EXPECT_EQ(top->Children[0]->PointCount, 4u);
    // The scan has a node for the cell above but no child in octant 0, so that node contains this
    // cell; in octant 7 both sides have a leaf.
    EXPECT_EQ(o.overlay.ClassifyNew(*top->Children[0]), ZubPCUpdOverlay::kCacheContains);
    EXPECT_EQ(o.overlay.ClassifyNew(*top->Children[7]), ZubPCUpdOverlay::kSame);
    EXPECT_EQ(o.Nodes().size(), 4u);
}

TEST(UpdOverlay, ADepth19CellIsNeverSplit) {
    Side existing(nctest::Chain(19, 1, 5)), scan(nctest::Chain(19, 1, 3));
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    ASSERT_EQ(o.overlay.GetLeaves().size(), 1u);
    Node* leaf = o.overlay.GetLeaves().front();
    EXPECT_EQ(leaf->Depth, 19);
    // A child would be at depth 20, which the Morton conversion refuses as well.
    EXPECT_EQ(o.overlay.CreateNode(leaf, 0), nullptr);
}

TEST(UpdOverlay, CreateRefusesMissingCachesAndFramesThatDoNotFit) {
    const Tree t = Inner({{0, Leaf(5)}});
    Side existing(t), scan(t);
    // One overlay serves all the calls below, which also shows that a refused Create leaves no
    // root behind and does not stop a later one from succeeding.
    ZubPCUpdOverlay overlay;
    EXPECT_EQ(overlay.CreateNode(nullptr, 255), nullptr);  // an overlay without caches makes no node
    const auto functor = nctest::FakeHost::Functor();
    EXPECT_EQ(overlay.Create(nullptr, 0, 0, scan.cache(), 0, 0, functor), ZUBPCUPDATER_E_NO_NODE_CACHE);
    EXPECT_EQ(overlay.Create(existing.cache(), 0, 0, nullptr, 0, 0, functor), ZUBPCUPDATER_E_NO_NODE_CACHE);
    // The existing grid is larger than the new scan's.
    EXPECT_EQ(overlay.Create(existing.cache(), 0, 1, scan.cache(), 0, 0, functor),
              ZUBPCUPDATER_E_MORTON_CONVERSION_FAIL);
    EXPECT_EQ(overlay.GetRoot(), nullptr);
    EXPECT_EQ(overlay.Create(existing.cache(), 0, 0, scan.cache(), 0, 0, functor), S_OK);
    EXPECT_NE(overlay.GetRoot(), nullptr);
}

TEST(UpdOverlay, RefitDetachesEmptiedChildrenAndRecordsComeInPostOrder) {
    const Tree t = Inner({{0, Leaf(5)}, {3, Leaf(2)}});
    Side existing(t), scan(t);
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    Node* root = o.overlay.GetRoot();
    Node* kept = root->Children[0];
    Node* emptied = root->Children[3];
    ASSERT_TRUE(kept && emptied);
    // What the merge leaves: one node rewritten with 7 points, one whose points were all removed.
    for (Node* n : {kept, emptied}) {
        n->Modified = 1;
        n->StreamName = "T_UPD_INTERLEAVED_x";
        n->FirstPoint = 0;
        // The box has to be reset before AddToBox, which extends the box already there; otherwise
        // the old extent would survive in the new one.
        n->ResetBox();
    }
    kept->PointCount = 7;
    kept->AddToBox({1.0, 2.0, 3.0});
    kept->Color[0] = 40;
    emptied->PointCount = 0;
    uint64_t total = 0;
    // Takes the changed leaves, not the root. The total is that of the refitted tree: 7 + 0.
    ASSERT_EQ(o.overlay.Refit({kept, emptied}, total), S_OK);
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(root->Children[3], nullptr);
    EXPECT_EQ(emptied->Parent, nullptr);
    EXPECT_EQ(root->Modified, 1);
    // A changed inner node loses its old record id, so new ids have to be assigned before the
    // records are collected.
    EXPECT_EQ(root->Id, kNone);
    EXPECT_EQ(root->PointCount, 7u);
    EXPECT_EQ(root->Color[0], 40u);  // the emptied child does not count in the mean
    EXPECT_EQ(root->Min[0], 1.0);

    kept->Id = 100;
    root->Id = 101;
    std::vector<uint8_t> records;
    // The children come before their parent, so the leaf is record 0 and the root record 1. The
    // checks below read the node's id at byte 0, its parent's at 8, eight child ids from 16, the
    // point count at 88, the depth at 104 and the color at 108.
    EXPECT_EQ(o.overlay.CollectRecords(*root, records), 2u);
    ASSERT_EQ(records.size(), 2u * Node::kRecordSize);
    const size_t r0 = 0, r1 = Node::kRecordSize;
    EXPECT_EQ(U64At(records, r0), 100u);
    EXPECT_EQ(U64At(records, r0 + 8), 101u);
    for (int oct = 0; oct < 8; ++oct) EXPECT_EQ(U64At(records, r0 + 16 + 8 * oct), 100u);  // a leaf names itself
    EXPECT_EQ(U64At(records, r0 + 88), 7u);
    EXPECT_EQ(U64At(records, r1), 101u);
    EXPECT_EQ(U64At(records, r1 + 8), kNone);  // the root's parent
    EXPECT_EQ(U64At(records, r1 + 16), 100u);
    // An octant without a child holds the node's own id, here octant 3, whose child was detached
    // by Refit.
    EXPECT_EQ(U64At(records, r1 + 16 + 8 * 3), 101u);
    int32_t depth = 0;
    std::memcpy(&depth, records.data() + r1 + 104, 4);
    EXPECT_EQ(depth, -1);
    EXPECT_EQ(records[r1 + 108], 40);
}

TEST(UpdOverlay, RefitRefusesWhatIsNotItsTree) {
    const Tree t = Inner({{0, Leaf(5)}});
    Side existing(t), scan(t);
    Overlay o(existing, scan);
    ASSERT_EQ(o.created, S_OK);
    // Starts at 9 so that the reset to 0 is visible even when there is nothing to refit.
    uint64_t total = 9;
    EXPECT_EQ(o.overlay.Refit({}, total), S_FALSE);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(o.overlay.Refit({nullptr}, total), ZUBPCUPDATER_E_INVALID_OVERLAY);
    // Has points but no parent, so no path leads from it to the overlay's root.
    Node stray;
    stray.PointCount = 3;
    EXPECT_EQ(o.overlay.Refit({&stray}, total), ZUBPCUPDATER_E_HIERARCHY_REFIT_FAIL);
    std::vector<uint8_t> records;
    EXPECT_EQ(o.overlay.CollectRecords(*o.overlay.GetRoot(), records), 0u);  // nothing changed
}

TEST(UpdOverlayNode, AggregateKeepsLoadableOnlyForOneContiguousRange) {
    struct Case {
        const char* what;
        uint64_t secondFirst;
        const char* secondStream;
        uint8_t loadable;
    };
    // The first child covers points 0 to 4, so the second must start at 0 + 5 = 5 in the same
    // stream for the parent to be loadable as one range.
    const Case cases[] = {
        {"adjacent, same stream", 5, "A", 1},
        {"gap", 6, "A", 0},
        {"other stream", 5, "B", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node parent, a, b;
        a.Octant = 1;
        b.Octant = 4;
        a.FirstPoint = 0;
        a.PointCount = 5;
        a.StreamName = "A";
        a.Color[0] = 10;
        a.AddToBox({0, 0, 0});
        b.FirstPoint = c.secondFirst;
        b.PointCount = 2;
        b.StreamName = c.secondStream;
        b.Color[0] = 21;
        b.AddToBox({2, 3, 4});
        parent.SetChild(&a, 1);
        parent.SetChild(&b, 4);
        parent.Aggregate();
        EXPECT_EQ(parent.Loadable, c.loadable);
        // Start and stream come from the first child even when the ranges do not join, so they
        // describe the parent's points only if Loadable is set.
        EXPECT_EQ(parent.FirstPoint, 0u);
        EXPECT_EQ(parent.StreamName, "A");
        EXPECT_EQ(parent.PointCount, 7u);
        // (10 + 21) / 2, rounded down. The children's point counts of 5 and 2 carry no weight; a
        // weighted mean would give 13.
        EXPECT_EQ(parent.Color[0], 15u);  // the mean of the two means
        EXPECT_EQ(parent.Max[2], 4.0);
        EXPECT_EQ(parent.Empty, 0);
    }
}

TEST(UpdOverlayNode, ChildrenFillHalfComparesBoxVolumes) {
    struct Case {
        const char* what;
        double childEdge;  // of each of two cubes
        bool childEmpty;
        bool fills;
    };
    // The parent's volume is 4, so half is 2. Two unit cubes reach exactly 2, which counts as
    // filled, while 2 x 0.9^3 = 1.458 does not. Both cubes sit at the origin: volumes are summed
    // without regard to overlap.
    const Case cases[] = {
        {"two quarter cubes fill half", 1.0, false, true},  // 2 x 1 against 4 x 1 x 1
        {"two smaller cubes do not", 0.9, false, false},
        {"empty children count nothing", 1.0, true, false},
    };
    ZubPCUpdOverlay overlay;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node parent, a, b;
        parent.AddToBox({0, 0, 0});
        parent.AddToBox({4, 1, 1});
        a.Octant = 0;
        b.Octant = 1;
        for (Node* n : {&a, &b}) {
            // A box that never received a point stays empty and adds no volume.
            if (c.childEmpty) continue;
            n->AddToBox({0, 0, 0});
            n->AddToBox({c.childEdge, c.childEdge, c.childEdge});
        }
        parent.SetChild(&a, 0);
        parent.SetChild(&b, 1);
        EXPECT_EQ(overlay.ChildrenFillHalf(parent), c.fills);
    }
}

TEST(UpdOverlayNode, AMovedNodeKeepsItsPlaceInTheTree) {
    Node parent, child, grandchild;
    child.Octant = 2;
    grandchild.Octant = 5;
    parent.SetChild(&child, 2);
    child.SetChild(&grandchild, 5);
    child.PointCount = 3;
    // The move has to repair links held by other nodes: the parent's child slot and the
    // grandchild's Parent both pointed at the old address. The source gives up its children, so
    // the grandchild is not linked from two nodes.
    Node moved(std::move(child));
    EXPECT_EQ(parent.Children[2], &moved);
    EXPECT_EQ(grandchild.Parent, &moved);
    EXPECT_EQ(moved.PointCount, 3u);
    EXPECT_EQ(child.Children[5], nullptr);
}
