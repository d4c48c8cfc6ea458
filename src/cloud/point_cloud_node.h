#pragma once
// The value that names one node (or slice) of a cloud's octree, and the cluster of nodes that a
// dispatcher processes as one unit of work. Everything but the id, the point count and the first
// point is answered by the owning implementation.
#include <cstdint>
#include <vector>

#include "cloud/point_cloud_types.h"
#include "core/zubpc_export.h"

class ZubPointCloudImpl;

class ZUBPC_API ZubPointCloudNode {
public:
    static constexpr uint64_t kInvalidId = ~uint64_t{0};

    ZubPointCloudNode() = default;
    ZubPointCloudNode(const ZubPointCloudNode&) = default;
    ZubPointCloudNode& operator=(const ZubPointCloudNode&) = default;
    // Copies, then leaves the source invalid.
    ZubPointCloudNode(ZubPointCloudNode&& other) noexcept : ZubPointCloudNode(other) { other.Invalidate(); }
    ZubPointCloudNode& operator=(ZubPointCloudNode&& other) noexcept {
        *this = static_cast<const ZubPointCloudNode&>(other);
        if (&other != this) other.Invalidate();
        return *this;
    }
    ~ZubPointCloudNode() { m_owner = nullptr; }

    uint64_t GetId() const { return m_id; }
    uint64_t GetOOCId() const { return m_id; }
    uint64_t GetClusterPoints() const { return m_clusterPoints; }
    uint64_t GetFirstPoint() const { return m_firstPoint; }
    const ZubPointCloudImpl* GetOwner() const { return m_owner; }
    bool IsValid() const { return m_id != kInvalidId && m_owner != nullptr; }
    // Operators that hand a node on with part of its points (a thinned or filtered copy of its
    // records) say how many records the copy holds.
    void SetClusterPoints(uint64_t points) { m_clusterPoints = points; }

    // The null code (0x8000000000000000) without an owner.
    uint64_t GetCode() const;
    int GetDepth() const;
    uint64_t GetZubId() const;
    bool HasChildren() const;
    bool IsLoadable() const;
    bool IsContiguous() const;
    bool IsSlice() const;
    bool GetBoundingBox(double (&min)[3], double (&max)[3]) const;
    // Written only when the double query answers true.
    bool GetBoundingBox(float (&min)[3], float (&max)[3]) const;
    bool GetSpaceBoundingBox(double (&min)[3], double (&max)[3]) const;
    bool GetClusterColor(uint8_t (&color)[4]) const;
    bool GetParent(ZubPointCloudNode& parent) const;
    bool GetChild(uint32_t octant, ZubPointCloudNode& child) const;
    bool GetChildren(ZubPointCloudNode (&children)[8]) const;
    bool GetSibling(ZubPointCloudNode (&siblings)[7]) const;
    bool GetNeighbours(zubpc::eNeighbours mask, std::vector<ZubPointCloudNode>& out, bool flag) const;
    // The part of this node (and of its records in memory) inside the cell (code, depth).
    bool TargetSpaceCode(uint64_t code, int depth, const char* records, uint32_t recordSize, uint32_t positionOffset,
                         const char*& found, ZubPointCloudNode& node) const;

protected:
    friend class ZubPointCloudImpl;
    friend class ZubNodeCache;
    ZubPointCloudNode(const ZubPointCloudImpl* owner, uint64_t id, uint64_t clusterPoints, uint64_t firstPoint)
        : m_id(id), m_clusterPoints(clusterPoints), m_firstPoint(firstPoint), m_owner(owner) {}

private:
    void Invalidate() {
        m_id = kInvalidId;
        m_owner = nullptr;
    }
    uint64_t m_id = kInvalidId;
    uint64_t m_clusterPoints = 0;
    uint64_t m_firstPoint = 0;
    const ZubPointCloudImpl* m_owner = nullptr;
};

class ZUBPC_API ZubPCNodeCluster {
public:
    ZubPCNodeCluster() = default;
    explicit ZubPCNodeCluster(const ZubPointCloudNode& node);
    // A phantom: the cell (code, depth) without a main node.
    ZubPCNodeCluster(uint64_t code, int depth);
    ZubPCNodeCluster(const ZubPCNodeCluster&) = default;
    ZubPCNodeCluster& operator=(const ZubPCNodeCluster&) = default;
    // The node becomes the main node; the lists and the extended data are cleared.
    ZubPCNodeCluster& operator=(const ZubPointCloudNode& node);
    ~ZubPCNodeCluster() { m_extended = nullptr; }

    uint64_t GetCode() const { return m_code; }
    int GetDepth() const { return m_depth; }
    ZubPointCloudNode GetMainNode() const { return m_main; }
    const ZubPointCloudNode& MainNode() const { return m_main; }
    // Unlike assigning a node, keeps the cluster's cell, lists and extended data: operators that
    // build clusters over cells of their own choose the main node among the nodes they gather.
    void SetMainNode(const ZubPointCloudNode& node) { m_main = node; }
    std::vector<ZubPointCloudNode>& GetOwnNodes() { return m_own; }
    const std::vector<ZubPointCloudNode>& GetOwnNodes() const { return m_own; }
    std::vector<ZubPointCloudNode>& GetOtherNodes() { return m_other; }
    const std::vector<ZubPointCloudNode>& GetOtherNodes() const { return m_other; }
    // -1 for the root and the default cluster, else the octant of the cell within its parent.
    int GetOctant() const;
    bool IsValid() const;
    bool IsLoadable() const;

    void* GetExtendedData() { return m_extended; }
    const void* GetExtendedData() const { return m_extended; }
    void SetExtendedData(void* data) { m_extended = data; }
    void PopExtendedData(void*& out) {
        out = m_extended;
        m_extended = nullptr;
    }
    void PopExtendedData() { m_extended = nullptr; }

private:
    uint64_t m_code = ~uint64_t{0};
    int m_depth = -2;
    ZubPointCloudNode m_main;
    std::vector<ZubPointCloudNode> m_own;
    std::vector<ZubPointCloudNode> m_other;
    void* m_extended = nullptr;  // the operator's, never owned here
};
