#pragma once
// Bases for clients that want a thinned view of a cloud: every node's records pass through the
// sub-sampling engine before the client sees them, together with a node handle whose point count
// is the kept count. `ZubPCSubSamplingTraverser` serves Traverse (caller's thread),
// `ZubPCSubSamplingDispatcher` serves Dispatch (workers; only the main node of a batch is thinned,
// its neighbours arrive as they were).
//
// Settings: an adaptive distance (negative: off) and a uniform cell size (not positive: off); with
// both off the client receives every node unchanged. A setting that is not a finite number makes
// the walk fail with ZUBPCOPERATOR_E_INVALID_PARAMETER.
#include <cstdint>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "cloud/dispatcher.h"
#include "cloud/traverser.h"
#include "core/zubpc_export.h"

template <typename Base>
class ZubPCAbstractSubSampling : public Base {
public:
    // Both modes at once: the kept points are the union of both selections.
    void SetAdaptativeSubSampling(double distance, double cellSize) {
        AdaptiveDistance = distance;
        UniformCellSize = cellSize;
    }
    void SetAdaptativeSubsampling(double distance, double cellSize) { SetAdaptativeSubSampling(distance, cellSize); }
    // The uniform mode only.
    void SetUniformSubSampling(double cellSize) {
        UniformCellSize = cellSize;
        AdaptiveDistance = -1.0;
    }
    void SetHomogeniousSubsampling(double cellSize) { SetUniformSubSampling(cellSize); }

    double GetAdaptiveDistance() const { return AdaptiveDistance; }
    double GetUniformCellSize() const { return UniformCellSize; }

protected:
    bool SubSamplingOff() const { return AdaptiveDistance < 0 && UniformCellSize <= 0; }

    double AdaptiveDistance = -1.0;
    double UniformCellSize = 0.0;
};

class ZUBPC_API ZubPCSubSamplingDispatcher : public ZubPCAbstractSubSampling<ZubPCDispatcher> {
public:
    ZubPCSubSamplingDispatcher();
    ZubPCSubSamplingDispatcher(const ZubPCSubSamplingDispatcher& other);
    ZubPCSubSamplingDispatcher& operator=(const ZubPCSubSamplingDispatcher& other);
    ~ZubPCSubSamplingDispatcher() override;

    // The client's callback: the batch with its first tuple replaced by the thinned main node (its
    // records stay valid until this worker's next batch). The library's own answer releases the
    // batch and answers S_FALSE.
    virtual HRESULT DispatchSubSampling(Batch batch) = 0;

private:
    // An empty batch: ZUBPCOPERATOR_E_NO_LOADABLE_NODE. Otherwise the client's failure, or S_FALSE
    // whatever success it reported.
    HRESULT Dispatch(Batch batch) override;
    HRESULT SubSampling(const char* records, ZubPointCloudNode& node, std::vector<uint8_t>& out);

    oneapi::tbb::enumerable_thread_specific<std::vector<uint8_t>> ThreadBuffers;
};

class ZUBPC_API ZubPCSubSamplingTraverser : public ZubPCAbstractSubSampling<ZubPCTraverser> {
public:
    ZubPCSubSamplingTraverser();
    ZubPCSubSamplingTraverser(const ZubPCSubSamplingTraverser& other);
    ZubPCSubSamplingTraverser& operator=(const ZubPCSubSamplingTraverser& other);
    ~ZubPCSubSamplingTraverser() override;

    // Empties the buffer and sizes it for 65536 records.
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // The client's callback with the kept records (or the node's own when all were kept) and the
    // node with its kept count. The library's own answer is S_FALSE.
    virtual HRESULT OnInCoreNodeSubSampling(const char* records, const ZubPointCloudNode& node) = 0;

private:
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override;
    HRESULT SubSampling(const char* records, ZubPointCloudNode& node);

    std::vector<uint8_t> Buffer;
};
