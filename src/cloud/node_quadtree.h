#pragma once
// The octree of the shown version projected onto the x-y plane: each cell is the x-y column of an
// octree node, and each octree leaf is stored in the cell of its own depth. Walking the cells
// without children depth first yields, for every finest column, the leaves that cover it (those of
// the cell and of all its ancestors) with the column's rectangle. Holds node handles only.
//
// Quadrant q of a cell: bit 1 the upper half in x, bit 0 the upper half in y. Octant o of an octree
// node maps to quadrant o >> 1, so the two octants that differ only in z share a quadrant.
#include <cstdint>
#include <memory>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "host/hresult.h"

class ZubPointCloudImpl;

class ZubPCNodeQuadTree {
public:
    struct Cell {
        std::vector<ZubPointCloudNode> leaves;  // the octree leaves stored here
        std::unique_ptr<Cell> child[4];         // all four or none
        Cell* parent = nullptr;                 // null for the root
    };

    // Positions of a depth-first walk over the cells without children.
    class Iterator {
    public:
        explicit Iterator(const ZubPCNodeQuadTree& tree);
        // Before the first cell: at the root, with the root's leaves.
        void Reset();
        void First();
        void Next();
        bool AtEnd() const;
        // The leaves covering the current cell, root first.
        const std::vector<ZubPointCloudNode>& Nodes() const { return m_nodes; }
        // (x0, x1, y0, y1) of the current cell in cloud coordinates.
        void CellBox(double (&out)[4]) const;
        bool Ascend();
        bool Descend(uint32_t quadrant);
        // The quadrant of the current cell in its parent; 0 at the root.
        uint32_t Quadrant() const;
        // The current rectangle on a grid of 2^depth units per axis.
        void Rectangle(uint32_t (&out)[4]) const;

    private:
        // Down the first existing child until a cell without children.
        void DescendToLeaf();

        const Cell* m_root;
        double m_box[4];  // x minimum, x maximum, y minimum, y maximum
        uint32_t m_depth;
        bool m_atStart = true;
        const Cell* m_current = nullptr;
        std::vector<ZubPointCloudNode> m_nodes;
        uint32_t m_x0 = 0, m_x1 = 0, m_y0 = 0, m_y1 = 0;
    };

    ZubPCNodeQuadTree() = default;
    ZubPCNodeQuadTree(const ZubPCNodeQuadTree&) = delete;
    ZubPCNodeQuadTree& operator=(const ZubPCNodeQuadTree&) = delete;
    ~ZubPCNodeQuadTree();

    // Builds the tree over the leaves of the implementation's shown version.
    HRESULT Build(const ZubPointCloudImpl& implementation);
    // The height of the octree below the node (0 for a leaf or an invalid node), plus `depth`.
    static HRESULT TreeDepth(const ZubPointCloudNode& node, uint32_t& depth);
    HRESULT Insert(const ZubPointCloudNode& node, Cell* cell);

    const Cell* GetRoot() const { return m_root.get(); }
    uint32_t GetDepth() const { return m_depth; }
    const double* GetMinimum() const { return m_min; }
    const double* GetMaximum() const { return m_max; }

private:
    static void DestroyCells(std::unique_ptr<Cell>& cell);

    std::unique_ptr<Cell> m_root;
    uint32_t m_depth = 0;
    double m_min[3] = {0, 0, 0};
    double m_max[3] = {0, 0, 0};
};
