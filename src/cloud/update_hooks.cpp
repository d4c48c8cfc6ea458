#include "cloud/update_hooks.h"

namespace {
ZubPCUpdateHooks g_updateHooks;
}  // namespace

void ZubPCSetUpdateHooks(const ZubPCUpdateHooks& hooks) {
    // Several parts of the update layer install their entries independently.
    if (hooks.estimateResolution) g_updateHooks.estimateResolution = hooks.estimateResolution;
    if (hooks.classifyOverlap) g_updateHooks.classifyOverlap = hooks.classifyOverlap;
    if (hooks.filterOverlap) g_updateHooks.filterOverlap = hooks.filterOverlap;
    if (hooks.runUpdater) g_updateHooks.runUpdater = hooks.runUpdater;
}
void ZubPCResetUpdateHooks(const ZubPCUpdateHooks& hooks) { g_updateHooks = hooks; }
const ZubPCUpdateHooks& ZubPCGetUpdateHooks() { return g_updateHooks; }
