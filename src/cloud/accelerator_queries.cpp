// The accelerator implementation's selection: changes of the cloud's query expression and of its
// slicing plane, the effective expression they make together, and the point set of a query.
#include <memory>
#include <new>

#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/lod_cache_control.h"
#include "cloud/octree_cache.h"
#include "cloud/oriented_plane_query.h"
#include "cloud/point_set.h"
#include "cloud/query_expression.h"
#include "core/result_codes.h"

// ---- the selection ----

std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> ZubPCAcceleratorImpl::GetSlicingQuery() const {
    std::lock_guard lock(m_slicingMutex);
    return m_slicingQuery;
}

ZubPCAcceleratorImpl::Selection ZubPCAcceleratorImpl::GetSelection() const {
    return {GetQueryExpression(), GetSlicingQuery()};
}

std::unique_ptr<ZubPCBooleanAST> ZubPCAcceleratorImpl::MakeEffectiveExpression(const ZubPCBooleanAST* expression,
                                                                              ZubPCIQuery* slicing, bool* failed) {
    if (failed) *failed = false;
    ZubPCBooleanAST* tree = expression ? expression->Clone() : nullptr;
    if (expression && !tree) {
        if (failed) *failed = true;
        return nullptr;
    }
    if (slicing && FAILED(AppendQueryToExpression(slicing, tree))) {
        delete tree;
        if (failed) *failed = true;
        return nullptr;
    }
    return std::unique_ptr<ZubPCBooleanAST>(tree);
}

void ZubPCAcceleratorImpl::PublishSlicingQuery(std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> query) {
    {
        std::lock_guard lock(m_slicingMutex);
        m_slicingQuery.swap(query);
    }
    // `query` holds the replaced plane: released here, or later by the last walk still using it.
}

void ZubPCAcceleratorImpl::ClearReleasedPages() {
    if (m_pointPageCache) m_pointPageCache->ClearReleased();
}

HRESULT ZubPCAcceleratorImpl::ChangeSelection(bool dirtify, bool fromCurrent,
                                              const std::function<HRESULT(ZubPCBooleanAST*&)>& change) {
    std::lock_guard changing(m_selectionChangeMutex);
    bool failed = false;
    const std::unique_ptr<ZubPCBooleanAST> previous =
        MakeEffectiveExpression(GetQueryExpression().get(), GetSlicingQuery().get(), &failed);
    if (failed) return E_OUTOFMEMORY;
    const HRESULT hr = ChangeQueryExpression(false, fromCurrent, change);
    if (SUCCEEDED(hr) && dirtify) {
        DirtifyImpactedNodes(previous.get());
        UpdateTimeStampDirtyPC();
    }
    return hr;
}

// ---- query changes ----

void ZubPCAcceleratorImpl::AddQuery(ZubPCIQuery* query, bool dirtify) {
    ClearReleasedPages();
    if (!query) return;
    ChangeSelection(dirtify, true, [query](ZubPCBooleanAST*& tree) { return AppendQueryToExpression(query, tree); });
}

HRESULT ZubPCAcceleratorImpl::RemoveQuery(ZubPCIQuery* query, bool dirtify) {
    ClearReleasedPages();
    if (!HasQueries()) return S_FALSE;
    ZUB_RETURN_IF_FAILED(AbortLODCache());
    return ChangeSelection(dirtify, true,
                           [query](ZubPCBooleanAST*& tree) { return RemoveQueryFromExpression(query, tree); });
}

HRESULT ZubPCAcceleratorImpl::SetQueryExpression(ZubPCIQueryExpression& expression, bool dirtify) {
    ClearReleasedPages();
    // The client's expression computes outside the change lock: it may call back into the cloud.
    const HRESULT computed = expression.ComputeBooleanAST();
    if (FAILED(computed)) return computed;
    const ZubPCBooleanAST* source = expression.GetBooleanAST();
    // Owned here until the change takes it, so that a change that fails before it frees it.
    const auto copy = std::make_shared<std::unique_ptr<ZubPCBooleanAST>>(source ? source->Clone() : nullptr);
    if (source && !*copy) return E_OUTOFMEMORY;
    const HRESULT hr = ChangeSelection(dirtify, false, [copy](ZubPCBooleanAST*& tree) {
        tree = copy->release();
        return S_OK;
    });
    return FAILED(hr) ? hr : computed;
}

HRESULT ZubPCAcceleratorImpl::ClearQueries(bool dirtify) {
    ClearReleasedPages();
    return ChangeSelection(dirtify, false, [](ZubPCBooleanAST*&) { return S_OK; });
}

HRESULT ZubPCAcceleratorImpl::AbortLODCache() {
    if (!m_lodCacheControl) return S_FALSE;
    ZubPCLODCacheLock lock(m_lodCacheControl);
    HRESULT hr = m_lodCacheControl->Abort();
    if (SUCCEEDED(hr)) hr = m_lodCacheControl->Wait();
    return hr;
}

// ---- the slicing plane ----

void ZubPCAcceleratorImpl::SetSlicingPlane(const JexMathVector& normal, double distance, double sizeX, double sizeY,
                                           double sizeZ) {
    std::lock_guard changing(m_selectionChangeMutex);
    bool failed = false;
    const std::unique_ptr<ZubPCBooleanAST> previous =
        MakeEffectiveExpression(GetQueryExpression().get(), GetSlicingQuery().get(), &failed);
    auto* plane = new (std::nothrow) ZubBlockCloudOrientedPlaneQuery(normal, distance);
    if (failed || !plane) {
        if (plane) plane->Release();
        return;
    }
    plane->SetBlockHalfDims(sizeX * 0.5, sizeY * 0.5, sizeZ * 0.5);
    // The shared pointer holds the creator's reference; expressions take references of their own.
    PublishSlicingQuery(std::shared_ptr<ZubBlockCloudOrientedPlaneQuery>(
        plane, [](ZubBlockCloudOrientedPlaneQuery* q) { q->Release(); }));
    DirtifyImpactedNodes(previous.get());
}

void ZubPCAcceleratorImpl::RemoveSlicingPlane() {
    std::lock_guard changing(m_selectionChangeMutex);
    const std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> slicing = GetSlicingQuery();
    if (!slicing) return;
    bool failed = false;
    const std::unique_ptr<ZubPCBooleanAST> previous =
        MakeEffectiveExpression(GetQueryExpression().get(), slicing.get(), &failed);
    if (failed) return;
    PublishSlicingQuery(nullptr);
    DirtifyImpactedNodes(previous.get());
}

// ---- the point set of a query ----

HRESULT ZubPCAcceleratorImpl::Query(ZubPointSet*& set) {
    set = nullptr;
    if (!m_pointPageCache) return ZUBPCQUERY_E_NO_OCTREE_CACHE;
    {
        std::lock_guard lock(GetMutex());
        ZubPCOctreeCache& cache = *m_pointPageCache;
        ZubPCMetaDataInfo& layout = cache.GetLayout();
        bool registered = false;
        if (const std::shared_ptr<const ZubPCBooleanAST> expression = GetQueryExpression()) {
            std::vector<ZubPCIQuery*> queries;
            ZUB_RETURN_IF_FAILED(ListQueriesFromBooleanExpression(expression.get(), queries));
            const ZubPCMetaDataInfo& cloudLayout = GetMetaDataInfo();
            for (ZubPCIQuery* query : queries) {
                for (uint32_t m = 0; m < query->GetNumberOfMetadata(); ++m) {
                    const std::string& name = query->GetMetaName(m).str();
                    if (layout.IsRegistered(name) || !cloudLayout.IsRegistered(name)) continue;
                    ZUB_RETURN_IF_FAILED(layout.RegisterMetaData(name, cloudLayout.GetMetaDataSize(name)));
                    registered = true;
                }
            }
        }
        const bool fits = !registered && cache.SetAsynchronous(false, false) && !cache.IsInterleaved() &&
                          cache.GetLevels() == 1 && !cache.CastsToFloat() && !cache.Translates();
        // An empty layout has nothing to configure: the walks that read the set configure the cache.
        if (!fits && layout.GetMetaDataCount() > 0) ZUB_RETURN_IF_FAILED(cache.Reconfigure(0, 0, 0, 0, 0, 1));
    }
    auto* proxy = new (std::nothrow) ZubPCQueryProxyImpl(*this);
    if (!proxy) return E_OUTOFMEMORY;
    proxy->SetPointCount(CEnd(zubpc::kPositionMetaName).Position() - CBegin(zubpc::kPositionMetaName).Position());
    return CreatePointSet(set, proxy);
}

// ---- what the caches hold and load ----

std::vector<std::string> ZubPCAcceleratorImpl::GetCacheMetaDataNames() const {
    std::vector<std::string> names;
    if (!m_pointPageCache) return names;
    const ZubPCMetaDataInfo& layout = m_pointPageCache->GetLayout();
    for (uint32_t m = 0; m < layout.GetMetaDataCount(); ++m) names.emplace_back(layout.GetMetaDataName(m));
    return names;
}

bool ZubPCAcceleratorImpl::Loading() const {
    if (m_pointPageCache && m_pointPageCache->IsBusy()) return true;
    {
        std::lock_guard lock(m_nodeSetMutex);
        if (!m_pendingNodes.empty()) return true;
    }
    if (m_lodNodeCache) return !m_lodNodeCache->IsReady();
    if (m_lodCacheControl) return m_lodCacheControl->NeedsUpdate();
    return false;
}
