// Installs the operators that the point-cloud layer (and the builder through it) runs: point sizes
// after a build and the planar resolution estimate.
#include "cloud/operator_hooks.h"
#include "cloud/point_cloud_impl.h"
#include "operators/planar_resolution.h"
#include "operators/point_size_oper.h"

namespace {

HRESULT ComputePointSizes(ZubPointCloudImpl& cloud, double radius, uint64_t firstPoint,
                          ZubPCBuilderObserver* observer) {
    ZubPCPointSizeOper oper(radius);
    oper.UseColorAlphaChannel();
    oper.SetFirstPointToProcess(firstPoint);
    return oper.Run(cloud, observer);
}

const bool g_hooksInstalled = [] {
    ZubPCOperatorHooks hooks;
    hooks.computePointSizes = &ComputePointSizes;
    hooks.estimatePlanarResolution = &zubpc::EstimatePlanarResolutionFromTiles;
    ZubPCSetOperatorHooks(hooks);
    return true;
}();

}  // namespace
