#pragma once
// What the two pruning dispatchers of an update share: their double-dispatch configuration and the
// gathering of the other cloud's records that lie in a box.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/traversal_config.h"

namespace zubpc::upd {

// One run over all cores; the other cloud's nodes paired with a cluster when their boxes lie
// within `distance` of it in three dimensions.
DoubleDispatcherConfig PruningDispatchConfig(float distance);

// The main node's box widened by `r` on every side; false when the node has no box.
bool WidenedNodeBox(const ZubPointCloudNode& node, double r, double (&min)[3], double (&max)[3]);

// Per tuple of `batch`, the record indices whose position (T[3] at positionOffset) lies inside the
// box, bounds included; tuples without a valid node or buffer get an empty list.
template <typename T>
std::vector<std::vector<uint32_t>> ListRecordsInBox(const ZubPCDispatcher::Batch& batch, const double (&min)[3],
                                                    const double (&max)[3], uint32_t stride, uint32_t positionOffset) {
    std::vector<std::vector<uint32_t>> lists(batch.size());
    for (size_t t = 0; t < batch.size(); ++t) {
        const auto& [data, node] = batch[t];
        if (!data || !node.IsValid()) continue;
        const uint64_t count = node.GetClusterPoints();
        for (uint64_t j = 0; j < count && j <= UINT32_MAX; ++j) {
            T p[3];
            std::memcpy(p, data + stride * j + positionOffset, sizeof(p));
            bool inside = true;
            for (int a = 0; a < 3 && inside; ++a) {
                const double v = static_cast<double>(p[a]);
                inside = v >= min[a] && v <= max[a];
            }
            if (inside) lists[t].push_back(static_cast<uint32_t>(j));
        }
    }
    return lists;
}

// The collector's squared radius: r rounded to single precision, squared in single precision.
inline float SquaredSearchRadius(double r) {
    const float f = static_cast<float>(r);
    return f * f;
}

}  // namespace zubpc::upd
