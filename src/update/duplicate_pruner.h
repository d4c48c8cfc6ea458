#pragma once
// Duplicate pruning of new points (update scan types 2 and 3, after the colour pruning): a new point
// of the editable area enters the cloud ("DEF_UPD_PRUNING" of the new scan 0) unless an old point
// that stays lies within the resolution of it (1). New points outside the area keep 1.
#include <cstdint>

#include "cloud/double_dispatcher.h"
#include "core/update_records.h"

class ZubPointCloudImpl;
class ZubPCUpdaterObserver;

template <typename T>
class ZUBPC_API ZubPCUpdDuplicatePruner : public ZubPCDoubleDispatcher {
public:
    static constexpr uint32_t kStep = 1000;

    ZubPCUpdDuplicatePruner(const zubpc::UpdateConfig& config, const zubpc::UpdateInput& input,
                            ZubPCUpdaterObserver* observer, uint32_t step = kStep);
    ~ZubPCUpdDuplicatePruner() override;

    // Main side: the new scan; other side: the existing cloud.
    HRESULT Run(ZubPointCloudImpl& existing, ZubPointCloudImpl& scan);

    using ZubPCDoubleDispatcher::ClusterDispatch;
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
    HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                        const zubpc::TraversalConfig& traversal) override;

private:
    const zubpc::UpdateConfig* Config;
    const zubpc::UpdateInput* Input;
    ZubPCUpdaterObserver* Observer;
    uint32_t Step;
    uint32_t OtherRecordStride = 0;
    uint32_t OtherPositionOffset = 0;
    uint32_t OtherPruningOffset = 0;
    uint32_t MainRecordStride = 0;
    uint32_t MainPositionOffset = 0;
    uint32_t PruningOffset = 0;
};

extern template class ZubPCUpdDuplicatePruner<float>;
extern template class ZubPCUpdDuplicatePruner<double>;
