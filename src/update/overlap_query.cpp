/*
 * Selects points by a single byte, which only the overload taking metadata values can judge; the
 * single-buffer overload rejects everything, and node classification never decides for a whole
 * node.
 */
#include "update/overlap_query.h"

#include "update/update_overlap.h"

ZubPCUpdOverlapQuery::ZubPCUpdOverlapQuery() : ZubPCIQuery(zubpc::kUpdOverlapName, ZUBPC_AND) { SetCost(0); }

ZubPCUpdOverlapQuery::~ZubPCUpdOverlapQuery() = default;

// Nothing is prepared per walk.
HRESULT ZubPCUpdOverlapQuery::Reset() { return S_FALSE; }

ZubPCIQuery::Descriptor ZubPCUpdOverlapQuery::GetDescriptor() const { return ZUBPC_QUERY; }

// The verdict needs the byte handed over as a metadata value.
bool ZubPCUpdOverlapQuery::Satisfy(const char*, uint32_t) const { return false; }

bool ZubPCUpdOverlapQuery::Satisfy(const char* const* data, const uint32_t* sizes) const {
    // A missing array, a missing first value or an empty one rejects the point, so the byte is
    // read only when it exists. Further values are ignored.
    if (!data || !sizes || !data[0] || sizes[0] < 1) return false;
    const uint8_t byte = static_cast<uint8_t>(data[0][0]);
    return zubpc::UpdOverlapIsExcl(byte);
}

ZubPCIQuery::ClassifyResult ZubPCUpdOverlapQuery::ClassifyNode(const double*, const double*) const {
    return ZUBPC_CLASS_PARTIAL;
}

ZubPCIQuery::ClassifyResult ZubPCUpdOverlapQuery::ClassifyNode(const ZubPointCloudNode&) const {
    return ZUBPC_CLASS_PARTIAL;
}

ZubPCIQuery::NodeAccelerator* ZubPCUpdOverlapQuery::MakeNodeAccelerator(const ZubPointCloudNode&) const {
    return nullptr;
}
