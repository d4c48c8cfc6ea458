#include "cloud/query.h"

#include <cstring>
#include <utility>

namespace {
const JexUnicodeString& EmptyName() {
    static const JexUnicodeString empty;
    return empty;
}

// Hands the first metadata to `test` as three floats (12 bytes) or three doubles (24 bytes); any
// other size answers false. Records are packed, so the coordinates are copied out, not read in place.
template <class Test>
bool TestFirstPosition(const char* const* data, const uint32_t* sizes, Test&& test) {
    if (!data || !sizes || !data[0]) return false;
    if (sizes[0] == 3 * sizeof(float)) {
        float p[3];
        std::memcpy(p, data[0], sizeof p);
        return test(static_cast<const float*>(p));
    }
    if (sizes[0] == 3 * sizeof(double)) {
        double p[3];
        std::memcpy(p, data[0], sizeof p);
        return test(static_cast<const double*>(p));
    }
    return false;
}
}  // namespace

// ---- node accelerators ----

ZubPCIQuery::NodeAccelerator::NodeAccelerator(const ZubPointCloudNode& node, std::vector<JexUnicodeString> metaNames)
    : m_node(node), m_metaNames(std::move(metaNames)) {}

ZubPCIQuery::NodeAccelerator::~NodeAccelerator() = default;

bool ZubPCIQuery::NodeAccelerator::Satisfy(const char*, uint32_t) { return false; }
bool ZubPCIQuery::NodeAccelerator::Satisfy(const char* const*, const uint32_t*) { return false; }

bool ZubPCIQuery::NodeAccelerator::EnsureInitialized() {
    if (!m_initialized) m_initialized = SUCCEEDED(Initialize());
    return m_initialized;
}

ZubPCIPositionQuery::NodeAccelerator::NodeAccelerator(const ZubPointCloudNode& node)
    : ZubPCIQuery::NodeAccelerator(node, {JexUnicodeString(zubpc::kPositionMetaName)}) {}

bool ZubPCIPositionQuery::NodeAccelerator::Satisfy(const char* const* data, const uint32_t* sizes) {
    if (GetMetaNames().empty() || GetMetaNames()[0].str() != zubpc::kPositionMetaName) return false;
    return TestFirstPosition(data, sizes, [this](const auto* p) { return Satisfy(p); });
}

bool ZubPCIPositionQuery::NodeAccelerator::Satisfy(const float*) { return false; }
bool ZubPCIPositionQuery::NodeAccelerator::Satisfy(const double*) { return false; }

// ---- the query base ----

ZubPCIQuery::ZubPCIQuery(std::vector<JexUnicodeString> metaNames, BitwiseOperator op)
    : m_metaNames(std::move(metaNames)), m_operator(op) {}

ZubPCIQuery::ZubPCIQuery(const char* metaName, BitwiseOperator op) : m_operator(op) {
    if (metaName) m_metaNames.emplace_back(metaName);
}

ZubPCIQuery::~ZubPCIQuery() = default;

HRESULT ZubPCIQuery::Reset() { return S_FALSE; }
ZubPCIQuery::Descriptor ZubPCIQuery::GetDescriptor() const { return ZUBPC_QUERY; }
bool ZubPCIQuery::Satisfy(const char*, uint32_t) const { return false; }
bool ZubPCIQuery::Satisfy(const char* const*, const uint32_t*) const { return false; }
ZubPCIQuery::ClassifyResult ZubPCIQuery::ClassifyNode(const double*, const double*) const { return ZUBPC_CLASS_PARTIAL; }
ZubPCIQuery::ClassifyResult ZubPCIQuery::ClassifyNode(const ZubPointCloudNode&) const { return ZUBPC_CLASS_PARTIAL; }
ZubPCIQuery::NodeAccelerator* ZubPCIQuery::MakeNodeAccelerator(const ZubPointCloudNode&) const { return nullptr; }

uint32_t ZubPCIQuery::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t ZubPCIQuery::Release() {
    // Release ordering on the decrement and acquire before the delete, so that every write of
    // the other holders happens before the destructor runs.
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

const JexUnicodeString& ZubPCIQuery::GetMetaName(uint32_t index) const {
    return index < m_metaNames.size() ? m_metaNames[index] : EmptyName();
}

bool ZubPCIQuery::Satisfy(const char* data, uint32_t size, NodeAccelerator* accelerator) const {
    if (!accelerator) return Satisfy(data, size);
    return accelerator->EnsureInitialized() && accelerator->Satisfy(data, size);
}

bool ZubPCIQuery::Satisfy(const char* const* data, const uint32_t* sizes, NodeAccelerator* accelerator) const {
    if (!accelerator) return Satisfy(data, sizes);
    return accelerator->EnsureInitialized() && accelerator->Satisfy(data, sizes);
}

// ---- position queries ----

ZubPCIPositionQuery::ZubPCIPositionQuery(BitwiseOperator op) : ZubPCIQuery(zubpc::kPositionMetaName, op) {}

ZubPCIPositionQuery::~ZubPCIPositionQuery() = default;

bool ZubPCIPositionQuery::Satisfy(const char* const* data, const uint32_t* sizes) const {
    return TestFirstPosition(data, sizes, [this](const auto* p) { return Satisfy(p); });
}

ZubPCIQuery::ClassifyResult ZubPCIPositionQuery::ClassifyNodeBox(const ZubPointCloudNode& node) const {
    double min[3], max[3];
    if (!node.GetBoundingBox(min, max)) return ZUBPC_CLASS_PARTIAL;
    return ClassifyNode(min, max);
}
