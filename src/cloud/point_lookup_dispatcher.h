#pragma once
// Reads one metadata value of one point through a dispatch: only the target node's ancestors and
// the target itself are visited, and the walk stops once the target's batch has been seen.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/dispatcher.h"

class ZubPointCloudImpl;

class ZubPCPointLookupDispatcher : public ZubPCDispatcher {
public:
    // `out` takes `outSize` bytes, the metadata's size; it must outlive the dispatcher.
    ZubPCPointLookupDispatcher(const ZubPointCloudNode& target, uint64_t pointIndex, const char* name, char* out,
                               size_t outSize);

    // The dispatch's result when the point was found, else ZUBPCOPERATOR_E_INVALID_NODE.
    HRESULT Run(ZubPointCloudImpl& cloud);

    // Skips every node that is neither the target nor one of its ancestors.
    HRESULT NodeIntersection(const ZubPointCloudNode& node) override;
    HRESULT Dispatch(Batch batch) override;
    bool TraversalEnd() override { return m_found.load(); }

    bool Found() const { return m_found.load(); }

private:
    ZubPointCloudNode m_target;
    uint64_t m_targetCode;
    int m_targetDepth;
    uint64_t m_pointIndex;
    std::string m_name;
    char* m_out;
    size_t m_outSize;
    std::atomic<bool> m_found{false};  // set by the target's batch on a worker
};
