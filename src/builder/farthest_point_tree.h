#pragma once
// Exact greedy farthest-point ordering over a bounded k-d tree, of one leaf's points or of the
// leaves seen as balls.
//
// Every item keeps its squared distance to the nearest centre picked so far. The tree is built
// once per call by median splits along the widest axis; each node keeps its box, the largest of
// those distances below it and the item with the largest selection distance, so the root names
// the next pick. A new centre can only take items within the current largest distance of it: the
// search starts at the smallest node around it whose box holds that ball, descends only into
// nodes whose box may hold an item nearer to it than that item's current centre, and refreshes
// the maxima on the path up to the root. Equal selection distances go to the lowest input index,
// as a plain quadratic ordering that scans the items in order would pick.
//
// Points: the splits go on inside each bucket down to groups of at most eight items, kept in input
// order, with their boxes and largest distances, and runs of eight groups with theirs; a new centre
// computes distances only in the groups whose boxes may hold an item it moves, eight at a time.
//
// Points: the selection distance is the squared distance in T, the radius its square root.
// Balls: the distance from centre i to ball j is |c(i) - c(j)| + spread(j) (squared coordinate
// differences in double, each rounded to f32, summed and rooted in f32, the spread added in f32);
// the radius is that distance.
//
// The scratch is sized for the largest input seen and reused, so a thread's memory stays a few
// dozen bytes per item of its largest input.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "host/hresult.h"

template <typename T>
struct ZubPCPointItems {
    using Coord = T;
    using Nearest = T;  // squared distance, also the selection distance
    static constexpr bool kBalls = false;
};

struct ZubPCBallItems {
    using Coord = double;
    using Nearest = float;  // squared distance to the nearest centre; the selection distance is apart
    static constexpr bool kBalls = true;
};

template <typename Items>
class ZubPCFarthestPointTree {
public:
    using Coord = typename Items::Coord;
    using Nearest = typename Items::Nearest;

    // Points: coordinates Coord x, y, z at `coordOffset` of records of `stride` bytes; the radius
    // is written as f32 at `radiusOffset`.
    HRESULT Order(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset, uint32_t radiusOffset,
                  uint64_t start);
    // Balls: centre i is centres[3i .. 3i+2], spread i is spreads[i]; radii go to radii[0 .. n-1].
    HRESULT OrderBalls(const double* centres, const float* spreads, float* radii, uint64_t n, uint64_t start);

    uint64_t GetCapacity() const { return m_index.capacity(); }
    void Reserve(uint64_t n);

private:
    // The selection distance: the squared distance for points, f32 for balls.
    using Key = std::conditional_t<Items::kBalls, float, Nearest>;
    struct Item {
        Coord xyz[3];
        uint32_t index;  // in the input
    };
    struct Node {
        Coord lo[3];
        Coord hi[3];
        Nearest reach;  // largest squared distance to a centre below the node; negative when none
        Key best;       // largest selection distance below the node; negative when none
        uint32_t slot;  // the item that has it
    };
    struct Range {
        size_t node;
        uint32_t lo, hi;
    };

    // Checks n and start and takes the coordinates of the n items.
    template <typename Coordinates>
    HRESULT Load(uint64_t n, uint64_t start, Coordinates&& coordinates);
    // Builds the node over [lo, hi), whose items lie in the outer box.
    void Build(size_t node, uint32_t lo, uint32_t hi, const Coord* outerLo, const Coord* outerHi);
    // The outer boxes of the two sides of a split at m_items[mid] along the axis.
    void CutAt(uint32_t mid, int axis, const Coord* outerLo, const Coord* outerHi, Coord* lowHi, Coord* highLo) const;
    // Points: splits a bucket further into groups of a few items, each in input order with its box.
    void SplitGroups(size_t group, int levels, uint32_t lo, uint32_t hi, const Coord* boxLo, const Coord* boxHi);
    void BoxOf(uint32_t lo, uint32_t hi, Coord* boxLo, Coord* boxHi) const;
    // Splits [lo, hi) of m_items at its middle along the widest axis of the box, which it gives.
    uint32_t SplitAtMiddle(uint32_t lo, uint32_t hi, const Coord* boxLo, const Coord* boxHi, int& axis);
    // Balls take their spreads (in input order) along; points pass none.
    void Gather(const float* spreads);
    HRESULT Run(uint64_t start, const float* spreads);
    void Refit(size_t node, uint32_t lo, uint32_t hi);
    void Pick(uint32_t slot, Nearest reach);
    void Insert(size_t node, uint32_t lo, uint32_t hi, const Coord* f, uint32_t picked);
    void ScanBucket(size_t node, uint32_t lo, uint32_t hi, const Coord* f, uint32_t picked);
    void Combine(size_t node);
    bool MayImprove(const Node& node, const Coord* f) const;
    bool Holds(const Node& node, const double* f, double radius) const;
    Nearest Distance(const Coord* f, uint32_t slot) const;
    Key KeyOf(uint32_t slot) const;
    float RadiusOf(Key key) const;

    std::vector<Item> m_items;        // input order, then tree order while the tree is built
    std::vector<Coord> m_x, m_y, m_z; // coordinates in tree order ("slots")
    std::vector<uint32_t> m_index;    // input index of each slot
    std::vector<Nearest> m_nearest;   // per slot
    std::vector<float> m_key;         // balls: selection distance per slot, -1 once picked
    std::vector<float> m_spread;      // balls: spread per slot
    std::vector<float> m_radius;      // per input index
    std::vector<Node> m_nodes;        // implicit binary tree: the children of i are 2i+1 and 2i+2
    size_t m_firstBucket = 0;         // the node of the first bucket; the buckets make the last level
    // Points: each bucket's items in groups of a few, which a new centre skips by their boxes.
    std::vector<uint32_t> m_groupStart;  // first slot of each group, then the end
    std::vector<Coord> m_groupBox;       // per bucket: the groups' lowest x, y, z, then their highest
    std::vector<Coord> m_groupBest;      // largest nearest-centre distance in each group
    std::vector<uint32_t> m_groupSlot;   // the slot that has it, the lowest input index of equals
    std::vector<Coord> m_runBox;         // per bucket: the boxes of runs of neighbouring groups, as above
    std::vector<Coord> m_runBest;        // largest nearest-centre distance in each run
    bool m_hasNaN = false;            // some coordinate of the current input is NaN
};

extern template class ZubPCFarthestPointTree<ZubPCPointItems<float>>;
extern template class ZubPCFarthestPointTree<ZubPCPointItems<double>>;
extern template class ZubPCFarthestPointTree<ZubPCBallItems>;
