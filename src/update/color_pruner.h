#pragma once
// Colour-based pruning of old points (update scan types 2 and 3): for every old point of the
// editable area, whether the merge removes it ("DEF_UPD_PRUNING" of the existing cloud, 1 = remove,
// 0 = keep). With method 0 an old point stays when a new point lies within the resolution of it with
// nearly the same colour; with method 2 every visited old point goes. Old points without a new
// point near them go unless the configuration keeps isolated old points.
#include <cstdint>

#include "cloud/double_dispatcher.h"
#include "core/update_records.h"
#include "host/color_management.h"

class ZubPointCloudImpl;
class ZubPCUpdaterObserver;

template <typename T>
class ZUBPC_API ZubPCUpdColorPruner : public ZubPCDoubleDispatcher {
public:
    static constexpr uint32_t kStep = 999;

    ZubPCUpdColorPruner(const zubpc::UpdateConfig& config, const zubpc::UpdateInput& input,
                        ZubPCUpdaterObserver* observer, uint32_t step = kStep);
    ~ZubPCUpdColorPruner() override;

    // Main side: the existing cloud; other side: the new scan.
    HRESULT Run(ZubPointCloudImpl& existing, ZubPointCloudImpl& scan);

    using ZubPCDoubleDispatcher::ClusterDispatch;
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
    HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                        const zubpc::TraversalConfig& traversal) override;

private:
    HRESULT PruneByColour(const ZubPointCloudNode& node, char* records, const Batch& other);

    const zubpc::UpdateConfig* Config;
    const zubpc::UpdateInput* Input;
    ZubPCUpdaterObserver* Observer;
    uint32_t Step;
    uint32_t MainRecordStride = 0;
    uint32_t MainPositionOffset = 0;
    uint32_t MainColorOffset = 0;
    uint32_t PruningOffset = 0;
    uint32_t OtherRecordStride = 0;
    uint32_t OtherPositionOffset = 0;
    uint32_t OtherColorOffset = 0;
    JexColorTransform Transform;
    double Weights[3] = {1.0, 1.0, 1.0};
};

extern template class ZubPCUpdColorPruner<float>;
extern template class ZubPCUpdColorPruner<double>;
