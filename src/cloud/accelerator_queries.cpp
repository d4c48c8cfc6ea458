// The accelerator implementation's changes of the cloud's query expression.
#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/query_expression.h"
#include "core/result_codes.h"

void ZubPCAcceleratorImpl::AddQuery(ZubPCIQuery* query, bool dirtify) {
    if (!query) return;
    ChangeQueryExpression(dirtify, true, [query](ZubPCBooleanAST*& tree) { return AppendQueryToExpression(query, tree); });
}

HRESULT ZubPCAcceleratorImpl::RemoveQuery(ZubPCIQuery* query, bool dirtify) {
    if (!HasQueries()) return S_FALSE;
    ZUB_RETURN_IF_FAILED(AbortLODCache());
    return ChangeQueryExpression(dirtify, true,
                                 [query](ZubPCBooleanAST*& tree) { return RemoveQueryFromExpression(query, tree); });
}

HRESULT ZubPCAcceleratorImpl::SetQueryExpression(ZubPCIQueryExpression& expression, bool dirtify) {
    // The client's expression computes outside the change lock: it may call back into the cloud.
    const HRESULT computed = expression.ComputeBooleanAST();
    if (FAILED(computed)) return computed;
    const ZubPCBooleanAST* source = expression.GetBooleanAST();
    ZubPCBooleanAST* copy = source ? source->Clone() : nullptr;
    if (source && !copy) return E_OUTOFMEMORY;
    const HRESULT hr = ChangeQueryExpression(dirtify, false, [copy](ZubPCBooleanAST*& tree) {
        tree = copy;
        return S_OK;
    });
    return FAILED(hr) ? hr : computed;
}

HRESULT ZubPCAcceleratorImpl::ClearQueries(bool dirtify) {
    return ChangeQueryExpression(dirtify, false, [](ZubPCBooleanAST*&) { return S_OK; });
}

HRESULT ZubPCAcceleratorImpl::AbortLODCache() {
    // Nothing to stop while the cloud has no LOD cache.
    return S_FALSE;
}
