#pragma once
// What the LOD cache asks of the cloud whose levels of detail it serves. The cache lies below the
// cloud layer: it reaches the cloud's octree nodes and its selection (query expression and slicing
// query) only through these interfaces, which the accelerator implementation implements.
#include <cstdint>
#include <memory>
#include <vector>

#include "host/hresult.h"

class ZubPCMetaDataInfo;

// The cloud's selection as it was when the filter was made, applied to the LOD points of one
// octree node. A filter does not change once made, so the cache's worker thread may apply it
// while a client's thread makes the next one.
class ZubPCLODPointFilter {
public:
    virtual ~ZubPCLODPointFilter() = default;
    // keep[j] becomes 1 for each of the `count` records (laid out by `layout`) that the selection
    // keeps, 0 for the others. ZUBPCLOD_E_NO_NODE_CACHE once the cloud has no octree nodes.
    virtual HRESULT Apply(uint64_t octreeNode, const ZubPCMetaDataInfo& layout, const char* records, uint32_t count,
                          std::vector<uint8_t>& keep) const = 0;
};

class ZubPCLODCacheCloudSeam {
public:
    virtual ~ZubPCLODCacheCloudSeam() = default;
    // The cloud's record layout: the metadata a viewer may ask for and their sizes.
    virtual const ZubPCMetaDataInfo& GetLODCacheCloudLayout() const = 0;
    // The id of the shown version's octree node at (code, depth): ZUBPCLOD_E_NO_NODE_CACHE without
    // octree nodes, ZUBPCLOD_E_INVALID_LOD_NODE when no node has that code and depth.
    virtual HRESULT FindLODCacheOctreeNode(uint64_t code, int32_t depth, uint64_t& octreeNode) const = 0;
    // A filter over a copy of the cloud's query expression with its slicing query appended; null
    // when the cloud has neither. S_FALSE without slicing query, else the result of appending it.
    virtual HRESULT MakeLODCacheFilter(std::unique_ptr<ZubPCLODPointFilter>& filter) = 0;
};
