#pragma once
// What the two pruning dispatchers of an update share: the frame of their pass, their
// double-dispatch configuration and the search of the other cloud's records near a main node.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/traversal_config.h"
#include "core/result_codes.h"
#include "operators/kd_tree.h"

class ZubPCDoubleDispatcher;
class ZubPointCloudImpl;
class ZubPCUpdaterObserver;

namespace zubpc {
class UpdateConfig;
}

namespace zubpc::upd {

// The byte per point in which the passes give their verdicts.
inline constexpr const char* kPruningMetaName = "DEF_UPD_PRUNING";

// One pruning pass of `pass`, `main` dispatched against `other`. A resolution that is not positive
// is refused first; then the observer counts `main`'s points from Begin to End around `prepare`
// (which registers and requests what the pass reads and sets its queries) and, when that
// succeeds, the double dispatch. The first failure, else the dispatch's answer.
HRESULT RunPruningPass(ZubPCDoubleDispatcher& pass, const UpdateConfig& config, ZubPCUpdaterObserver* observer,
                       uint32_t step, ZubPointCloudImpl& main, ZubPointCloudImpl& other,
                       const std::function<HRESULT()>& prepare);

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

// The other side's records within `r` of a main node's points: a tree over those that lie in the
// node's box widened by `r`, searched point by point.
template <typename T>
class PruningSearch {
public:
    explicit PruningSearch(double r) : m_r(r) {
        m_found.SquaredRadius = static_cast<T>(SquaredSearchRadius(r));
        m_found.Matches.reserve(1024);
    }

    // ZUBPCUPDATER_E_INVALID_BOUNDING_BOX when the node has no box; S_FALSE when the tree could not
    // be built (it then finds nothing).
    HRESULT Build(const ZubPointCloudNode& node, const ZubPCDispatcher::Batch& other, uint32_t stride,
                  uint32_t positionOffset) {
        double min[3], max[3];
        if (!WidenedNodeBox(node, m_r, min, max)) return ZUBPCUPDATER_E_INVALID_BOUNDING_BOX;
        const auto lists = ListRecordsInBox<T>(other, min, max, stride, positionOffset);
        return m_tree.Build(other, lists, stride, positionOffset) ? S_OK : S_FALSE;
    }

    // The matches of the position stored at `position` (T[3]), valid until the next call.
    const std::vector<typename ZubPCKdTree<T>::Match>& Near(const char* position) {
        T p[3];
        std::memcpy(p, position, sizeof(p));
        m_found.Matches.clear();
        m_tree.RadiusSearch(m_tree.GetRoot(), p, m_found);
        return m_found.Matches;
    }

    // The position of a match's record.
    const T* GetPoint(uint32_t number) const { return m_tree.GetPoint(number); }

private:
    const double m_r;
    ZubPCKdTree<T> m_tree;
    typename ZubPCKdTree<T>::RadiusResult m_found;
};

}  // namespace zubpc::upd
