#pragma once
// A cloud implementation over a hand-made octree, for the query, voxel grid and dispatcher tests:
// every node has the boxes, depth, code, point count and loadable flag the test gives it, and the
// node handles it makes answer through it like those of a built cloud.
#include <array>
#include <cstdint>
#include <vector>

#include "cloud/point_cloud_impl.h"

namespace qtest {

struct FakeNode {
    std::array<double, 3> min{}, max{};            // the box of the points
    std::array<double, 3> spaceMin{}, spaceMax{};  // the cell
    int depth = -1;
    uint64_t code = 0;
    uint64_t points = 0;
    bool loadable = true;
    bool hasBox = true;
    bool hasSpaceBox = true;
    uint64_t parent = ~uint64_t{0};
    std::array<uint64_t, 8> children;
    FakeNode() { children.fill(~uint64_t{0}); }
};

class FakeOctreeCloud : public ZubPointCloudImpl {
public:
    FakeOctreeCloud() : ZubPointCloudImpl(0, 1) {}

    // The root: the cell [min, max] at depth -1, code 0, holding the given point box.
    uint64_t AddRoot(const std::array<double, 3>& cellMin, const std::array<double, 3>& cellMax) {
        FakeNode n;
        n.spaceMin = cellMin;
        n.spaceMax = cellMax;
        n.min = cellMin;
        n.max = cellMax;
        nodes.push_back(n);
        return nodes.size() - 1;
    }
    // The child in `octant` of `parent`: its cell is the parent's cell halved, its point box the
    // given one (or the cell when none is given); the parent stops being loadable.
    uint64_t AddChild(uint64_t parent, uint32_t octant, uint64_t points) {
        FakeNode n;
        const FakeNode& p = nodes[parent];
        for (int a = 0; a < 3; ++a) {
            const double mid = (p.spaceMin[a] + p.spaceMax[a]) / 2;
            const bool upper = (octant >> a) & 1;
            n.spaceMin[a] = upper ? mid : p.spaceMin[a];
            n.spaceMax[a] = upper ? p.spaceMax[a] : mid;
        }
        n.min = n.spaceMin;
        n.max = n.spaceMax;
        n.depth = p.depth + 1;
        n.code = p.code | (uint64_t{octant} << (57 - 3 * n.depth));  // the parent's depth + 1
        n.points = points;
        n.parent = parent;
        nodes.push_back(n);
        const uint64_t id = nodes.size() - 1;
        nodes[parent].children[octant] = id;
        nodes[parent].loadable = false;
        for (uint64_t up = parent; up != ~uint64_t{0}; up = nodes[up].parent) nodes[up].points += points;
        return id;
    }
    void SetBox(uint64_t id, const std::array<double, 3>& min, const std::array<double, 3>& max) {
        nodes[id].min = min;
        nodes[id].max = max;
    }
    ZubPointCloudNode Node(uint64_t id) const { return GetNode(id); }

    ZubPointCloudNode GetRootNode() const override { return nodes.empty() ? ZubPointCloudNode() : GetNode(0); }
    ZubPointCloudNode GetNode(uint64_t id) const override {
        return id < nodes.size() ? MakeNodeHandle(id, nodes[id].points, 0) : ZubPointCloudNode();
    }
    uint64_t GetNodeCount() const override { return nodes.size(); }
    bool GetParentNode(const ZubPointCloudNode& node, ZubPointCloudNode& parent) const override {
        if (node.GetId() >= nodes.size() || nodes[node.GetId()].parent == ~uint64_t{0}) return false;
        parent = GetNode(nodes[node.GetId()].parent);
        return true;
    }
    bool GetChildrenNodes(uint64_t id, ZubPointCloudNode (&children)[8]) const override {
        if (!HasChildren(id)) return false;
        for (int c = 0; c < 8; ++c) children[c] = GetNode(nodes[id].children[c]);
        return true;
    }
    bool HasChildren(uint64_t id) const override {
        if (id >= nodes.size()) return false;
        for (uint64_t c : nodes[id].children)
            if (c != ~uint64_t{0}) return true;
        return false;
    }
    bool GetChildNode(uint64_t id, uint32_t octant, ZubPointCloudNode& child) const override {
        child = id < nodes.size() && octant < 8 ? GetNode(nodes[id].children[octant]) : ZubPointCloudNode();
        return child.IsValid();
    }
    bool GetNodeBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const override {
        return id < nodes.size() && nodes[id].hasBox && CopyBox(nodes[id].min, nodes[id].max, min, max);
    }
    bool GetSpaceBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const override {
        return id < nodes.size() && nodes[id].hasSpaceBox && CopyBox(nodes[id].spaceMin, nodes[id].spaceMax, min, max);
    }
    int GetNodeDepth(uint64_t id) const override { return id < nodes.size() ? nodes[id].depth : 0; }
    uint64_t GetCode(uint64_t id) const override { return id < nodes.size() ? nodes[id].code : 0; }
    bool IsLoadableNode(uint64_t id) const override { return id < nodes.size() && nodes[id].loadable; }

    std::vector<FakeNode> nodes;

private:
    static bool CopyBox(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double (&min)[3],
                        double (&max)[3]) {
        for (int a = 0; a < 3; ++a) {
            min[a] = lo[a];
            max[a] = hi[a];
        }
        return true;
    }
};

}  // namespace qtest
