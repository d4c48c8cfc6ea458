#pragma once
// A point query that selects the points whose one-byte metadata holds a given value (with two
// metadata: whose first bytes are equal). Every node is partial, so that every point is tested.
#include <cstdint>

#include "cloud/query.h"

class ZUBPC_API ZubPCUpdByteValueQuery : public ZubPCIQuery {
public:
    static constexpr uint32_t kDescriptor = 17;

    // `reference` is read once, here.
    ZubPCUpdByteValueQuery(const char* metaName, const uint8_t* reference);

    HRESULT Reset() override;
    Descriptor GetDescriptor() const override;
    bool Satisfy(const char* data, uint32_t size) const override;
    bool Satisfy(const char* const* data, const uint32_t* sizes) const override;
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override;

protected:
    ~ZubPCUpdByteValueQuery() override;

private:
    uint8_t m_reference;
};
