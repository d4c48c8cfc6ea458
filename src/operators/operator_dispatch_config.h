#pragma once
// The dispatch configuration of the library's own operators: one dispatch with as many threads as
// the machine has, the layout as the cloud's caches keep it.
#include <cstdint>

#include "cloud/traversal_config.h"
#include "host/environment.h"

namespace zubpc {

inline DispatcherConfig OperatorDispatchConfig(uint32_t flag, uint16_t neighbours, float distance) {
    DispatcherConfig config;
    config.reserved = flag;
    config.threadLimit = JexThreads::GetProcessorsNumber();
    config.neighbours = neighbours;
    config.distanceThreshold = distance;
    config.keepLayout = 0;
    return config;
}

}  // namespace zubpc
