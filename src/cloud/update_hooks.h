#pragma once
// The update engine sits above the point-cloud layer: the cloud's update road runs the resolution
// estimate, the overlap classification and filter and the updater through these entry points,
// which the update layer installs when the library is loaded. An entry left null answers
// ZUBPCUPDATER_E_NOTIMPL where the road needs it.
#include <cstdint>

#include "host/hresult.h"

class ZubPointCloudImpl;
class ZubPCUpdateIteration;
class ZubPCUpdaterObserver;
namespace zubpc {
class UpdateConfig;
}

struct ZubPCUpdateHooks {
    // The point spacing of a cloud over its positions.
    HRESULT (*estimateResolution)(ZubPointCloudImpl& cloud, double& resolution) = nullptr;
    // The new scan's overlap with the existing cloud, into the new scan's overlap byte.
    HRESULT (*classifyOverlap)(ZubPointCloudImpl& newCloud, ZubPointCloudImpl& existingCloud,
                               const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer) = nullptr;
    // The post-filter of the classification; may complete `config`.
    HRESULT (*filterOverlap)(ZubPointCloudImpl& newCloud, zubpc::UpdateConfig& config,
                             ZubPCUpdaterObserver* observer) = nullptr;
    // Merges the auxiliary into the existing cloud as `iteration` (S_OK: the iteration is complete).
    HRESULT (*runUpdater)(ZubPointCloudImpl& existingCloud, ZubPCUpdateIteration& iteration, bool allowed,
                          ZubPointCloudImpl& auxiliary, ZubPCUpdaterObserver* observer) = nullptr;
};

// Each call replaces only the entries that `hooks` sets; the reset replaces every entry.
void ZubPCSetUpdateHooks(const ZubPCUpdateHooks& hooks);
void ZubPCResetUpdateHooks(const ZubPCUpdateHooks& hooks);
const ZubPCUpdateHooks& ZubPCGetUpdateHooks();
