#include "cloud/node_quadtree.h"

#include <algorithm>
#include <new>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"

// ---- the tree ----

ZubPCNodeQuadTree::~ZubPCNodeQuadTree() { DestroyCells(m_root); }

// Children before their parent, without recursing through the unique pointers' destructors.
void ZubPCNodeQuadTree::DestroyCells(std::unique_ptr<Cell>& cell) {
    if (!cell) return;
    for (std::unique_ptr<Cell>& child : cell->child) DestroyCells(child);
    cell.reset();
}

HRESULT ZubPCNodeQuadTree::Build(const ZubPointCloudImpl& implementation) {
    DestroyCells(m_root);
    const ZubPointCloudNode root = implementation.GetRootNode();
    if (!root.GetBoundingBox(m_min, m_max)) {
        std::fill(m_min, m_min + 3, 0.0);
        std::fill(m_max, m_max + 3, 0.0);
    }
    m_depth = 0;
    ZUB_RETURN_IF_FAILED(TreeDepth(root, m_depth));
    m_root.reset(new (std::nothrow) Cell);
    if (!m_root) return E_OUTOFMEMORY;
    ZUB_RETURN_IF_FAILED(Insert(root, m_root.get()));
    return S_OK;
}

HRESULT ZubPCNodeQuadTree::TreeDepth(const ZubPointCloudNode& node, uint32_t& depth) {
    ZubPointCloudNode children[8];
    if (!node.IsValid() || !node.GetChildren(children)) return S_OK;
    uint32_t deepest = 0;
    for (const ZubPointCloudNode& child : children) {
        uint32_t below = 0;
        ZUB_RETURN_IF_FAILED(TreeDepth(child, below));
        deepest = std::max(deepest, below);
    }
    depth += 1 + deepest;
    return S_OK;
}

HRESULT ZubPCNodeQuadTree::Insert(const ZubPointCloudNode& node, Cell* cell) {
    if (!cell) return E_FAIL;
    if (!node.IsValid()) return S_OK;
    ZubPointCloudNode children[8];
    if (!node.GetChildren(children)) {
        cell->leaves.push_back(node);
        return S_OK;
    }
    if (!cell->child[0]) {
        for (std::unique_ptr<Cell>& child : cell->child) {
            child.reset(new (std::nothrow) Cell);
            if (!child) return S_OK;  // out of memory: nothing below this node is stored
            child->parent = cell;
        }
    }
    for (uint32_t octant = 0; octant < 8; ++octant)
        ZUB_RETURN_IF_FAILED(Insert(children[octant], cell->child[octant >> 1].get()));
    return S_OK;
}

// ---- the iterator ----

ZubPCNodeQuadTree::Iterator::Iterator(const ZubPCNodeQuadTree& tree)
    : m_root(tree.GetRoot()),
      m_box{tree.m_min[0], tree.m_max[0], tree.m_min[1], tree.m_max[1]},
      m_depth(tree.GetDepth()) {
    Reset();
}

void ZubPCNodeQuadTree::Iterator::Reset() {
    m_current = m_root;
    m_nodes = m_root ? m_root->leaves : std::vector<ZubPointCloudNode>{};
    m_x0 = m_y0 = 0;
    m_x1 = m_y1 = uint32_t{1} << m_depth;
    m_atStart = true;
}

void ZubPCNodeQuadTree::Iterator::First() {
    Reset();
    DescendToLeaf();
}

void ZubPCNodeQuadTree::Iterator::DescendToLeaf() {
    while (m_current) {
        bool moved = false;
        for (uint32_t q = 0; q < 4 && !moved; ++q) moved = Descend(q);
        if (!moved) return;
    }
}

bool ZubPCNodeQuadTree::Iterator::Descend(uint32_t quadrant) {
    if (!m_current || quadrant > 3 || !m_current->child[quadrant]) return false;
    const uint32_t hx = (m_x1 - m_x0) / 2, hy = (m_y1 - m_y0) / 2;
    if (quadrant & 2)
        m_x0 += hx;
    else
        m_x1 -= hx;
    if (quadrant & 1)
        m_y0 += hy;
    else
        m_y1 -= hy;
    m_current = m_current->child[quadrant].get();
    m_nodes.insert(m_nodes.end(), m_current->leaves.begin(), m_current->leaves.end());
    return true;
}

uint32_t ZubPCNodeQuadTree::Iterator::Quadrant() const {
    if (!m_current || !m_current->parent) return 0;
    for (uint32_t q = 0; q < 4; ++q)
        if (m_current->parent->child[q].get() == m_current) return q;
    return 0;
}

bool ZubPCNodeQuadTree::Iterator::Ascend() {
    if (!m_current || !m_current->parent) return false;
    const uint32_t q = Quadrant();
    if (q & 2)
        m_x0 = 2 * m_x0 - m_x1;
    else
        m_x1 = 2 * m_x1 - m_x0;
    if (q & 1)
        m_y0 = 2 * m_y0 - m_y1;
    else
        m_y1 = 2 * m_y1 - m_y0;
    m_nodes.resize(m_nodes.size() - std::min(m_nodes.size(), m_current->leaves.size()));
    m_current = m_current->parent;
    return true;
}

void ZubPCNodeQuadTree::Iterator::Next() {
    m_atStart = false;
    while (m_current && m_current != m_root) {
        const uint32_t q = Quadrant();
        Ascend();
        for (uint32_t next = q + 1; next < 4; ++next) {
            if (Descend(next)) {
                DescendToLeaf();
                return;
            }
        }
    }
}

bool ZubPCNodeQuadTree::Iterator::AtEnd() const { return m_current == m_root && !m_atStart; }

void ZubPCNodeQuadTree::Iterator::CellBox(double (&out)[4]) const {
    const double units = static_cast<double>(uint64_t{1} << m_depth);
    const double dx = m_box[1] - m_box[0], dy = m_box[3] - m_box[2];
    out[0] = m_box[0] + dx * m_x0 / units;
    out[1] = m_box[0] + dx * m_x1 / units;
    out[2] = m_box[2] + dy * m_y0 / units;
    out[3] = m_box[2] + dy * m_y1 / units;
}

void ZubPCNodeQuadTree::Iterator::Rectangle(uint32_t (&out)[4]) const {
    out[0] = m_x0;
    out[1] = m_x1;
    out[2] = m_y0;
    out[3] = m_y1;
}
