// Installs the operators that the point-cloud layer (and the builder through it) runs: point sizes
// after a build, the planar resolution estimate and the extent of a scan in its principal frame.
#include "cloud/operator_hooks.h"
#include "cloud/point_cloud_impl.h"
#include "operators/obb_extent_computer.h"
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

HRESULT ComputeOrientedExtent(ZubPointCloudImpl& cloud, const JexMathVector (&axes)[3], double (&extent)[3],
                              double (&center)[3]) {
    ZubPCOBBExtentComputer computer;
    ZUB_RETURN_IF_FAILED(computer.Run(cloud, axes));
    computer.GetExtent(extent);
    computer.GetCenter(center);
    return S_OK;
}

const bool g_hooksInstalled = [] {
    ZubPCOperatorHooks hooks;
    hooks.computePointSizes = &ComputePointSizes;
    hooks.estimatePlanarResolution = &zubpc::EstimatePlanarResolutionFromTiles;
    hooks.computeOrientedExtent = &ComputeOrientedExtent;
    ZubPCSetOperatorHooks(hooks);
    return true;
}();

}  // namespace
