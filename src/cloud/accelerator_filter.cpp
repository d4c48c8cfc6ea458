// Filtering one node's point records by the cloud's selection during a walk.
#include <algorithm>
#include <cstring>
#include <new>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/boolean_expression_evaluator.h"
#include "cloud/octree_cache.h"
#include "cloud/oriented_plane_query.h"
#include "core/result_codes.h"

namespace {
// The expression a node is filtered with: the selection's expression AND `extra`, with the slicing
// plane appended when asked. Null with `hr` S_FALSE when there is none.
std::unique_ptr<ZubPCBooleanAST> FilterExpression(const ZubPCAcceleratorImpl::Selection& selection,
                                                  const ZubPCBooleanAST* extra, bool withSlicing, HRESULT& hr) {
    hr = S_OK;
    std::unique_ptr<ZubPCBooleanAST> cloud(selection.expression ? selection.expression->Clone() : nullptr);
    std::unique_ptr<ZubPCBooleanAST> own(extra ? extra->Clone() : nullptr);
    if ((selection.expression && !cloud) || (extra && !own)) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
    std::unique_ptr<ZubPCBooleanAST> tree;
    if (cloud && own) {
        tree.reset(new (std::nothrow) ZubPCBooleanASTBinaryOp(cloud.get(), own.get(), ZubPCIQuery::ZUBPC_AND));
        if (!tree) {
            hr = E_OUTOFMEMORY;
            return nullptr;
        }
        cloud.release();
        own.release();
    } else {
        tree = cloud ? std::move(cloud) : std::move(own);
    }
    if (withSlicing && selection.slicing) {
        ZubPCBooleanAST* raw = tree.release();
        hr = AppendQueryToExpression(selection.slicing.get(), raw);
        tree.reset(raw);
        if (FAILED(hr)) return nullptr;
    }
    if (!tree) hr = S_FALSE;
    return tree;
}
}  // namespace

int32_t ZubPCAcceleratorImpl::FilterNodePoints(const char* records, ZubPointCloudNode& node,
                                               const ZubPCBooleanAST* extra, std::vector<char>& kept,
                                               std::vector<bool>& mask, bool withSlicing) {
    return FilterNodePoints(GetSelection(), records, node, extra, kept, mask, withSlicing);
}

int32_t ZubPCAcceleratorImpl::FilterNodePoints(const char* records, ZubPointCloudNode& node,
                                               const ZubPCBooleanAST* extra, bool withSlicing) {
    return FilterNodePoints(GetSelection(), records, node, extra, m_filteredRecords, m_pointMask, withSlicing);
}

int32_t ZubPCAcceleratorImpl::FilterNodePoints(const Selection& selection, const char* records,
                                               ZubPointCloudNode& node, const ZubPCBooleanAST* extra,
                                               std::vector<char>& kept, std::vector<bool>& mask, bool withSlicing) {
    HRESULT hr = S_OK;
    std::unique_ptr<ZubPCBooleanAST> tree = FilterExpression(selection, extra, withSlicing, hr);
    if (!tree) return FAILED(hr) ? hr : S_FALSE;
    ZubPCBooleanAST* root = tree.release();
    ZubPCBooleanAST::RemovedSet removed;
    ZubPCBooleanValue value = ZUBPC_BOOLEAN_UNKNOWN;
    hr = root->Simplify(&node, value, removed, root);
    // The removed nodes were detached from each other and from what is left of the tree.
    for (ZubPCBooleanAST* gone : removed) delete gone;
    tree.reset(root);
    if (FAILED(hr)) return hr;
    if (!m_pointPageCache) return ZUBPCOPERATOR_E_NO_OCTREE_CACHE;

    const ZubPCMetaDataInfo& layout = m_pointPageCache->GetLayout();
    const uint32_t recordSize = layout.GetTotalMetaDataSize();
    const uint64_t count = node.GetClusterPoints();
    if (value == ZUBPC_BOOLEAN_FALSE) {
        mask.assign(count, false);
        kept.clear();
        node = MakeNodeHandle(node.GetId(), 0, node.GetFirstPoint());
        return S_OK;
    }
    if (value == ZUBPC_BOOLEAN_TRUE || !tree) {
        mask.assign(count, true);
        kept.assign(records, records + count * recordSize);
        return S_OK;
    }
    ZubPCBooleanExpressionEvaluator evaluator(*this, layout, tree.get());
    // A preparation that fails (a metadata missing from the layout) would make every point fail
    // silently: it is reported instead.
    ZUB_RETURN_IF_FAILED(evaluator.InitializeQueries(node));
    mask.assign(count, false);
    kept.resize(count * recordSize);
    uint64_t keptCount = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!evaluator.EvaluateExpression(records, static_cast<uint32_t>(i), recordSize)) continue;
        mask[i] = true;
        std::memcpy(kept.data() + keptCount * recordSize, records + i * recordSize, recordSize);
        ++keptCount;
    }
    kept.resize(keptCount * recordSize);
    node = MakeNodeHandle(node.GetId(), keptCount, node.GetFirstPoint());
    return S_OK;
}
