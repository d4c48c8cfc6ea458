#pragma once
// Exact greedy farthest-point ordering of one leaf's points over a bounded k-d tree.
//
// Every point keeps its squared distance to the nearest centre picked so far. The tree is built
// once per call by median splits along the widest axis; each node keeps its box and the largest
// distance below it, so the root names the next pick. A new centre f at distance r can only take
// points within r of it: the search starts at the smallest node around f whose box holds that
// ball, descends only into nodes whose box may hold a point nearer to f than that point's current
// centre, and then refreshes the largest distances on the path up to the root. Equal distances go
// to the lowest input index, as a plain quadratic ordering that scans the items in order would.
//
// The scratch (coordinates, distances, nodes) is sized for the largest leaf seen and reused, so a
// thread's memory stays a few dozen bytes per point of its largest leaf.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/hresult.h"

template <typename T>
class ZubPCFarthestPointTree {
public:
    // Coordinates T x, y, z at `coordOffset` of records of `stride` bytes; the radius (the square
    // root of the squared selection distance) is written as f32 at `radiusOffset`. Needs n > start
    // and n below 2^32.
    HRESULT Order(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset, uint32_t radiusOffset,
                  uint64_t start);

    uint64_t GetCapacity() const { return m_index.capacity(); }
    void Reserve(uint64_t n);

private:
    struct Point {
        T xyz[3];
        uint32_t index;  // in the input
    };
    struct Node {
        T lo[3];
        T hi[3];
        T farthest;     // largest squared distance below the node; negative when none is known
        uint32_t slot;  // the point that has it
    };
    struct Range {
        size_t node;
        uint32_t lo, hi;
    };

    void Load(const uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset);
    void Build(size_t node, uint32_t lo, uint32_t hi);
    void Refit(size_t node, uint32_t lo, uint32_t hi);
    void Pick(uint32_t slot, T r);
    void Insert(size_t node, uint32_t lo, uint32_t hi, const T* f);
    void ScanBucket(Node& node, uint32_t lo, uint32_t hi, const T* f);
    void Combine(size_t node);
    // May a point of the node be nearer to f than its current centre?
    bool MayImprove(const Node& node, const T* f) const;
    bool Holds(const Node& node, const double* f, double radius) const;

    std::vector<Point> m_points;  // input order, then tree order while the tree is built
    std::vector<T> m_x, m_y, m_z; // coordinates in tree order ("slots")
    std::vector<uint32_t> m_index;  // input index of each slot
    std::vector<T> m_nearest;       // squared distance to the nearest centre, per slot
    std::vector<float> m_radius;    // per input index
    std::vector<Node> m_nodes;      // implicit binary tree: the children of i are 2i+1 and 2i+2
    bool m_hasNaN = false;          // some coordinate of the current input is NaN
};

extern template class ZubPCFarthestPointTree<float>;
extern template class ZubPCFarthestPointTree<double>;
