// Installs the resolution estimator and the overlap classification and filter as the update road's
// estimate, classification and filter.
#include "cloud/update_hooks.h"
#include "update/resolution_estimator.h"
#include "update/update_overlap.h"
#include "update/update_overlap_filter.h"

namespace {

HRESULT EstimateResolution(ZubPointCloudImpl& cloud, double& resolution) {
    ZubPCResolutionEstimator estimator;
    return estimator.Run(cloud, resolution);
}

const bool g_estimatesInstalled = [] {
    ZubPCUpdateHooks hooks;
    hooks.estimateResolution = &EstimateResolution;
    hooks.classifyOverlap = &zubpc::ClassifyUpdateOverlap;
    hooks.filterOverlap = &zubpc::FilterUpdateOverlap;
    ZubPCSetUpdateHooks(hooks);
    return true;
}();

}  // namespace
