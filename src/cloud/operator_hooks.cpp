#include "cloud/operator_hooks.h"

namespace {
ZubPCOperatorHooks g_operatorHooks;
}  // namespace

void ZubPCSetOperatorHooks(const ZubPCOperatorHooks& hooks) { g_operatorHooks = hooks; }
const ZubPCOperatorHooks& ZubPCGetOperatorHooks() { return g_operatorHooks; }
