#pragma once
// Exact greedy farthest-point ordering of one leaf's points over a bounded k-d tree.
//
// Every point keeps its squared distance to the nearest centre picked so far. The tree is built
// once per call by median splits along the widest axis; each node keeps its box and the largest
// distance below it, so the root names the next pick, and a new centre only descends into nodes
// whose box may hold a point nearer to it than that point's current centre. Equal distances go to
// the lowest input index, as a plain quadratic ordering that scans the items in order would pick.
//
// The scratch (points, distances, nodes) is sized for the largest leaf seen and reused, so a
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

    uint64_t GetCapacity() const { return m_points.capacity(); }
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

    void Build(size_t node, uint32_t lo, uint32_t hi);
    void Refit(size_t node, uint32_t lo, uint32_t hi);
    void Insert(size_t node, uint32_t lo, uint32_t hi, const T* f);
    void ScanBucket(Node& node, uint32_t lo, uint32_t hi, const T* f);
    void Combine(Node& node, const Node& left, const Node& right) const;
    // May a point of the node be nearer to f than its current centre?
    bool MayImprove(const Node& node, const T* f) const;
    bool Better(T d, uint32_t slot, T bestD, uint32_t bestSlot) const {
        return d > bestD || (d == bestD && m_points[slot].index < m_points[bestSlot].index);
    }
    T SquaredDistance(const T* a, uint32_t slot) const {
        const T* b = m_points[slot].xyz;
        const T dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        return dx * dx + dy * dy + dz * dz;
    }

    std::vector<Point> m_points;  // in tree order
    std::vector<T> m_nearest;     // squared distance to the nearest centre, per slot
    std::vector<Node> m_nodes;    // implicit binary tree: the children of i are 2i+1 and 2i+2
};

extern template class ZubPCFarthestPointTree<float>;
extern template class ZubPCFarthestPointTree<double>;
