#include "update/pruning_support.h"

#include "host/environment.h"

namespace zubpc::upd {

DoubleDispatcherConfig PruningDispatchConfig(float distance) {
    DoubleDispatcherConfig config;
    config.reserved = 1;
    config.threadLimit = JexThreads::GetProcessorsNumber();
    config.neighbours = NO_NEIGHBOURS;
    config.distanceThreshold = -1.0f;
    config.otherNeighbours = 16;
    config.otherDistanceThreshold = distance;
    config.phantomNeighbours = NO_NEIGHBOURS;
    config.phantomDistanceThreshold = -1.0f;
    config.phantomOtherNeighbours = NO_NEIGHBOURS;
    config.phantomOtherDistanceThreshold = -1.0f;
    return config;
}

bool WidenedNodeBox(const ZubPointCloudNode& node, double r, double (&min)[3], double (&max)[3]) {
    if (!node.GetBoundingBox(min, max)) return false;
    for (int a = 0; a < 3; ++a) {
        min[a] -= r;
        max[a] += r;
    }
    return true;
}

}  // namespace zubpc::upd
