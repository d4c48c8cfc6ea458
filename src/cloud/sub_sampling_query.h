#pragma once
// Voxel sub-sampling as a position query: one point per voxel of a regular grid passes, the first
// one tested. The query itself answers no point test; its node accelerator holds the node's voxel
// grid (which voxels the node owns) and the voxels already taken.
#include "cloud/query.h"

class ZUBPC_API ZubPCSubSamplingQuery : public ZubPCIPositionQuery {
public:
    // The grid starts at min with floor((max - min) / cell + 0.5) cells per axis (at least one, so
    // that a flat cloud keeps its plane) and ends at min + cells x cell. Arguments that make no grid
    // (a cell size that is not positive and finite, bounds that are not finite or have max below
    // min, more cells than 32 bits count or keys than 64 bits) make a query that matches nothing.
    ZubPCSubSamplingQuery(const float (&min)[3], const float (&max)[3], double cellSize, BitwiseOperator op);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_SUB_SAMPLING; }
    // Outside unless the node box meets the grid box (touching counts); never inside.
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override { return false; }
    bool Satisfy(const float* position) const override { return false; }
    // Null when the arguments made no grid.
    ZubPCIQuery::NodeAccelerator* MakeNodeAccelerator(const ZubPointCloudNode& node) const override;

    bool HasGrid() const { return m_valid; }
    void GetGrid(float (&min)[3], float (&max)[3], uint32_t (&counts)[3]) const;

private:
    float m_min[3];
    float m_max[3];
    uint32_t m_counts[3] = {0, 0, 0};
    bool m_valid = false;
};

// The same sampling, for operators that also look at neighbouring nodes.
class ZUBPC_API ZubPCSubSamplingWithNeighboursQuery : public ZubPCSubSamplingQuery {
public:
    using ZubPCSubSamplingQuery::ZubPCSubSamplingQuery;
};
