#include "cloud/accelerator_lod_cache.h"

#include <algorithm>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_ast.h"
#include "cloud/boolean_expression_evaluator.h"
#include "cloud/oriented_plane_query.h"
#include "core/result_codes.h"

// ---- seam ----

const ZubPCMetaDataInfo& ZubPCLODCacheCloud::GetLODCacheCloudLayout() const { return m_cloud.GetMetaDataInfo(); }

HRESULT ZubPCLODCacheCloud::FindLODCacheOctreeNode(uint64_t code, int32_t depth, uint64_t& octreeNode) const {
    const ZubNodeCache* nodes = m_cloud.GetNodeCache();
    if (!nodes) return ZUBPCLOD_E_NO_NODE_CACHE;
    const ZubPointCloudNode node = nodes->FindNode(code, depth);
    if (!node.IsValid()) return ZUBPCLOD_E_INVALID_LOD_NODE;
    octreeNode = node.GetId();
    return S_OK;
}

HRESULT ZubPCLODCacheCloud::MakeLODCacheFilter(std::unique_ptr<ZubPCLODPointFilter>& filter) {
    filter.reset();
    // One snapshot, so that the expression and the plane belong to the same selection.
    const ZubPCAcceleratorImpl::Selection selection = m_cloud.GetSelection();
    bool failed = false;
    std::unique_ptr<ZubPCBooleanAST> tree =
        ZubPCAcceleratorImpl::MakeEffectiveExpression(selection.expression.get(), selection.slicing.get(), &failed);
    if (failed) return ZUBPCLOD_E_OUTOFMEMORY;
    if (!tree) return S_FALSE;
    filter.reset(new (std::nothrow) ZubPCLODCacheExpressionFilter(m_cloud, std::move(tree)));
    if (!filter) return ZUBPCLOD_E_OUTOFMEMORY;
    return selection.slicing ? S_OK : S_FALSE;
}

// ---- suspension ----

ZubPCLODCacheReloadGuard::~ZubPCLODCacheReloadGuard() {
    if (m_suspended) ZubPCAcceleratorImpl::ResumeLODCache(*m_cache);
}

HRESULT ZubPCLODCacheReloadGuard::Begin() {
    if (!m_cache) return S_FALSE;
    const HRESULT hr = ZubPCAcceleratorImpl::SuspendLODCache(*m_cache);
    m_suspended = SUCCEEDED(hr);
    return hr;
}

// ---- filter ----

ZubPCLODCacheExpressionFilter::ZubPCLODCacheExpressionFilter(const ZubPCAcceleratorImpl& cloud,
                                                             std::unique_ptr<ZubPCBooleanAST> tree)
    : m_cloud(cloud), m_tree(std::move(tree)) {}

ZubPCLODCacheExpressionFilter::~ZubPCLODCacheExpressionFilter() = default;

HRESULT ZubPCLODCacheExpressionFilter::Apply(uint64_t octreeNode, const ZubPCMetaDataInfo& layout,
                                             const char* records, uint32_t count,
                                             std::vector<uint8_t>& keep) const {
    const ZubNodeCache* nodes = m_cloud.GetNodeCache();
    if (!nodes) return ZUBPCLOD_E_NO_NODE_CACHE;
    const ZubPointCloudNode node = nodes->GetNode(octreeNode);
    // Simplification rewrites the tree: each application works on a clone of its own.
    ZubPCBooleanAST* root = m_tree->Clone();
    if (!root) return ZUBPCLOD_E_OUTOFMEMORY;
    ZubPCBooleanAST::RemovedSet removed;
    ZubPCBooleanValue value = ZUBPC_BOOLEAN_UNKNOWN;
    HRESULT hr = root->Simplify(&node, value, removed, root);
    if (SUCCEEDED(hr)) {
        if (value == ZUBPC_BOOLEAN_FALSE) {
            std::fill(keep.begin(), keep.end(), uint8_t{0});
        } else if (value != ZUBPC_BOOLEAN_TRUE && root) {
            ZubPCBooleanExpressionEvaluator evaluator(m_cloud, layout, root);
            hr = evaluator.InitializeQueries(node);
            const uint32_t stride = layout.GetTotalMetaDataSize();
            for (uint32_t j = 0; SUCCEEDED(hr) && j < count; ++j)
                keep[j] = evaluator.EvaluateExpression(records, j, stride) ? 1 : 0;
        }
    }
    // The detached nodes were cut from each other and from what is left of the clone.
    for (ZubPCBooleanAST* gone : removed) delete gone;
    delete root;
    return hr;
}
