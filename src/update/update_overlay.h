#pragma once
// The overlay tree of a merge: the union of the existing cloud's shown octree and the new scan's
// octree, in the new scan's Morton frame. Every overlay node is a cell that holds a node of either
// tree or lies between them; it remembers the node of each tree that matches or covers it and
// carries what becomes its record in the new version (box, mean colour, point range, flags).
//
// Threads: built, refitted and exported on one thread; during the merge dispatch each worker writes
// only the overlay nodes of its own clusters and reads the structure.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "builder/morton.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubNodeCache;
class ZubPCBuilderObserver;

namespace zubpc {
// Maps a node (code, depth) of frame A into frame B, the frames given by their seed codes and
// levels (a higher level has 2^difference times larger cells per axis). False when the converted
// cell lies outside the grid of 2^20 cells per axis or its depth outside -1 to 19.
ZUBPC_API bool ConvertMortonCode(uint64_t code, int32_t depth, uint64_t seedA, int32_t levelA, uint64_t seedB,
                                 int32_t levelB, uint64_t& outCode, int32_t& outDepth);
}  // namespace zubpc

class ZUBPC_API ZubPCUpdOverlayNode {
public:
    static constexpr uint64_t kNone = ~uint64_t{0};
    static constexpr uint32_t kRecordSize = 160;

    uint64_t Id = kNone;        // record index in the accelerator container
    uint64_t ParentId = kNone;
    uint64_t ChildIds[8];
    ZubPCUpdOverlayNode* Parent = nullptr;
    ZubPCUpdOverlayNode* Children[8];
    uint64_t Code = kNone;      // in the new-scan frame
    int32_t Depth = -1;         // root -1
    uint8_t Octant = 0xFF;
    uint64_t FirstPoint = kNone;  // in the existing containers, or in StreamName
    uint64_t PointCount = 0;
    uint32_t Color[4];            // means (sums while the node is written)
    double Min[3];
    double Max[3];
    uint8_t Empty = 1;
    uint64_t ExistingIndex = kNone;  // node-cache index of the existing node that matches or covers the cell
    uint64_t NewIndex = kNone;       // the same in the new-scan cache
    uint8_t Modified = 1;
    uint8_t Loadable = 1;
    std::string StreamName;  // empty: the points lie in the existing containers

    ZubPCUpdOverlayNode() { Reset(); }
    ZubPCUpdOverlayNode(const ZubPCUpdOverlayNode&) = delete;
    ZubPCUpdOverlayNode& operator=(const ZubPCUpdOverlayNode&) = delete;
    // Takes the other node's place in the tree: its parent and children point to this one after.
    ZubPCUpdOverlayNode(ZubPCUpdOverlayNode&& other) noexcept;

    void Reset();
    void ResetBox();
    void SetChild(ZubPCUpdOverlayNode* child, uint8_t octant);
    void ClearChild(uint8_t octant);
    bool IsLeaf() const;
    // Grows the box by one point.
    void AddToBox(const double (&p)[3]);
    // An inner node from its children, in octant order.
    void Aggregate();
    // From an existing node-cache entry: range, colour, box, not modified; `loadable` from the cache.
    void InitFromCacheNode(uint64_t firstPoint, uint64_t pointCount, const uint8_t (&color)[4],
                           const double (&min)[3], const double (&max)[3], bool loadable);
    // The 160-byte accelerator record (little endian); the root's parent is all ones.
    void ToRecord(uint8_t* out) const;
};

class ZUBPC_API ZubPCUpdOverlay {
public:
    using NodeStorage = std::deque<std::unique_ptr<ZubPCUpdOverlayNode>>;
    // Relation codes of Classify; kAppended is added for a cache node beyond the table.
    enum Relation : uint32_t { kDisjoint = 0, kSame = 1, kCacheContains = 2, kInsideNode = 4, kAppended = 16 };

    ZubPCUpdOverlay() = default;
    ZubPCUpdOverlay(const ZubPCUpdOverlay&) = delete;
    ZubPCUpdOverlay& operator=(const ZubPCUpdOverlay&) = delete;

    HRESULT Create(const ZubNodeCache* existing, uint64_t existingSeed, int32_t existingLevel, const ZubNodeCache* scan,
                   uint64_t scanSeed, int32_t scanLevel, const morton::MortonFunctorWithSeed<uint64_t, double>& functor);
    void Reset();
    ZubPCUpdOverlayNode* CreateNode(ZubPCUpdOverlayNode* parent, uint8_t octant);

    uint32_t Classify(const ZubPCUpdOverlayNode& node, uint64_t index, const ZubNodeCache* cache, uint64_t codeOffset,
                      uint32_t depthOffset) const;
    uint32_t ClassifyExisting(const ZubPCUpdOverlayNode& node) const;
    uint32_t ClassifyNew(const ZubPCUpdOverlayNode& node) const;
    bool IsCoveredByExisting(const ZubPCUpdOverlayNode& node) const;
    HRESULT ClassifyForSlicing(const ZubPCUpdOverlayNode& node, bool& appended, bool& covered) const;
    // Octant below the node of its existing cache node; all ones without one.
    uint32_t ChildOctantOf(const ZubPCUpdOverlayNode& node) const;
    HRESULT NeedsExistingSide(const ZubPCUpdOverlayNode& node, bool& needed) const;

    // Marks the ancestors of the written nodes modified and re-aggregates the tree; a written
    // child left without points is detached from its parent first and counts as no node.
    HRESULT Refit(const std::vector<ZubPCUpdOverlayNode*>& written, uint64_t& total);
    // Appends the records of the node's rewritten subtree in post-order; the number appended.
    uint64_t CollectRecords(ZubPCUpdOverlayNode& node, std::vector<uint8_t>& records);
    bool ChildrenFillHalf(const ZubPCUpdOverlayNode& node) const;

    // Takes over nodes made elsewhere (a writer's own storage); their addresses stay.
    void AdoptNodes(NodeStorage& nodes);
    void SetObserver(ZubPCBuilderObserver* observer) { m_observer = observer; }

    ZubPCUpdOverlayNode* GetRoot() const { return m_root; }
    const std::vector<ZubPCUpdOverlayNode*>& GetLeaves() const { return m_leaves; }
    const std::vector<ZubPCUpdOverlayNode*>& GetExistingMap() const { return m_existingMap; }
    const std::vector<ZubPCUpdOverlayNode*>& GetNewMap() const { return m_newMap; }
    const ZubNodeCache* GetExistingCache() const { return m_existing; }
    const ZubNodeCache* GetNewCache() const { return m_new; }
    uint32_t GetFrameDepth() const { return m_frameDepth; }
    uint64_t GetFrameCode() const { return m_frameCode; }
    const morton::MortonFunctorWithSeed<uint64_t, double>& GetFunctor() const { return m_functor; }
    size_t GetNodeCount() const { return m_nodes.size(); }

private:
    // A cache node's code and depth in the overlay frame; false when the cache cannot name it.
    bool CacheCell(uint64_t index, const ZubNodeCache* cache, uint64_t codeOffset, uint32_t depthOffset,
                   uint64_t& code, int32_t& depth, bool& appended) const;
    uint64_t ChildIndex(const ZubNodeCache* cache, uint64_t index, uint8_t octant) const;
    bool MarkSide(ZubPCUpdOverlayNode& n, bool existingSide, bool (&marked)[8], bool& leafOfSide);
    void RefitSubtree(ZubPCUpdOverlayNode& node);

    NodeStorage m_nodes;
    ZubPCUpdOverlayNode* m_root = nullptr;
    const ZubNodeCache* m_existing = nullptr;
    const ZubNodeCache* m_new = nullptr;
    std::vector<ZubPCUpdOverlayNode*> m_existingMap;
    std::vector<ZubPCUpdOverlayNode*> m_newMap;
    std::vector<ZubPCUpdOverlayNode*> m_leaves;
    uint32_t m_frameDepth = ~uint32_t{0};
    uint64_t m_frameCode = 0;
    morton::MortonFunctorWithSeed<uint64_t, double> m_functor;
    ZubPCBuilderObserver* m_observer = nullptr;
};
