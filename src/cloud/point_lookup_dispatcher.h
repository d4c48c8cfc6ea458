#pragma once
// Reads one metadata value of one point through a dispatch: only the target node's ancestors and
// the target itself are visited, and the walk stops once the target's batch has been seen.
#include <cstdint>
#include <string>

#include "cloud/dispatcher.h"

class ZubPointCloudImpl;

class ZubPCPointLookupDispatcher : public ZubPCDispatcher {
public:
    // `out` takes the metadata's size in bytes; it must outlive the dispatcher.
    ZubPCPointLookupDispatcher(const ZubPointCloudNode& target, uint64_t pointIndex, const char* name, char* out);

    // The dispatch's result when the point was found, else ZUBPCOPERATOR_E_INVALID_NODE.
    HRESULT Run(ZubPointCloudImpl& cloud);

    // Skips every node that is neither the target nor one of its ancestors.
    HRESULT NodeIntersection(const ZubPointCloudNode& node) override;
    HRESULT Dispatch(Batch batch) override;
    bool TraversalEnd() override { return m_found; }

    bool Found() const { return m_found; }

private:
    ZubPointCloudNode m_target;
    uint64_t m_targetCode;
    int m_targetDepth;
    uint64_t m_pointIndex;
    std::string m_name;
    char* m_out;
    bool m_found = false;
};
