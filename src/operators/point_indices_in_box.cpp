#include "operators/point_indices_in_box.h"

#include <cstring>
#include <limits>

namespace {

using Batch = ZubPCDispatcher::Batch;

template <typename T, int Axes>
bool Collect(const Batch& batch, std::vector<std::vector<uint32_t>>& lists, uint32_t stride,
             const zubpc::PositionBox& box) {
    lists.assign(batch.size(), {});
    bool complete = true;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& [buffer, node] = batch[i];
        if (!node.IsValid()) continue;
        const uint64_t count = node.GetClusterPoints();
        if (count == 0) continue;
        if (!buffer || count > std::numeric_limits<uint32_t>::max()) {
            complete = false;
            continue;
        }
        auto& list = lists[i];
        list.reserve(count);
        for (uint64_t j = 0; j < count; ++j) {
            T c[3];
            std::memcpy(c, buffer + box.PositionOffset + j * stride, sizeof(c));
            bool inside = true;
            for (int a = 0; a < Axes; ++a) {
                const double v = static_cast<double>(c[a]);
                inside = inside && box.Min[a] <= v && v <= box.Max[a];
            }
            if (inside) list.push_back(static_cast<uint32_t>(j));
        }
    }
    return complete;
}

}  // namespace

namespace zubpc {

template <typename T>
bool CollectPointIndicesInBox(const Batch& batch, std::vector<std::vector<uint32_t>>& lists, uint32_t stride,
                              const PositionBox& box) {
    return Collect<T, 3>(batch, lists, stride, box);
}

template <typename T>
bool CollectPointIndicesInBox2D(const Batch& batch, std::vector<std::vector<uint32_t>>& lists, uint32_t stride,
                                const PositionBox& box) {
    return Collect<T, 2>(batch, lists, stride, box);
}

template bool CollectPointIndicesInBox<float>(const Batch&, std::vector<std::vector<uint32_t>>&, uint32_t,
                                              const PositionBox&);
template bool CollectPointIndicesInBox<double>(const Batch&, std::vector<std::vector<uint32_t>>&, uint32_t,
                                               const PositionBox&);
template bool CollectPointIndicesInBox2D<float>(const Batch&, std::vector<std::vector<uint32_t>>&, uint32_t,
                                                const PositionBox&);
template bool CollectPointIndicesInBox2D<double>(const Batch&, std::vector<std::vector<uint32_t>>&, uint32_t,
                                                 const PositionBox&);

}  // namespace zubpc
