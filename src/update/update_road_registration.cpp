// Installs the updater as the engine of the point-cloud layer's update road.
#include "cloud/update_hooks.h"
#include "update/updater.h"

namespace {

HRESULT RunUpdater(ZubPointCloudImpl& existing, ZubPCUpdateIteration& iteration, bool allowed,
                   ZubPointCloudImpl& auxiliary, ZubPCUpdaterObserver* observer) {
    ZubPCUpdater updater(existing);
    return updater.Update(iteration, allowed, auxiliary, observer);
}

const bool g_roadInstalled = [] {
    ZubPCUpdateHooks hooks;
    hooks.runUpdater = &RunUpdater;
    ZubPCSetUpdateHooks(hooks);
    return true;
}();

}  // namespace
