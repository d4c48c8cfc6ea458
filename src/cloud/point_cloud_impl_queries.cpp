#include <new>

#include "cloud/boolean_expression.h"
#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"

std::shared_ptr<const ZubPCBooleanAST> ZubPointCloudImpl::GetQueryExpression() const {
    std::lock_guard lock(m_querySnapshotMutex);
    return m_queryExpression;
}

bool ZubPointCloudImpl::HasQueries() const { return GetQueryExpression() != nullptr; }

HRESULT ZubPointCloudImpl::ResetQueries() {
    const std::shared_ptr<const ZubPCBooleanAST> expression = GetQueryExpression();
    if (!expression) return S_FALSE;
    std::vector<ZubPCIQuery*> queries;
    ZUB_RETURN_IF_FAILED(ListQueriesFromBooleanExpression(expression.get(), queries));
    for (ZubPCIQuery* query : queries) ZUB_RETURN_IF_FAILED(query->Reset());
    return S_OK;
}

HRESULT ZubPointCloudImpl::ChangeQueryExpression(bool dirtify, bool fromCurrent,
                                                 const std::function<HRESULT(ZubPCBooleanAST*&)>& change) {
    std::lock_guard changing(m_queryChangeMutex);
    const std::shared_ptr<const ZubPCBooleanAST> previous = GetQueryExpression();
    ZubPCBooleanAST* tree = nullptr;
    if (fromCurrent && previous) {
        tree = previous->Clone();
        if (!tree) return E_OUTOFMEMORY;
    }
    const HRESULT hr = change(tree);
    if (FAILED(hr)) {
        delete tree;
        return hr;
    }
    std::shared_ptr<const ZubPCBooleanAST> next(tree);
    {
        std::lock_guard lock(m_querySnapshotMutex);
        m_queryExpression.swap(next);
    }
    // `next` now holds the replaced tree: it is freed here, or later by the last walk still on it.
    if (dirtify) {
        DirtifyImpactedNodes(previous.get());
        UpdateTimeStampDirtyPC();
    }
    return hr;
}
