#pragma once
// A point query that selects the new-scan points the overlap classification excluded from the
// existing cloud, so that the merge receives only the points that enter the new iteration. Every
// node is partial: the verdict is a per-point byte.
#include "cloud/query.h"

class ZUBPC_API ZubPCUpdOverlapQuery : public ZubPCIQuery {
public:
    ZubPCUpdOverlapQuery();

    HRESULT Reset() override;
    Descriptor GetDescriptor() const override;
    bool Satisfy(const char* data, uint32_t size) const override;
    bool Satisfy(const char* const* data, const uint32_t* sizes) const override;
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override;
    NodeAccelerator* MakeNodeAccelerator(const ZubPointCloudNode& node) const override;

protected:
    ~ZubPCUpdOverlapQuery() override;
};
