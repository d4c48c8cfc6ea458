#include "update/byte_value_query.h"

ZubPCUpdByteValueQuery::ZubPCUpdByteValueQuery(const char* metaName, const uint8_t* reference)
    : ZubPCIQuery(metaName, ZUBPC_AND), m_reference(reference ? *reference : 0) {
    SetCost(0);
}

ZubPCUpdByteValueQuery::~ZubPCUpdByteValueQuery() = default;

HRESULT ZubPCUpdByteValueQuery::Reset() { return ZubPCIQuery::Reset(); }

ZubPCIQuery::Descriptor ZubPCUpdByteValueQuery::GetDescriptor() const { return static_cast<Descriptor>(kDescriptor); }

bool ZubPCUpdByteValueQuery::Satisfy(const char*, uint32_t) const { return false; }

bool ZubPCUpdByteValueQuery::Satisfy(const char* const* data, const uint32_t* sizes) const {
    if (!data || !sizes) return false;
    const uint32_t names = GetNumberOfMetadata();
    if (names == 1) return data[0] && sizes[0] >= 1 && static_cast<uint8_t>(data[0][0]) == m_reference;
    // Comparing two values needs two of them.
    if (names < 2) return false;
    return data[0] && data[1] && sizes[0] >= 1 && sizes[1] >= 1 && data[0][0] == data[1][0];
}

ZubPCIQuery::ClassifyResult ZubPCUpdByteValueQuery::ClassifyNode(const double*, const double*) const {
    return ZUBPC_CLASS_PARTIAL;
}

ZubPCIQuery::ClassifyResult ZubPCUpdByteValueQuery::ClassifyNode(const ZubPointCloudNode&) const {
    return ZUBPC_CLASS_PARTIAL;
}
