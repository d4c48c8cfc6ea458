#pragma once
// The out-of-core octree builder: takes the point records that importers push into a new cloud,
// dumps them to "T_RAWDATA" and, when the last input buffer is released, builds the Morton-ordered
// octree in the cloud's repository.
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "builder/accel_node_record.h"
#include "builder/default_init_allocator.h"
#include "builder/morton.h"
#include "builder/raw_dump.h"
#include "builder/octree_build_node.h"
#include "builder/record_order.h"
#include "builder/record_store.h"
#include "builder/sorted_parts.h"
#include "core/cloud_types.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCMetaDataInfo;
class ZubPCIDataRepository;
class ZubPCStream;
class ZubPCInputStream;
class ZubPCBuilderObserver;
class ZubContentManager;
class ZubPCUpdateIteration;
class ZubPCBuilderNodeCacheSeam;
class ZubPCBuilderCloudSeam;
class ZubPCSortWorkspace;
class ZubPCStreamUniqueLock;
class ZubPCOverwriteGuard;
struct ZubPCPointMoments;
struct ZubPCBuildSizing;
struct ZubPCOctreeAccelNodeV5;
class ZubPointCloudSettings;

class ZUBPC_API ZubPCIOctreeBuilder {
public:
    virtual ~ZubPCIOctreeBuilder() = default;
    // Buffers `bytes` of records; writes the buffer out when it passes 1 MiB, and always when `flush`.
    virtual HRESULT Append(const char* records, uint64_t bytes, bool flush) = 0;
    // The cloud being built is reached through the builder's own seam (builder/node_cache_seam.h),
    // which the accelerator implementation implements.
    virtual HRESULT Build(ZubPCBuilderCloudSeam* cloud, ZubPCBuilderObserver* observer) = 0;
    virtual HRESULT BuildLOD(ZubPCBuilderCloudSeam* cloud) = 0;
    virtual HRESULT ComputePointSize(ZubPCBuilderCloudSeam* cloud) = 0;
    virtual HRESULT PublishResults(ZubPCBuilderCloudSeam* cloud) = 0;
    virtual HRESULT RefitMorton() = 0;
    // The settings of the cloud being built, read while records arrive: the builder keeps the
    // records in memory while its budget holds them. Without settings every record goes to
    // "T_RAWDATA".
    virtual void UseSettings(const ZubPointCloudSettings* settings) { (void)settings; }

    static constexpr uint16_t kBuilderKind = 20;

    // A float builder for SINGLE_PRECISION, a double builder for DOUBLE_PRECISION; null for any other
    // system or a builder kind other than 20.
    static ZubPCIOctreeBuilder* Create(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository,
                                       uint16_t builderKind, zubpc::CoordinateSystem cs);
};

namespace zubpc::builder {
// Names of the temporary streams of a build.
inline constexpr const char* kRawData = "T_RAWDATA";
inline constexpr const char* kSortedChunkPrefix = "T_SORTED_";
inline constexpr const char* kSorted = "SORTED";
inline constexpr const char* kSortedTmp = "SORTED_TMP";
inline constexpr const char* kOctreeNodes = "tmp_OCTREE_NODES";
inline constexpr const char* kAcceleratorTable = "DEF_OCTREE_ACCEL_WSTRICTERMORTON";
inline constexpr const char* kPositionStream = "DEF_POSITION";
inline constexpr uint64_t kIntakeBytes = 0x100000;
inline constexpr uint64_t kSpilledIntakeBytes = 16u << 20;
// The parts of a raw dump written while records arrive: the system writes one file from one thread
// at a time, at about the speed at which the intake makes records.
inline constexpr uint32_t kRawDumpParts = 4;
// Blocks of the records held in memory that are made ready ahead of the intake.
inline constexpr uint32_t kTouchAheadBlocks = 4;
// Batches of at least this many records are checked for finite positions on every thread.
inline constexpr uint64_t kParallelIntakeRecords = 1u << 18;
// The merge's output buffer takes half the budget, but never more than this: larger blocks only
// add page faults and keep the disk idle while they fill.
inline constexpr uint64_t kMaxBatchBytes = 64ull << 20;
}  // namespace zubpc::builder

// The values a build reads once at its start, from the cloud's settings.
struct ZubPCBuildParameters {
    ZubPCBuilderObserver* observer = nullptr;  // not owned; may be null
    uint32_t maxLeafPoints = 65536;
    bool transformOrigin = false;
};

// A leaf of an in-memory build: its record in the table and its points.
struct ZubPCLeafRun {
    uint64_t record;
    uint64_t firstPoint;
    uint64_t pointCount;
};

// The box of the points of one leaf within one batch of the column split.
struct ZubPCLeafBoxPart {
    uint64_t leaf;  // its place among the leaves by first point
    double boxMin[3];
    double boxMax[3];
};

// A half-open range [start, end) of "SORTED" positions that the subdivision skipped.
struct ZubPCDroppedRange {
    uint64_t start;
    uint64_t end;
    bool operator==(const ZubPCDroppedRange&) const = default;
};

// The float and double builders: intake, raw dump and the box of what was appended, and the phases
// of the build. Each phase works on the layout and repository given at construction and the values
// PrepareBuild took; everything else it needs is a parameter, so each can run on its own.
//
// A builder holds the repository's write lock ("DEF_ALL") from its construction to its
// destruction, taken on the constructing thread before any stream exists, so that the scratch
// streams of two builds never meet; when the lock cannot be had, every call that would write
// answers the lock failure. From its first stream on, the streams it writes under the names of the
// saved cloud are staged until the index is saved (core/overwrite_guard.h).
template <typename T>
class ZubPCOctreeBuilder : public ZubPCIOctreeBuilder {
public:
    ZubPCOctreeBuilder(ZubPCMetaDataInfo* layout, ZubPCIDataRepository* repository);
    ~ZubPCOctreeBuilder() override;

    HRESULT Append(const char* records, uint64_t bytes, bool flush) override;
    HRESULT Build(ZubPCBuilderCloudSeam* cloud, ZubPCBuilderObserver* observer) override;
    HRESULT BuildLOD(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT ComputePointSize(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT PublishResults(ZubPCBuilderCloudSeam* cloud) override;
    HRESULT RefitMorton() override;
    void UseSettings(const ZubPointCloudSettings* settings) override { m_settings = settings; }

    uint64_t GetPointCount() const { return m_pointCount; }
    const double* GetBoxMin() const { return m_boxMin; }
    const double* GetBoxMax() const { return m_boxMax; }
    uint64_t GetBufferedBytes() const { return m_intake.size(); }
    // Whether the records appended so far are held in memory rather than in "T_RAWDATA"; the
    // phases then work in memory and write no temporary stream.
    bool HoldsRecordsInMemory() const { return !m_spilled && !m_store.Empty(); }
    // Whether the build that PrepareBuild started works on the records held in memory.
    bool BuildsInMemory() const { return m_inMemoryBuild; }
    // Whether the last subdivision over "SORTED" was planned window by window.
    bool SubdivisionPlanned() const { return m_subdivisionPlanned; }
    uint64_t GetDroppedNonFinite() const { return m_droppedNonFinite; }
    // S_OK while the builder holds the repository's write lock, else the lock's failure.
    HRESULT GetRepositoryLock() const { return m_lockResult; }
    const double* GetGridMin() const { return m_gridMin; }
    const double* GetGridMax() const { return m_gridMax; }
    const morton::MortonFunctorWithSeed<uint64_t, T>& GetFunctor() const { return m_functor; }

    // ---- the phases of a build, in the order the driver runs them ----

    // Takes the layout values and the parameters, closes "T_RAWDATA" and applies the origin
    // transform to the box. ZUBPCBUILDER_E_INVALIDARG for a layout whose records cannot hold a
    // position or for a leaf limit of 0.
    HRESULT PrepareBuild(const ZubPCBuildParameters& parameters);
    // Sorts "T_RAWDATA" chunk by chunk into "T_SORTED_<n>" on `threads` threads and removes it.
    HRESULT SortChunks(uint32_t chunkCount, uint64_t pointsPerChunk, uint64_t lastChunkPoints, uint32_t threads);
    // Origin transform of one chunk of whole records and the sort of their keys in `workspace`
    // (the body of the sort stage).
    void SortChunk(char* records, uint64_t count, ZubPCSortWorkspace& workspace) const;
    // k-way merge of the chunk streams into "SORTED"; equal records leave in chunk order.
    HRESULT MergeChunks(uint64_t budget, uint32_t chunkCount, uint64_t lastChunkPoints, uint64_t pointsPerChunk);
    // Copies "SORTED" to "SORTED_TMP" without the records at the position of the record before them.
    HRESULT RemoveDuplicatePoints(uint64_t pointsPerChunk, uint64_t& kept);
    // One pass over "SORTED" that subdivides the root and writes the node records. With a budget,
    // a share of it holds windows of many leaves whose subtrees are planned on every thread; the
    // records written are those of the pass without one.
    HRESULT BuildNodes(uint64_t budget = 0);
    // One stream per registered metadata, in the final point order.
    HRESULT WriteMetaDataColumns(uint64_t budget);
    // Refits the node records (parents, boxes, moments) and stores them as the accelerator table.
    HRESULT WriteAcceleratorTable(ZubPCPointMoments* moments);
    // Hands the stored table to the cloud: container into the content manager, node cache through
    // the seam, accelerator payload into the current update-iteration record, first iteration loaded.
    HRESULT HandOverAccelerator(ZubContentManager& content, ZubPCUpdateIteration* currentRecord,
                                ZubPCBuilderNodeCacheSeam& nodeCache);
    // The whole accelerator phase on the cloud being built: the table, then the hand-over to the
    // cloud's content and its node cache. `currentRecord` is the update-iteration record that the
    // build started; `moments` the cloud's accumulator of an update-auxiliary import, or null.
    HRESULT WriteAccelerator(ZubPCBuilderCloudSeam* cloud, ZubPCUpdateIteration* currentRecord,
                             ZubPCPointMoments* moments);
    // Releases the streams the subdivision kept open.
    void ReleaseSubdivisionStreams();
    // ZUBPCBUILDER_E_ABORT when the observer asks to stop (never while the host replays a recording).
    HRESULT CheckCancel() const;

    void SetPointCount(uint64_t count) { m_pointCount = count; }
    uint64_t GetRecordCode(const char* record) const { return Order().Code(record); }
    uint64_t GetConsumedPoints() const { return m_consumed; }
    uint64_t GetDroppedPoints() const { return m_dropped; }
    const std::vector<ZubPCDroppedRange>& GetDroppedRanges() const { return m_droppedRanges; }
    uint64_t GetNodeCount() const { return m_nodeCount; }
    uint32_t GetRecordSize() const { return m_recordSize; }
    // The parts that the merge wrote "SORTED" in ("SORTED", "SORTED_1", ...).
    uint32_t GetSortedParts() const { return m_sortedParts; }

protected:
    HRESULT MergePhase(const ZubPCBuildSizing& sizing);
    HRESULT DuplicatePhase(const ZubPCBuildSizing& sizing);
    HRESULT IterationAndAcceleratorPhases(ZubPCBuilderCloudSeam& cloud);
    // Checks the lock and sets the guard, before the builder writes its first stream.
    HRESULT BeginWriting();
    HRESULT WriteOutIntake();
    // The dump's parts and the intake's write-out size are chosen before its first write.
    void ConfigureRawDump();
    // Bytes of records gathered before they are written out.
    uint64_t IntakeWriteBytes() const;
    bool AcceptRecord(const char* record, uint32_t positionOffset);
    bool AllFinite(const char* records, uint64_t n, uint32_t recordSize, uint32_t positionOffset);
    // The records of `recordSize` that the budget holds in memory, with their sort keys.
    uint64_t MaxRecordsInMemory(uint32_t recordSize) const;
    // Whether `bytes` more records of `recordSize` may join the ones held in memory.
    bool KeepsInMemory(uint32_t recordSize, uint64_t bytes) const;
    // Writes the records held in memory to "T_RAWDATA"; every later record goes there too.
    HRESULT SpillToRawData();

    // The phases on records held in memory. The sort orders keys, and the duplicate removal cleans
    // them; the subdivision then copies the kept records once into their sorted order.
    HRESULT SortInMemory();
    HRESULT RemoveDuplicatesInMemory(uint64_t& kept);
    HRESULT BuildNodesInMemory();
    // The kept records in their sorted order, in a store of their own that replaces the arrival
    // order one: "SORTED" in memory, read in order by the phases after it.
    HRESULT MaterializeSorted();
    // The sorted records that a plan reads, record k and its code: the sorted store, or a window
    // of "SORTED" with the codes computed as it was read. A plan over a window stops once the tree
    // passes its count of nodes (Grow answers false); the window's plan is then given up.
    struct StoreRecords {
        const ZubPCRecordStore& store;
        ZubPCRecordOrder<T> order;
        const char* At(uint64_t k) const { return store.At(k); }
        uint64_t Code(uint64_t k) const { return order.Code(store.At(k)); }
        bool Grow(uint64_t) const { return true; }
    };
    struct WindowRecords {
        const char* records;
        const uint64_t* codes;
        uint32_t recordSize;
        std::atomic<uint64_t>* nodes;
        uint64_t maxNodes;
        const char* At(uint64_t k) const { return records + k * recordSize; }
        uint64_t Code(uint64_t k) const { return codes[k]; }
        bool Grow(uint64_t n) const { return nodes->fetch_add(n, std::memory_order_relaxed) + n <= maxNodes; }
    };
    // Decides the subtree of `node` over the records [begin, end) of `source`: split or leaf, what
    // a leaf takes and drops, its colour; children in parallel when there are many records.
    template <typename Source>
    void PlanNode(const Source& source, ZubPCBuildNode& node, uint64_t begin, uint64_t end, bool volumeTestAllowed) const;
    template <typename Source>
    void PlanLeaf(const Source& source, ZubPCBuildNode& node, uint64_t begin, uint64_t end) const;
    // Numbers and writes the planned subtree as the one-pass subdivision would have.
    HRESULT ReplayNode(ZubPCBuildNode& node, ZubPCBuildNodeGroup* group);
    ZubPCRecordOrder<T> Order() const { return ZubPCRecordOrder<T>(m_functor, m_positionOffset); }

    HRESULT RunChunkPipeline(uint32_t chunkCount, uint64_t pointsPerChunk, uint32_t threads);

    // The merge. A sorted chunk keeps the key of every kSampleStride-th record, from which a large
    // merge takes the splitters of its ranges.
    static constexpr uint64_t kSampleStride = 256;
    struct ChunkSample {
        uint64_t code;
        T position[3];
        uint64_t at;  // record index in the chunk
    };
    struct ChunkSegment {
        uint32_t chunk;
        uint64_t begin, end;  // record indices in the chunk
    };
    // The samples of a chunk whose keys `sorted` holds.
    void RecordSamples(uint32_t chunk, const char* records, const ZubPCSortWorkspace& sorted);
    bool RecordBefore(const char* record, const ChunkSample& key) const;
    bool SampleBefore(const ChunkSample& a, const ChunkSample& b) const {
        if (a.code != b.code) return a.code < b.code;
        for (int i = 0; i < 3; ++i) {
            if (a.position[i] < b.position[i]) return true;
            if (!(a.position[i] == b.position[i])) return false;
        }
        return false;
    }
    std::vector<ChunkSample> ChooseSplitters(uint32_t ranges) const;
    HRESULT SplitterPositions(const std::vector<ChunkSample>& splitters, const std::vector<uint64_t>& chunkPoints,
                              std::vector<std::vector<uint64_t>>& positions);
    HRESULT MergeInRanges(uint64_t budget, const std::vector<uint64_t>& chunkPoints, uint32_t ranges);
    uint64_t MergeMemory(const std::vector<ChunkSegment>& segments, uint64_t outputPoints, uint64_t perChunkPoints) const;
    HRESULT MergeSegments(const std::vector<ChunkSegment>& segments, ZubPCStream& out, uint64_t outputPoints,
                          uint64_t perChunkPoints, char* memory, bool background);
    // Writes the records of a chunk in the order of the keys that `sorted` holds.
    HRESULT WriteChunk(uint32_t number, const char* records, ZubPCSortWorkspace& sorted);
    HRESULT RemoveDuplicatesOf(ZubPCInputStream& in, uint64_t records, ZubPCStream& out, uint64_t batchPoints,
                               char* memory, uint64_t& kept);

    // The subdivision planned window by window (octree_builder_nodes.cpp); S_FALSE from
    // BuildNodesPlanned when the tree grew past its share of the budget and nothing was written.
    struct PlanWindow;
    HRESULT BuildNodesPlanned(uint64_t budget);
    HRESULT PlanStreamed(PlanWindow& window, ZubPCBuildNode& node, bool volumeTestAllowed);
    HRESULT FillPlanWindow(PlanWindow& window);

    // Subdivision (S_OK: the node is kept, S_FALSE: it is empty, else a failure).
    HRESULT Subdivide(ZubPCBuildNode& node, ZubPCBuildNodeGroup* group, bool volumeTestAllowed);
    HRESULT SplitNode(ZubPCBuildNode& node, ZubPCBuildNodeGroup& group, bool volumeTestAllowed);
    HRESULT MakeLeaf(ZubPCBuildNode& node, ZubPCBuildNodeGroup& group, bool limitToLeafPoints);
    void TakeLeafPoints(ZubPCBuildNode& node);
    HRESULT SkipToNextNode(const ZubPCBuildNode& node);
    HRESULT RefillWindow();
    bool KeepAsLeaf(const ZubPCBuildNode& node) const;
    // The volume test over the records [begin, end) (record(i), code(i)), which start at the node's
    // first record: true when the occupied child boxes fill at least half of the points' box.
    template <typename RecordAt, typename CodeAt>
    bool VolumeTestKeeps(const ZubPCBuildNode& node, uint64_t begin, uint64_t end, RecordAt record, CodeAt code) const {
        double nodeMin[3], nodeMax[3];
        for (int a = 0; a < 3; ++a) {
            nodeMin[a] = std::numeric_limits<double>::max();
            nodeMax[a] = -std::numeric_limits<double>::max();
        }
        uint64_t i = begin;
        bool found = false;
        double childVolumes = 0;
        const auto order = Order();
        for (uint32_t c = 0; c < 8; ++c) {
            const uint64_t childCode = morton::ChildCode(node.code, node.depth, c);
            double lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::numeric_limits<double>::max();
                hi[a] = -std::numeric_limits<double>::max();
            }
            bool any = false;
            // Records past the node lie in none of its children, so each run stops at the node's end.
            for (; i < end && morton::NodeContains(childCode, node.depth + 1, code(i)); ++i) {
                T p[3];
                order.Position(record(i), p);
                for (int a = 0; a < 3; ++a) {
                    const double v = static_cast<double>(p[a]);
                    lo[a] = std::min(lo[a], v);
                    hi[a] = std::max(hi[a], v);
                    nodeMin[a] = std::min(nodeMin[a], v);
                    nodeMax[a] = std::max(nodeMax[a], v);
                }
                any = true;
            }
            if (!any) continue;
            found = true;
            childVolumes += (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
        }
        const double volume =
            found ? (nodeMax[0] - nodeMin[0]) * (nodeMax[1] - nodeMin[1]) * (nodeMax[2] - nodeMin[2]) : 0;
        // Split only when the occupied child boxes fill less than half of the points' box.
        return !(volume * 0.5 > childVolumes);
    }
    bool NodeContains(const ZubPCBuildNode& node, uint64_t code) const {
        return morton::NodeContains(node.code, node.depth, code);
    }
    HRESULT WriteGroup(ZubPCBuildNodeGroup& group);
    HRESULT WriteNodeRecord(ZubPCBuildNode& node, uint64_t& leafTotal);
    // The window is the next min(window records, records left) records of "SORTED"; the buffer
    // behind it holds two windows, so that records move to its start only once per window.
    uint64_t WindowCount() const { return std::min(m_windowEnd - m_windowBegin, m_windowRecords); }
    const char* WindowRecord(uint64_t i) const { return m_intake.data() + i * m_recordSize; }
    uint64_t WindowCode(uint64_t i) const { return m_windowCodes[i]; }

    // Accelerator table.
    HRESULT RefitNode(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t record, uint64_t parent,
                      std::vector<T>& positions, ZubPCInputStream& positionStream, ZubPCPointMoments* moments);
    HRESULT RefitLeaf(ZubPCOctreeAccelNodeV5& node, std::vector<T>& positions, ZubPCInputStream& positionStream,
                      ZubPCPointMoments* moments);
    HRESULT WalkTable(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t record, uint64_t parent,
                      std::vector<uint64_t>& leaves, std::vector<uint64_t>& interiors) const;
    HRESULT RefitInParallel(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t rootIndex, bool leavesBoxed);

    HRESULT WriteColumns(uint64_t budget);
    // The column of the positions when the leaves of an in-memory build tile the points, so that
    // the column split can make their boxes; the column count when it cannot.
    uint32_t PrepareLeafBoxes();
    // Folds the position values of the points [first, first + n) into the boxes of their leaves.
    void BoxLeaves(uint64_t first, uint64_t n, const char* positions, std::vector<ZubPCLeafBoxPart>& parts) const;
    // Removes the parts of "SORTED" and "SORTED_TMP" after the first, which the driver knows by name.
    void RemoveSortedParts();
    // Scratch memory of the phases, kept from one phase to the next so that its pages are touched
    // once per build; it grows by replacement, never by copying.
    char* Scratch(uint64_t bytes);
    // Frees the scratch memory and hands the heap's free pages back to the system.
    void ReleaseScratch();

    ZubPCMetaDataInfo* m_layout;
    ZubPCIDataRepository* m_repository;
    // Declared before everything that may hold a stream, so that they go after it.
    std::unique_ptr<ZubPCStreamUniqueLock> m_writeLock;
    HRESULT m_lockResult = S_OK;
    std::unique_ptr<ZubPCOverwriteGuard> m_guard;
    const ZubPointCloudSettings* m_settings = nullptr;
    std::vector<char> m_intake;
    // Records held in memory while the budget holds them; once spilled, every record goes to
    // "T_RAWDATA".
    ZubPCRecordStore m_store;
    bool m_spilled = false;
    bool m_inMemoryBuild = false;  // the build works on m_store, set by PrepareBuild
    bool m_subdivisionPlanned = false;
    zubpc::builder::UninitializedVector<ZubPCSortKey> m_keys;  // filled in full on every thread
    std::vector<std::vector<ChunkSample>> m_chunkSamples;  // by chunk number, made by the chunk sort
    uint32_t m_sortedParts = 1;  // the parts of "SORTED" that the merge wrote
    // The node records of an in-memory subdivision, in "tmp_OCTREE_NODES" order.
    std::vector<ZubPCOctreeAccelNodeV5> m_table;
    // The leaves of m_table by their first point, and whether the column split made their boxes
    // (the refit without moments then reads no position).
    std::vector<ZubPCLeafRun> m_boxedLeaves;
    bool m_leavesBoxed = false;
    ZubPCRawDump m_rawDump;  // "T_RAWDATA" and its parts
    uint64_t m_pointCount = 0;
    uint64_t m_droppedNonFinite = 0;
    double m_boxMin[3];
    double m_boxMax[3];
    morton::MortonFunctorWithSeed<uint64_t, T> m_functor;
    double m_gridMin[3] = {0, 0, 0};
    double m_gridMax[3] = {0, 0, 0};

    // Build state, set by PrepareBuild and the phases.
    ZubPCBuilderObserver* m_observer = nullptr;
    uint32_t m_recordSize = 0;
    uint32_t m_colourOffset = 0;
    uint32_t m_positionOffset = 0;
    uint32_t m_maxLeafPoints = 0;
    bool m_transformOrigin = false;
    T m_scale[3] = {1, 1, 1};
    T m_shift[3] = {0, 0, 0};
    // The window over "SORTED" (in the intake vector): records [begin, end) are not consumed yet.
    uint64_t m_windowBegin = 0;
    uint64_t m_windowEnd = 0;
    uint64_t m_windowRecords = 0;
    std::vector<uint64_t> m_windowCodes;  // the code of each record of the window buffer
    uint64_t m_consumed = 0;
    uint64_t m_dropped = 0;
    std::vector<ZubPCDroppedRange> m_droppedRanges;
    uint64_t m_nodeCount = 0;
    std::unique_ptr<ZubPCSortedParts> m_sortedInput;
    std::unique_ptr<ZubPCStream> m_nodeOutput;
    std::vector<char> m_scratch;
};

extern template class ZubPCOctreeBuilder<float>;
extern template class ZubPCOctreeBuilder<double>;
