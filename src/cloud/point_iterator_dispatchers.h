#pragma once
// The dispatchers through which iterators find their points: the node collector lists the nodes a
// dispatch delivers with their point counts, the node reader copies one node's column of one
// metadata, and the point counter adds up the points a dispatch delivers. Their batches arrive on
// worker threads: the collector guards its list, the others keep atomic state.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/point_iterator.h"

namespace zubpc {
// The configuration of the iterators' dispatches: one thread less than the hardware has, no
// neighbours, the cache's layout kept.
DispatcherConfig IteratorDispatchConfig();
// Whether the cell of a node (depth, code) is the target's cell or holds it: its codes are
// [code, code + 8^(19 - depth)).
bool CellHolds(int depth, uint64_t code, int targetDepth, uint64_t targetCode);
}  // namespace zubpc

class ZubPCIteratorNodeCollector : public ZubPCDispatcher {
public:
    explicit ZubPCIteratorNodeCollector(const std::string& name);
    HRESULT Dispatch(Batch batch) override;
    std::vector<ZubPCIteratorCore::NodeEntry> TakeNodes();

private:
    std::mutex m_mutex;  // guards m_nodes
    std::vector<ZubPCIteratorCore::NodeEntry> m_nodes;
};

class ZubPCIteratorNodeReader : public ZubPCDispatcher {
public:
    ZubPCIteratorNodeReader(const std::string& name, const ZubPCIteratorCore::NodeEntry& entry);
    // Skips every node that neither is the entry's node nor holds it.
    HRESULT NodeIntersection(const ZubPointCloudNode& node) override;
    HRESULT Dispatch(Batch batch) override;
    bool TraversalEnd() override { return m_done.load(); }

    bool Done() const { return m_done.load(); }
    std::vector<char>& Values() { return m_values; }
    uint64_t GetValueSize() const { return m_valueSize; }

private:
    std::string m_name;
    ZubPCIteratorCore::NodeEntry m_entry;
    std::vector<char> m_values;  // written by the one batch of the entry's node
    uint64_t m_valueSize = 0;
    std::atomic<bool> m_done{false};
};

class ZubPCPointCountDispatcher : public ZubPCDispatcher {
public:
    ZubPCPointCountDispatcher();
    HRESULT Dispatch(Batch batch) override;
    uint64_t GetCount() const { return m_count.load(); }

private:
    std::atomic<uint64_t> m_count{0};
};
