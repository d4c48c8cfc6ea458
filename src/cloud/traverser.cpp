#include "cloud/traverser.h"

#include <cstring>
#include <new>

#include "cloud/boolean_expression.h"
#include "cloud/query_expression.h"
#include "core/result_codes.h"

namespace {
std::unique_ptr<ZubPCBooleanAST> CloneOf(const ZubPCBooleanAST* tree) {
    return std::unique_ptr<ZubPCBooleanAST>(tree ? tree->Clone() : nullptr);
}
}  // namespace

// ---- one side's queries and requests ----

ZubPCTraverser::QuerySide::QuerySide() = default;
ZubPCTraverser::QuerySide::~QuerySide() = default;

ZubPCTraverser::QuerySide::QuerySide(const QuerySide& other)
    : layout(other.layout),
      requests(other.requests),
      own(CloneOf(other.own.get())),
      nodeIntersection(CloneOf(other.nodeIntersection.get())) {}

ZubPCTraverser::QuerySide& ZubPCTraverser::QuerySide::operator=(const QuerySide& other) {
    if (this == &other) return *this;
    layout = other.layout;
    requests = other.requests;
    own = CloneOf(other.own.get());
    nodeIntersection = CloneOf(other.nodeIntersection.get());
    return *this;
}

HRESULT ZubPCTraverser::QuerySide::AddQuery(ZubPCIQuery* query) {
    if (!query) return S_FALSE;
    ZubPCBooleanAST* tree = own.release();
    const HRESULT hr = AppendQueryToExpression(query, tree);
    own.reset(tree);
    if (SUCCEEDED(hr)) query->Release();
    return hr;
}

HRESULT ZubPCTraverser::QuerySide::SetQueryExpression(ZubPCIQueryExpression& expression) {
    Clear();
    const HRESULT hr = expression.ComputeBooleanAST();
    if (FAILED(hr)) return hr;
    own = CloneOf(expression.GetBooleanAST());
    return hr;
}

void ZubPCTraverser::QuerySide::Clear() {
    own.reset();
    nodeIntersection.reset();
}

void ZubPCTraverser::QuerySide::PrependQueries(const ZubPCBooleanAST* cloudExpression) {
    nodeIntersection.reset();
    if (!cloudExpression) {
        nodeIntersection = CloneOf(own.get());
        return;
    }
    std::unique_ptr<ZubPCBooleanAST> cloud = CloneOf(cloudExpression);
    if (!cloud || !own) {
        nodeIntersection = std::move(cloud);
        return;
    }
    std::unique_ptr<ZubPCBooleanAST> mine = CloneOf(own.get());
    if (!mine) return;
    auto* both = new (std::nothrow) ZubPCBooleanASTBinaryOp(cloud.get(), mine.get(), ZubPCIQuery::ZUBPC_AND);
    if (!both) return;
    cloud.release();
    mine.release();
    nodeIntersection.reset(both);
}

void ZubPCTraverser::QuerySide::SetRequestedData(const RequestedData& list) {
    if (&list != &requests) requests = list;
}

std::vector<std::string> ZubPCTraverser::QuerySide::GetMetaData() const {
    std::vector<std::string> names;
    if (!layout) return names;
    for (uint32_t i = 0; i < layout->GetMetaDataCount(); ++i) names.emplace_back(layout->GetMetaDataName(i));
    return names;
}

uint32_t ZubPCTraverser::QuerySide::GetMetaDataCount() const { return layout ? layout->GetMetaDataCount() : 0; }

uint32_t ZubPCTraverser::QuerySide::GetMetaDataOffset(const char* name) const {
    return layout && name ? layout->GetMetaDataOffset(name) : 0;
}

uint32_t ZubPCTraverser::QuerySide::GetMetaDataSize(const char* name) const {
    return layout && name ? layout->GetMetaDataSize(name) : 0;
}

uint32_t ZubPCTraverser::QuerySide::GetTotalMetaDataSize() const { return layout ? layout->GetTotalMetaDataSize() : 0; }

// ---- the traverser ----

ZubPCTraverser::ZubPCTraverser() = default;
ZubPCTraverser::ZubPCTraverser(const ZubPCTraverser& other) = default;
ZubPCTraverser& ZubPCTraverser::operator=(const ZubPCTraverser& other) = default;
ZubPCTraverser::~ZubPCTraverser() = default;

HRESULT ZubPCTraverser::OnOutOfCoreNode(const ZubPointCloudNode&) { return S_OK; }
HRESULT ZubPCTraverser::OnDirtyNode(const char*, const ZubPointCloudNode&) { return S_FALSE; }
HRESULT ZubPCTraverser::OnInCoreNodeEdit(char*, const ZubPointCloudNode&) { return S_FALSE; }

HRESULT ZubPCTraverser::NodeIntersection(const ZubPointCloudNode& node) {
    return BaseNodeIntersection(node, m_side.nodeIntersection.get());
}

HRESULT ZubPCTraverser::LoadableNode(const ZubPointCloudNode& node, int& loadable) {
    if (!node.IsValid() || !node.IsLoadable()) return E_FAIL;
    loadable = 1;
    return S_OK;
}

bool ZubPCTraverser::DiscardNode(const ZubPointCloudNode&) { return false; }
HRESULT ZubPCTraverser::InitTraversal(const zubpc::TraversalConfig&) { return S_OK; }
void ZubPCTraverser::RequeueCurrentNode() {}
void ZubPCTraverser::RestartTraversal() {}
bool ZubPCTraverser::TraversalEnd() { return false; }
HRESULT ZubPCTraverser::DescendThroughHierarchy() { return E_FAIL; }
void ZubPCTraverser::Pop() {}
bool ZubPCTraverser::DiscardFiltering(const ZubPointCloudNode&, bool) { return false; }
void ZubPCTraverser::InitializeCache() {}
ZubPointCloudNode ZubPCTraverser::GetCurrentPointCloudNode() { return ZubPointCloudNode(); }
void ZubPCTraverser::SetCurrentNode(const ZubPointCloudNode&) {}

HRESULT ZubPCTraverser::AddQuery(ZubPCIQuery* query) { return m_side.AddQuery(query); }

HRESULT ZubPCTraverser::SetQueryExpression(ZubPCIQueryExpression& expression) {
    return m_side.SetQueryExpression(expression);
}

HRESULT ZubPCTraverser::ClearQueries() {
    m_side.Clear();
    return S_OK;
}

HRESULT ZubPCTraverser::BaseRequestData(RequestedData& list, const char* name, zubpc::StreamFlags flags) {
    if (!name) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    const size_t length = std::strlen(name);
    for (auto& [requested, requestedFlags] : list) {
        if (requested.size() == length && std::memcmp(requested.data(), name, length) == 0) {
            requestedFlags = flags;
            return S_OK;
        }
    }
    list.emplace_back(std::string(name, length), flags);
    return S_OK;
}

HRESULT ZubPCTraverser::BaseNodeIntersection(const ZubPointCloudNode& node, const ZubPCBooleanAST* expression) {
    return ClassifyExpression(expression, node) == ZubPCIQuery::ZUBPC_CLASS_OUTSIDE ? S_FALSE : S_OK;
}
