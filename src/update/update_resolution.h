#pragma once
// The resolution an update works with: the caller's, or an estimate from the new scan when the
// caller gave none (a value that is not a positive number).
#include "host/hresult.h"

class ZubPointCloudImpl;

namespace zubpc {

class UpdateConfig;

// S_FALSE when the configuration holds a positive finite resolution. Otherwise estimates it from the
// scan (the planar estimate for scan type 1, the nearest-neighbour estimator for the others) and
// stores it with SetResolutionDistance: S_OK. An infinite resolution is refused with
// ZUBPCUPDATER_E_BAD_RESOLUTION; a failing estimate is answered unchanged and stores nothing.
HRESULT EstimateUpdateResolution(ZubPointCloudImpl& scan, UpdateConfig& config);

}  // namespace zubpc
