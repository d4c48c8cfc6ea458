#pragma once
// Drives operators the way the dispatch engine does, without a built cloud: the walk's record
// layout and cloud facts are written into the operator, batches are made from records that the
// test gives, and the operator's callbacks are called in the engine's order. The nodes are those of
// a hand-made octree whose nodes may start at any point index.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/traversal_engine_access.h"
#include "core/metadata_info.h"
#include "host/math_box.h"

namespace optest {

// A hand-made octree whose nodes carry their first point index.
class TestCloud : public qtest::FakeOctreeCloud {
public:
    ZubPointCloudNode GetNode(uint64_t id) const override {
        return id < nodes.size() ? MakeNodeHandle(id, nodes[id].points, id < firstPoints.size() ? firstPoints[id] : 0)
                                 : ZubPointCloudNode();
    }
    std::vector<uint64_t> firstPoints;
};

// Records of a walk's layout: "DEF_POSITION" (three T) first, then "DEF_COLOR" (4 bytes), then
// any further float columns.
template <typename T>
class WalkRecords {
public:
    explicit WalkRecords(std::vector<std::string> extraFloats = {}) {
        layout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
        layout.RegisterMetaData("DEF_COLOR", 4);
        for (const auto& name : extraFloats) layout.RegisterMetaData(name, 4);
    }
    uint32_t Stride() const { return layout.GetTotalMetaDataSize(); }
    size_t Count() const { return bytes.size() / Stride(); }

    void Add(const std::array<T, 3>& p, std::array<uint8_t, 4> color = {10, 20, 30, 40}) {
        const size_t at = bytes.size();
        bytes.resize(at + Stride(), 0);
        std::memcpy(&bytes[at + layout.GetMetaDataOffset("DEF_POSITION")], p.data(), sizeof(p));
        std::memcpy(&bytes[at + layout.GetMetaDataOffset("DEF_COLOR")], color.data(), 4);
    }
    std::array<T, 3> Position(size_t i) const {
        std::array<T, 3> p;
        std::memcpy(p.data(), &bytes[i * Stride() + layout.GetMetaDataOffset("DEF_POSITION")], sizeof(p));
        return p;
    }
    uint8_t Byte(size_t i, const char* name, uint32_t offset) const {
        return static_cast<uint8_t>(bytes[i * Stride() + layout.GetMetaDataOffset(name) + offset]);
    }
    float Float(size_t i, const char* name) const {
        float v;
        std::memcpy(&v, &bytes[i * Stride() + layout.GetMetaDataOffset(name)], sizeof(v));
        return v;
    }
    const char* Data() const { return bytes.data(); }
    const char* At(size_t first) const { return bytes.data() + first * Stride(); }

    ZubPCMetaDataInfo layout;
    std::vector<char> bytes;
};

// What the engine writes into a traverser when a walk begins.
inline void BeginWalk(ZubPCTraverser& t, const ZubPCMetaDataInfo& layout, const JexMathBox& cloudBox,
                      zubpc::CoordinateSystem system) {
    ZubPCTraversalEngineAccess::SetPointCloudInfo(t, cloudBox, system);
    ZubPCTraversalEngineAccess::SetTraversalMetaData(t, &layout);
}

// The operator-driven walk of the engine over an operator that builds its own clusters: every
// cluster whose nodes are all loadable is dispatched with the batch of those nodes, the others are
// descended into. The batch's records come from `recordsOf(node)`.
template <typename RecordsOf>
HRESULT OperatorDrivenWalk(ZubPCDispatcher& d, const zubpc::TraversalConfig& config, RecordsOf&& recordsOf,
                           std::vector<ZubPCNodeCluster>* dispatched = nullptr,
                           std::vector<ZubPCNodeCluster>* visited = nullptr) {
    HRESULT hr = d.InitTraversal(config);
    if (FAILED(hr)) return hr;
    for (int guard = 0; guard < 1000000 && !d.TraversalEnd(); ++guard) {
        const ZubPCNodeCluster cluster = d.GetCurrentNodeCluster();
        if (cluster.IsValid()) {
            if (visited) visited->push_back(cluster);
            if (cluster.IsLoadable()) {
                ZubPCDispatcher::Batch batch;
                batch.emplace_back(recordsOf(cluster.MainNode()), cluster.MainNode());
                for (const auto& n : cluster.GetOwnNodes()) batch.emplace_back(recordsOf(n), n);
                if (dispatched) dispatched->push_back(cluster);
                hr = d.ClusterDispatch(cluster, std::move(batch));
                if (FAILED(hr)) return hr;
            } else {
                hr = d.DescendThroughHierarchy();
                if (FAILED(hr)) return hr;
            }
        }
        d.Pop();
    }
    return S_OK;
}

}  // namespace optest
