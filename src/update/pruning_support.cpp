/*
 * Frames a pruning pass between the observer's Begin and End, and supplies the dispatch settings
 * and the widened node box used for the neighbour search. The preparation runs before the
 * dispatch, and its failure skips the dispatch.
 */
#include "update/pruning_support.h"

#include "cloud/double_dispatcher.h"
#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/update_records.h"
#include "host/environment.h"

namespace zubpc::upd {

HRESULT RunPruningPass(ZubPCDoubleDispatcher& pass, const UpdateConfig& config, ZubPCUpdaterObserver* observer,
                       uint32_t step, ZubPointCloudImpl& main, ZubPointCloudImpl& other,
                       const std::function<HRESULT()>& prepare) {
    const double r = config.GetResolutionDistance();
    // The negated comparison also refuses a NaN. Returning before Begin means no End is owed.
    if (!(r > 0.0)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    if (observer) observer->Begin(main.GetPointCount(), step);
    HRESULT hr = prepare();
    if (SUCCEEDED(hr)) {
        const DoubleDispatcherConfig dispatch = PruningDispatchConfig(static_cast<float>(r));
        hr = main.DoubleDispatch(other, &pass, dispatch, Algorithm(0));
    }
    // A failed preparation comes through here too, so each Begin gets its End.
    if (observer) observer->End(hr);
    return hr;
}

DoubleDispatcherConfig PruningDispatchConfig(float distance) {
    DoubleDispatcherConfig config;
    config.reserved = 1;
    config.threadLimit = JexThreads::GetProcessorsNumber();
    config.neighbours = NO_NEIGHBOURS;
    config.distanceThreshold = -1.0f;
    config.otherNeighbours = 16;
    config.otherDistanceThreshold = distance;
    config.phantomNeighbours = NO_NEIGHBOURS;
    config.phantomDistanceThreshold = -1.0f;
    config.phantomOtherNeighbours = NO_NEIGHBOURS;
    config.phantomOtherDistanceThreshold = -1.0f;
    return config;
}

bool WidenedNodeBox(const ZubPointCloudNode& node, double r, double (&min)[3], double (&max)[3]) {
    if (!node.GetBoundingBox(min, max)) return false;
    // A record up to r outside the box can still be within r of a point inside: with a minimum of
    // 10 and r of 0.5, the search must start at 9.5.
    for (int a = 0; a < 3; ++a) {
        min[a] -= r;
        max[a] += r;
    }
    return true;
}

}  // namespace zubpc::upd
