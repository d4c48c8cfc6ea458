#pragma once
// The LOD builder: chooses the LOD points of one update iteration and arranges them in a tree of
// LOD nodes that follows the octree's cells. Coarse nodes take the points of largest coverage
// radius, so they cover the cloud evenly; finer nodes add detail where the coarse ones are full.
//
// A run: per-leaf coverage radii in parallel (each worker writes its leaves' records, sorted by
// radius, to a temporary stream of its own), the spacing, the radii of the leaves among
// themselves, a k-way merge of the leaves' records by radius into the tree, then the LOD data
// block, the node stream and the LOD columns. When half the budget holds every point's record,
// the workers keep their records in memory instead of writing streams. Memory stays within
// `MaxBuilderBytes`: the merge
// buffers at most MaxBuilderBytes / record size / (leaves + 1) records per leaf and keeps one leaf
// stream open at a time; the entry writer holds at most MaxBuilderBytes - 8 x P bytes of entries.
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "builder/lod_node_record.h"
#include "builder/mapped_allocator.h"
#include "builder/node_cache_seam.h"
#include "builder/record_store.h"
#include "core/cloud_types.h"
#include "core/update_records.h"
#include "host/hresult.h"

class ZubPointCloudSettings;
class ZubPCIDataRepository;
class ZubPCLODNodeCacheBuilder;
class ZubPCBuilderObserver;
namespace zub::lod_merge {
template <typename T>
class CursorReader;
}  // namespace zub::lod_merge

class ZubPCLODBuilder {
public:
    struct LeafEntry {
        ZubPCBuildLeaf node;
        float spread = -1.0f;
        double centre[3] = {0.0, 0.0, 0.0};
        std::string stream;
        int64_t offset = -1;
        int32_t store = -1;  // the held records that hold the leaf's, or -1 for its stream
        bool ordered = false;  // its records come by descending radius, none NaN
        float second = -std::numeric_limits<float>::infinity();  // the radius of its second record
    };
    struct TreeNode {
        ZubPCOctreeLODNodeV5 record;
        uint32_t child[8];  // index in the tree, kNoChild for none
        std::vector<uint64_t> sources;
        TreeNode();
    };
    struct LeafStatistic {
        uint32_t count;
        float radius;  // the radius at a tenth of the leaf's sorted records
    };

    ZubPCLODBuilder(ZubPCBuilderCloudSeam& cloud, ZubPCLODNodeCacheBuilder& cache);
    ~ZubPCLODBuilder();
    ZubPCLODBuilder(const ZubPCLODBuilder&) = delete;
    ZubPCLODBuilder& operator=(const ZubPCLODBuilder&) = delete;

    HRESULT Run(uint64_t iteration, ZubPCUpdItrLODPayload& payload, ZubPCBuilderObserver* observer);

    // The number of LOD points to choose for a cloud of n points. It never exceeds what one LOD
    // block can address (a block stays below 4 GiB).
    static uint64_t ComputeBudget(const ZubPointCloudSettings& settings, uint64_t n);
    static uint32_t NodePointCap(const ZubPointCloudSettings& settings);
    // The deepest depth at which a full node may still split: MaxLODLevel - 2, at most the depth
    // whose codes still fit the 32-bit prefix.
    static int32_t SplitDepthLimit(const ZubPointCloudSettings& settings);
    // The spacing from the leaves' statistics: the tenth-radius at which half the points are counted.
    static double ComputeSpacing(std::vector<LeafStatistic> statistics, uint64_t pointCount);
    // Entries per write of the LOD point writer.
    static uint64_t EntryChunk(uint64_t maxBuilderBytes, uint64_t pointCount);
    // Records per read of one leaf's cursor.
    static uint64_t CursorChunk(uint64_t maxBuilderBytes, uint32_t recordSize, uint64_t leafCount);

    uint32_t GetRecordSize() const { return m_recordSize; }
    const std::vector<LeafEntry>& GetLeaves() const { return m_leaves; }
    uint64_t GetBudget() const { return m_budget; }
    // Peak bytes held by the cursors of the merge and by the entry writer, for the benchmark.
    uint64_t GetPeakCursorBytes() const { return m_peakCursorBytes; }
    uint64_t GetPeakEntryBytes() const { return m_peakEntryBytes; }
    uint64_t GetTemporaryBytes() const { return m_temporaryBytes; }

private:
    template <typename T>
    HRESULT ComputeLeafRadii();
    HRESULT ComputeSpacingAndLeafRadii();
    struct SelectionLimits {
        uint64_t maxBuilderBytes;
        int32_t splitLimit;
        float threshold;
    };
    template <typename T>
    HRESULT Select();
    // The merge of the leaves' records by radius into the tree: one merge on the caller's thread,
    // or groups of leaves merged on the workers ahead of the tree when every leaf's records come by
    // descending radius (the tree then sees the very same records in the same order).
    template <typename T>
    HRESULT MergeSerial(const zub::lod_merge::CursorReader<T>& reader, const SelectionLimits& limits);
    template <typename T>
    HRESULT MergeGrouped(const zub::lod_merge::CursorReader<T>& reader, const SelectionLimits& limits,
                         size_t groupCount);
    bool LeavesComeInOrder() const;
    // Assigns a record to the deepest node on its code's path, splitting a full node; false when
    // the node is full at the split limit (the record's leaf is finished).
    bool PlaceRecord(uint64_t code, uint64_t source, const double (&point)[3], float radius, int32_t splitLimit);
    void ReportAssigned();
    HRESULT FinaliseTree(uint64_t iteration);
    HRESULT WritePoints(ZubPCUpdItrLODPayload& payload);
    void RemoveTemporaryStreams();

    ZubPCBuilderCloudSeam& m_cloud;
    ZubPCIDataRepository* m_repository = nullptr;
    zubpc::CoordinateSystem m_system = zubpc::DOUBLE_PRECISION;
    uint32_t m_recordSize = 0;
    uint32_t m_radiusOffset = 0;
    static constexpr uint32_t kIndexOffset = 0;
    static constexpr uint32_t kPositionOffset = 8;
    uint32_t m_nodeCap = 0;
    uint64_t m_budget = 0;
    uint64_t m_pointCount = 0;
    uint64_t m_sourceEnd = 0;  // one past the largest point index a leaf holds
    std::vector<LeafEntry> m_leaves;
    std::vector<LeafStatistic> m_statistics;
    std::vector<TreeNode> m_tree;
    ZubPCLODNodeCacheBuilder& m_cache;
    ZubPCBuilderObserver* m_observer = nullptr;
    ZubPCLODNodeCacheHeader m_header;
    ZubPCLODHeaderChunk m_chunk;
    std::vector<std::string> m_temporary;
    // The per-leaf records of the workers when the budget holds them, instead of their streams.
    std::vector<std::unique_ptr<ZubPCRecordStore>> m_radiiStores;
    std::future<void> m_releasing;  // the held records being freed
    uint64_t m_releasingBytes = 0;  // what they hold
    // The block's point entries, kept from their writing to the column fill when the budget holds them.
    // Sized in full before the batches write their parts of it.
    zubpc::builder::UnfilledVector<ZubPCLODPointEntry> m_entries;
    uint64_t m_assigned = 0;  // records placed in the tree
    uint64_t m_reported = 0;  // of them, told to the observer
    uint64_t m_peakCursorBytes = 0;
    uint64_t m_peakEntryBytes = 0;
    uint64_t m_temporaryBytes = 0;
};
