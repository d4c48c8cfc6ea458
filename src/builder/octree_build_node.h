#pragma once
// The in-memory node of the subdivision, alive while the group of three depths that holds it is
// open. Children are owned by their parent until the parent's record is written.
#include <cstdint>
#include <memory>
#include <vector>

#include "builder/morton.h"

struct ZubPCBuildNode {
    ZubPCBuildNode(int32_t d, uint8_t o, uint64_t c) : depth(d), octant(o), code(c) {
        for (uint64_t& i : childIndices) i = morton::kNullCode;
    }

    uint64_t pointsTaken = 0;
    uint64_t firstPoint = morton::kNullCode;  // cloud index of the node's first point
    uint64_t pointCount = 0;
    uint64_t colourSums[4] = {0, 0, 0, 0};    // 64-bit, so that no sum over a leaf can overflow
    int32_t depth;
    uint8_t octant;
    uint64_t code;
    std::unique_ptr<ZubPCBuildNode> children[8];
    uint64_t index = morton::kNullCode;       // position of its record in the node stream
    uint64_t childIndices[8];
    uint64_t records = 0;                     // in memory: the node's records in "SORTED"

    bool HasChildren() const {
        for (const auto& c : children)
            if (c) return true;
        return false;
    }
};

// Nodes in the order in which they joined; every node joins after all of its children.
using ZubPCBuildNodeGroup = std::vector<ZubPCBuildNode*>;
