/*
 * Settles the update's resolution: a usable value from the caller ends the call early, otherwise
 * one of two estimators measures the scan.
 */
#include "update/update_resolution.h"

#include <cmath>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "update/resolution_estimator.h"

namespace zubpc {

HRESULT EstimateUpdateResolution(ZubPointCloudImpl& scan, UpdateConfig& config) {
    const double given = config.GetResolutionDistance();
    // Tested before the sign, because positive infinity would pass the next test as a given
    // resolution.
    if (std::isinf(given)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    if (given > 0) return S_FALSE;  // NaN fails this test too and is estimated
    double estimate = 0;
    if (config.GetUpdateScanType() == 1) {
        ZUB_RETURN_IF_FAILED(scan.EstimatePlanarResolution(estimate, false));
    } else {
        ZubPCResolutionEstimator estimator;
        ZUB_RETURN_IF_FAILED(estimator.Run(scan, estimate));
    }
    config.SetResolutionDistance(estimate);
    return S_OK;
}

}  // namespace zubpc
