#include "cloud/point_cloud_node.h"

#include "builder/morton.h"
#include "cloud/point_cloud_impl.h"

// A detached handle answers the null code, never the root's code 0.
uint64_t ZubPointCloudNode::GetCode() const { return m_owner ? m_owner->GetCode(m_id) : morton::kNullCode; }
int ZubPointCloudNode::GetDepth() const { return m_owner ? m_owner->GetNodeDepth(m_id) : 0; }
uint64_t ZubPointCloudNode::GetZubId() const { return m_owner ? m_owner->GetNodeZubId(m_id) : kInvalidId; }
bool ZubPointCloudNode::HasChildren() const { return m_owner && m_owner->HasChildren(m_id); }
bool ZubPointCloudNode::IsLoadable() const { return m_owner && m_owner->IsLoadableNode(m_id); }
bool ZubPointCloudNode::IsContiguous() const { return m_owner && m_owner->IsContiguousNode(m_id); }
bool ZubPointCloudNode::IsSlice() const { return m_owner && m_owner->IsNodeSlice(m_id); }

bool ZubPointCloudNode::GetBoundingBox(double (&min)[3], double (&max)[3]) const {
    return m_owner && m_owner->GetNodeBoundingBox(m_id, min, max);
}

bool ZubPointCloudNode::GetBoundingBox(float (&min)[3], float (&max)[3]) const {
    double dmin[3], dmax[3];
    if (!GetBoundingBox(dmin, dmax)) return false;
    for (int a = 0; a < 3; ++a) {
        min[a] = static_cast<float>(dmin[a]);
        max[a] = static_cast<float>(dmax[a]);
    }
    return true;
}

bool ZubPointCloudNode::GetSpaceBoundingBox(double (&min)[3], double (&max)[3]) const {
    return m_owner && m_owner->GetSpaceBoundingBox(m_id, min, max);
}

bool ZubPointCloudNode::GetClusterColor(uint8_t (&color)[4]) const {
    return m_owner && m_owner->GetClusterColor(m_id, color);
}

bool ZubPointCloudNode::GetParent(ZubPointCloudNode& parent) const {
    parent = ZubPointCloudNode();
    return m_owner && m_owner->GetParentNode(*this, parent);
}

bool ZubPointCloudNode::GetChild(uint32_t octant, ZubPointCloudNode& child) const {
    if (!m_owner) {
        child = ZubPointCloudNode();
        return false;
    }
    return m_owner->GetChildNode(m_id, octant, child);
}

bool ZubPointCloudNode::GetChildren(ZubPointCloudNode (&children)[8]) const {
    return m_owner && m_owner->GetChildrenNodes(m_id, children);
}

bool ZubPointCloudNode::GetSibling(ZubPointCloudNode (&siblings)[7]) const {
    return m_owner && m_owner->GetSiblingNodes(m_id, siblings);
}

bool ZubPointCloudNode::GetNeighbours(zubpc::eNeighbours mask, std::vector<ZubPointCloudNode>& out, bool flag) const {
    return m_owner && m_owner->GetNeighbours(m_id, mask, out, flag);
}

bool ZubPointCloudNode::TargetSpaceCode(uint64_t code, int depth, const char* records, uint32_t recordSize,
                                        uint32_t positionOffset, const char*& found, ZubPointCloudNode& node) const {
    return m_owner && m_owner->TargetSpaceCode(m_id, code, depth, records, static_cast<uint32_t>(m_clusterPoints),
                                               recordSize, positionOffset, found, node);
}

// ---- cluster ----

ZubPCNodeCluster::ZubPCNodeCluster(const ZubPointCloudNode& node)
    : m_code(node.GetCode()), m_depth(node.GetDepth()), m_main(node) {}

ZubPCNodeCluster::ZubPCNodeCluster(uint64_t code, int depth) : m_code(code), m_depth(depth) {}

ZubPCNodeCluster& ZubPCNodeCluster::operator=(const ZubPointCloudNode& node) {
    m_main = node;
    m_own.clear();
    m_other.clear();
    m_extended = nullptr;
    m_code = node.GetCode();
    m_depth = node.GetDepth();
    return *this;
}

int ZubPCNodeCluster::GetOctant() const {
    if (m_depth < 0) return -1;
    return static_cast<int>((m_code >> (3 * (19 - m_depth))) & 7);
}

namespace {
template <typename Pred>
bool AllOf(const std::vector<ZubPointCloudNode>& nodes, Pred pred) {
    for (const auto& n : nodes)
        if (!pred(n)) return false;
    return true;
}
}  // namespace

bool ZubPCNodeCluster::IsValid() const {
    auto valid = [](const ZubPointCloudNode& n) { return n.IsValid(); };
    if (!AllOf(m_own, valid) || !AllOf(m_other, valid)) return false;
    if (m_main.GetId() != ZubPointCloudNode::kInvalidId && m_main.GetOwner()) return true;
    return m_depth >= -1;
}

bool ZubPCNodeCluster::IsLoadable() const {
    auto loadable = [](const ZubPointCloudNode& n) { return n.IsLoadable(); };
    if (!AllOf(m_own, loadable) || !AllOf(m_other, loadable)) return false;
    if (m_main.IsLoadable()) return true;
    if (m_main.GetId() == ZubPointCloudNode::kInvalidId) return m_depth >= -1;
    if (m_main.GetOwner()) return false;
    return m_depth >= -1;
}
