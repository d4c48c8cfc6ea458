#pragma once
// The engine that turns an imported new scan into a new update iteration of an existing cloud:
// it checks that the two clouds can be merged, runs the pruning phases the scan type asks for and
// the merge, and releases everything the run held.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/morton.h"
#include "core/cloud_types.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "update/update_overlay.h"

class ZubPointCloudImpl;
class ZubPCAcceleratorContainer;
class ZubPCIDataRepository;
class ZubPCInputStream;
class ZubPCMetaDataContainer;
class ZubPCMetaDataInfo;
class ZubPCUpdateIteration;
class ZubPCUpdaterObserver;

class ZUBPC_API ZubPCUpdater {
public:
    // The phases that come after the checks, by coordinate type. Pruning runs for scan types 2
    // and 3; the merge writes the new points and node records and fills the iteration's payloads.
    // The merge may change `total` (the points of all iterations). Entries left null answer
    // ZUBPCUPDATER_E_NOTIMPL.
    struct Phases {
        HRESULT (*pruneFloat)(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan) = nullptr;
        HRESULT (*pruneDouble)(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan) = nullptr;
        HRESULT (*mergeFloat)(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                              uint64_t& total, ZubPCAcceleratorContainer& accelerator) = nullptr;
        HRESULT (*mergeDouble)(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                               uint64_t& total, ZubPCAcceleratorContainer& accelerator) = nullptr;
    };
    // Each call replaces only the entries that `phases` sets; the reset replaces every entry.
    static void SetPhases(const Phases& phases);
    static void ResetPhases(const Phases& phases);
    static Phases GetPhases();
    // The colour and duplicate pruning, and the merge as a new iteration.
    static Phases DefaultPhases();

    explicit ZubPCUpdater(ZubPointCloudImpl& cloud);
    ~ZubPCUpdater();
    ZubPCUpdater(const ZubPCUpdater&) = delete;
    ZubPCUpdater& operator=(const ZubPCUpdater&) = delete;

    HRESULT Update(ZubPCUpdateIteration& iteration, bool allow, ZubPointCloudImpl& newScan,
                   ZubPCUpdaterObserver* observer);

    // What the phases work with during a run.
    ZubPCUpdaterObserver* GetObserver() const { return m_observer; }
    ZubPointCloudImpl& GetCloud() const { return m_cloud; }
    const ZubPCMetaDataInfo* GetLayout() const { return m_layout; }
    ZubPCIDataRepository* GetRepository() const { return m_repository; }
    uint32_t GetRecordStride() const { return m_recordStride; }
    uint32_t GetColorOffset() const { return m_colorOffset; }
    uint32_t GetPositionOffset() const { return m_positionOffset; }
    std::vector<std::unique_ptr<ZubPCMetaDataContainer>>& GetSourceContainers() { return m_sourceContainers; }
    std::vector<std::unique_ptr<ZubPCMetaDataContainer>>& GetTargetContainers() { return m_targetContainers; }
    std::map<std::string, std::unique_ptr<ZubPCInputStream>>& GetInterleavedStreams() { return m_interleavedStreams; }
    bool OpenSourceContainers(uint64_t position);
    bool OpenTargetContainers(uint64_t position);
    void ClearSourceContainers();
    void ClearTargetContainers();
    void CloseInterleavedStreams();
    ZubPCUpdOverlay& GetOverlay() { return m_overlay; }

private:
    template <typename T>
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;

    HRESULT RunFloat(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan, ZubPCUpdaterObserver* observer);
    HRESULT RunDouble(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan, ZubPCUpdaterObserver* observer);
    HRESULT Run(bool isDouble, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                ZubPCUpdaterObserver* observer);
    bool OpenContainers(std::vector<std::unique_ptr<ZubPCMetaDataContainer>>& out, uint64_t position);

    // The merge of the new scan as a new iteration, and its steps.
    template <typename T>
    static HRESULT Merge(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan,
                         uint64_t& total, ZubPCAcceleratorContainer& accelerator);
    template <typename T>
    HRESULT MergeAs(ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan, uint64_t& total,
                    ZubPCAcceleratorContainer& accelerator);
    template <typename T>
    static HRESULT Prune(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan);
    bool OpenInterleavedStreams();

    using StreamMap = std::map<std::string, std::unique_ptr<ZubPCInputStream>>;
    // Leaves sliced on other threads ahead of the walk that appends them.
    struct SliceAhead;
    static constexpr uint64_t kBatchesAhead = 8;
    // Where the slicing of a subtree reads its records and puts what it makes. The walk's own
    // reads the held streams, lets the overlay adopt split nodes and appends every batch at once;
    // a leaf sliced ahead reads streams of its thread and keeps its nodes and batches.
    struct SliceIo {
        StreamMap* streams = nullptr;                  // null: the held read-back streams
        ZubPCUpdOverlay::NodeStorage* made = nullptr;  // null: the overlay adopts split nodes
        std::vector<char>* columns = nullptr;          // null: batches are appended at once
        std::vector<uint64_t>* batches = nullptr;      // records of each kept batch
        SliceAhead* ahead = nullptr;
    };
    // Slices the rewritten tree from the root, leaves sliced ahead when more than one thread may run.
    template <typename T>
    HRESULT SliceTree(ZubPCUpdOverlayNode& root, const Functor<T>& functor, uint64_t& next, uint64_t& total,
                      uint32_t leafLimit, uint64_t& count);
    template <typename T>
    HRESULT Slice(ZubPCUpdOverlayNode& x, const Functor<T>& functor, uint64_t& next, uint64_t& total,
                  uint32_t leafLimit, uint64_t& count, bool split, SliceIo& io);
    // An existing node whose subtree holds no rewritten node: it keeps its record.
    template <typename T>
    HRESULT SliceUnchanged(ZubPCUpdOverlayNode& x, const Functor<T>& functor, uint64_t& next, uint64_t& total,
                           uint32_t leafLimit, uint64_t& count, bool split, SliceIo& io);
    // The leaves the walk from `x` will slice that can be sliced ahead, in the walk's order; false
    // where the walk stops with a failure.
    bool FindLeavesAhead(ZubPCUpdOverlayNode& x, uint32_t leafLimit, bool split, SliceAhead& ahead) const;
    // Appends a leaf sliced ahead: its batches, then its ids and points moved to `next` and `total`.
    HRESULT AppendSlicedAhead(ZubPCUpdOverlayNode& x, SliceAhead& ahead, uint64_t& next, uint64_t& total,
                              uint64_t& count);
    // Appends a leaf's points at `total` and gives it the next id.
    HRESULT WriteLeaf(ZubPCUpdOverlayNode& x, uint64_t& next, uint64_t& total, SliceIo& io);
    template <typename T>
    HRESULT SplitLeaf(ZubPCUpdOverlayNode& x, const Functor<T>& functor, SliceIo& io);
    // Each adds the points it wrote to `written`.
    HRESULT WriteLeafPoints(ZubPCUpdOverlayNode& x, uint64_t& written, SliceIo& io);
    HRESULT WriteLeafFromStream(ZubPCUpdOverlayNode& x, uint64_t& written, SliceIo& io);
    HRESULT WriteLeafFromContainers(ZubPCUpdOverlayNode& x, uint64_t& written);
    // Appends one batch of `n` records held column after column to the target containers.
    HRESULT AppendColumns(const char* columns, uint64_t n);
    ZubPCInputStream* ReadBackStream(const std::string& name, SliceIo& io);
    // Reads a node's records from its interleaved stream in batches of at most `m_batchRecords`;
    // `f` gets each batch and the number of its records.
    template <typename F>
    HRESULT ForEachRecordBatch(const ZubPCUpdOverlayNode& x, SliceIo& io, F&& f);

    ZubPCUpdaterObserver* m_observer = nullptr;  // set during a run, not owned
    ZubPointCloudImpl& m_cloud;
    const ZubPCMetaDataInfo* m_layout;
    ZubPCIDataRepository* m_repository;  // not owned
    uint32_t m_recordStride = 0;
    uint32_t m_colorOffset = 0;
    uint32_t m_positionOffset = 0;
    std::vector<std::unique_ptr<ZubPCMetaDataContainer>> m_sourceContainers;
    std::vector<std::unique_ptr<ZubPCMetaDataContainer>> m_targetContainers;
    std::map<std::string, std::unique_ptr<ZubPCInputStream>> m_interleavedStreams;
    ZubPCUpdOverlay m_overlay;
    uint64_t m_batchRecords = 1;  // records read or written at once by the leaf writing
};
