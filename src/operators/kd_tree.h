#pragma once
// A small in-memory k-d tree over the points of one dispatch batch (a main node and its neighbour
// nodes) that answers fixed-radius searches in three dimensions and over x and y, and k-nearest
// searches. The tree keeps pointers into the batch's record buffers, which must stay alive and
// unchanged while the tree is used.
//
// Shape: the root cell is the bounding box of the points (or a given box); a node becomes a leaf
// when it holds at most `LeafSize` points or lies at `MaxDepth`; otherwise its cell is split at the
// midpoint of its longest axis (ties to the lower axis), points below the split going to the first
// child and all others (equal, and NaN) to the second. Empty children are dropped, so an inner node
// may have one child only. A point's number is its position in `GetPoints()`: the listed records in
// batch order and, within a tuple, in list order.
//
// Storage, which does not change any answer: the nodes sit in one array; every leaf's points are
// copied, coordinates by axis, into blocks of 32 nearby points under a small tree of boxes, and
// every node keeps the box of its points, so a search skips what cannot hold a match and scans a
// block at a time with vector arithmetic. A radius search appends the matches of a leaf in
// ascending point number (the leaf's own order) and visits the leaves in the tree's near-child-first
// order.
//
// A built tree is read-only: any number of threads may search it at once. Internal to the library:
// the operators build it, clients do not.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cloud/dispatcher.h"

template <typename T>
class ZubPCKdTree {
public:
    // A dispatch batch: record buffer and node handle per tuple, the main node first.
    using Batch = ZubPCDispatcher::Batch;
    // Per tuple, its groups of record indices, taken in order (for instance rings around a node).
    using IndexGroups = std::vector<std::vector<uint32_t>>;
    using Match = std::pair<T, uint32_t>;  // squared distance, point number

    static constexpr uint32_t kNoChild = ~uint32_t{0};
    // Deeper limits are lowered to this, which bounds the recursion and the chain of single-child
    // nodes that coincident points make.
    static constexpr uint32_t kDeepestLimit = 64;

    struct SplitLimits {
        uint32_t LeafSize = 500;  // a node of at most this many points is a leaf
        uint32_t MaxDepth = 16;   // a node at this depth is a leaf
    };

    // The fields a search reads come first.
    struct Node {
        uint32_t Count = 0;  // points under the node
        uint32_t Depth = 0;  // 0 at the root
        T Split = 0;         // the split coordinate (inner nodes)
        uint8_t Leaf = 0;
        uint8_t Axis = 0;                          // 0 = x, 1 = y, 2 = z; the split axis
        uint32_t Child[2] = {kNoChild, kNoChild};  // positions in the node array; kNoChild when empty
        // The box of the node's points (NaN coordinates left out).
        T PointMin[3] = {std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                         std::numeric_limits<T>::max()};
        T PointMax[3] = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(),
                         std::numeric_limits<T>::lowest()};
        // Where a leaf's points are stored: its blocks and the tree of boxes over them.
        uint64_t FirstBlock = 0;
        uint64_t FirstBlockNode = 0;
        uint32_t BlockCount = 0;
        // The node's cell.
        T Min[3] = {std::numeric_limits<T>::max(), std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
        T Max[3] = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(),
                    std::numeric_limits<T>::lowest()};
    };

    // Collector of radius searches: matches are appended in visiting order and never cleared.
    struct RadiusResult {
        std::vector<Match> Matches;
        T SquaredRadius = 0;
    };

    // Collector of k-nearest searches: at most K matches, ascending by (squared distance, point
    // number). While fewer than K are held a candidate is taken when its squared distance is at most
    // `WorstSquaredDistance` (the caller's limit, the largest finite T for none); once K are held the
    // bound is the K-th squared distance and a candidate replaces the K-th only when it is nearer,
    // or as near with a lower point number. The result is therefore the K smallest pairs, whatever
    // the order of the walk. Candidates without a distance (NaN) are never taken.
    struct NearestResult {
        std::vector<Match> Matches;
        uint32_t K = 0;
        T WorstSquaredDistance = std::numeric_limits<T>::max();
    };

    // Points gathered by the caller, with the box that becomes the root cell.
    struct PointSet {
        T Min[3] = {std::numeric_limits<T>::max(), std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
        T Max[3] = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(),
                    std::numeric_limits<T>::lowest()};
        uint32_t Count = 0;
        uint32_t RecordStride = 0;
        uint32_t PositionOffset = 0;
        std::vector<const T*> Points;  // the three coordinates of each point
    };

    explicit ZubPCKdTree(SplitLimits limits = {});
    ZubPCKdTree(const ZubPCKdTree&) = delete;
    ZubPCKdTree& operator=(const ZubPCKdTree&) = delete;
    ZubPCKdTree(ZubPCKdTree&&) noexcept;
    ZubPCKdTree& operator=(ZubPCKdTree&&) noexcept;
    ~ZubPCKdTree();

    // Over the listed records of every tuple (record j at buffer + positionOffset + j x stride).
    // False, leaving the tree empty, when the lists and the batch differ in length, when a list
    // names a record beyond its node's point count or of a tuple without buffer, or when there are
    // more points than 32-bit point numbers can name or the offset needs more than 32 bits.
    bool Build(const Batch& batch, const std::vector<std::vector<uint32_t>>& lists, uint32_t stride,
               uint64_t positionOffset);
    // The same with several lists per tuple: point numbers run through the tuples in batch order and,
    // within a tuple, through its groups and each group's list in order.
    bool BuildFromGroups(const Batch& batch, const std::vector<IndexGroups>& groups, uint32_t stride,
                         uint64_t positionOffset);
    // Over a gathered point set whose box becomes the root cell; takes over its pointers. False,
    // leaving the tree empty, when its count differs from its number of pointers or a pointer is null.
    bool Build(PointSet&& set);
    // Back to an empty tree.
    void Clear();

    uint32_t PointCount() const { return m_pointCount; }
    uint32_t RecordStride() const { return m_recordStride; }
    uint32_t PositionOffset() const { return m_positionOffset; }
    const SplitLimits& Limits() const { return m_limits; }
    const std::vector<const T*>& GetPoints() const { return m_points; }
    const T* GetPoint(uint32_t number) const { return m_points[number]; }

    // An empty tree answers an empty leaf that belongs to no tree (searches from it find nothing).
    const Node& GetRoot() const;
    size_t GetNodeCount() const { return m_nodes.size(); }
    // Null for a missing child.
    const Node* GetChild(const Node& node, int which) const;
    // A leaf's point numbers in ascending order (the order its points were distributed in); empty
    // for an inner node.
    std::vector<uint32_t> GetLeafIndices(const Node& node) const;

    // Appends every point under `start` strictly closer than the radius to the query (three T).
    // A node of another tree finds nothing.
    void RadiusSearch(const Node& start, const T* query, RadiusResult& result) const;
    // The same over x and y only; below a node split on z the second child is visited first.
    void RadiusSearch2D(const Node& start, const T* query, RadiusResult& result) const;
    // Adds the nearest points under `start` to the collector, as `NearestResult` says.
    void NearestSearch(const Node& start, const T* query, NearestResult& result) const;

private:
    struct Entry;
    struct Block;
    struct BlockNode;
    class Builder;
    class Searcher;

    // listsOf(i, visit) calls visit with each index list of tuple i, in order.
    template <typename ListsOf>
    bool BuildListed(const Batch& batch, size_t listCount, ListsOf&& listsOf, uint32_t stride, uint64_t positionOffset);
    template <typename AppendAll>
    bool BuildOver(uint64_t total, AppendAll&& appendAll, uint32_t stride, uint64_t positionOffset);
    void BuildShape(const T (&min)[3], const T (&max)[3], std::vector<Entry>& entries);
    uint32_t NodeIndex(const Node& node) const;

    SplitLimits m_limits;
    uint32_t m_pointCount = 0;
    uint32_t m_recordStride = 0;
    uint32_t m_positionOffset = 0;
    std::vector<const T*> m_points;
    std::vector<Node> m_nodes;
    // The leaves' points in blocks of 32 slots: coordinates by axis, point numbers and their
    // ranks among the leaf's numbers, side by side. Free slots hold NaN coordinates, which match
    // nothing, and an invalid number.
    std::vector<Block> m_blocks;
    // Per leaf, its points halved again and again down to blocks, with the box of every half.
    std::vector<BlockNode> m_blockNodes;
};

extern template class ZubPCKdTree<float>;
extern template class ZubPCKdTree<double>;
