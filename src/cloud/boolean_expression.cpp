#include "cloud/boolean_expression.h"

#include <new>

#include "core/result_codes.h"

namespace {
// Combines a new node of `query` with the tree by `op`; NOT appends as AND NOT(query).
HRESULT AppendWithOperator(ZubPCIQuery* query, ZubPCIQuery::BitwiseOperator op, ZubPCBooleanAST*& tree) {
    ZubPCBooleanAST* operand = new (std::nothrow) ZubPCBooleanASTQueryVal(query);
    if (!operand) return E_OUTOFMEMORY;
    if (op == ZubPCIQuery::ZUBPC_NOT) {
        ZubPCBooleanAST* negation = new (std::nothrow) ZubPCBooleanASTUnaryNotOp(operand);
        if (!negation) {
            delete operand;
            return E_OUTOFMEMORY;
        }
        operand = negation;
        op = ZubPCIQuery::ZUBPC_AND;
    }
    if (!tree) {
        tree = operand;
        return S_OK;
    }
    ZubPCBooleanAST* combined = new (std::nothrow) ZubPCBooleanASTBinaryOp(tree, operand, op);
    if (!combined) {
        delete operand;
        return E_OUTOFMEMORY;
    }
    tree = combined;
    return S_OK;
}

// Appends the non-null queries to a fresh tree; on a failure the part built so far is deleted.
template <class Pairs, class Split>
HRESULT BuildFromQueries(const Pairs& queries, Split&& split, ZubPCBooleanAST*& tree) {
    ZubPCBooleanAST* built = nullptr;
    for (const auto& entry : queries) {
        const auto [op, query] = split(entry);
        if (!query) continue;
        const HRESULT hr = AppendWithOperator(query, op, built);
        if (FAILED(hr)) {
            delete built;
            return hr;
        }
    }
    tree = built;
    return S_OK;
}

// The first query node of `query`, looking through NOT and binary nodes, left before right.
ZubPCBooleanASTQueryVal* FindQueryNode(ZubPCBooleanAST* node, const ZubPCIQuery* query) {
    if (!node) return nullptr;
    if (node->IsQueryVal()) {
        auto* q = static_cast<ZubPCBooleanASTQueryVal*>(node);
        return q->GetQuery() == query ? q : nullptr;
    }
    if (node->IsUnaryNotOp()) return FindQueryNode(static_cast<ZubPCBooleanASTUnaryNotOp*>(node)->GetChild(), query);
    if (node->IsBinaryOp()) {
        auto* b = static_cast<ZubPCBooleanASTBinaryOp*>(node);
        if (ZubPCBooleanASTQueryVal* found = FindQueryNode(b->GetLeftChild(), query)) return found;
        return FindQueryNode(b->GetRightChild(), query);
    }
    return nullptr;
}

template <class Out, class Pick>
HRESULT ListInto(const ZubPCBooleanAST* tree, Out& out, Pick&& pick) {
    if (!tree) return ZUBPCQUERY_E_NO_BOOLEAN_AST;
    ZubPCBooleanAST::QueryList pairs;
    const HRESULT hr = tree->AddToList(pairs);
    for (const auto& pair : pairs) out.push_back(pick(pair));
    return hr;
}
}  // namespace

HRESULT AppendQueryToExpression(ZubPCIQuery* query, ZubPCBooleanAST*& tree) {
    if (!query) return ZUBPCQUERY_E_NO_QUERY;
    return AppendWithOperator(query, query->GetOperator(), tree);
}

HRESULT RemoveQueryFromExpression(ZubPCIQuery* query, ZubPCBooleanAST*& tree) {
    ZubPCBooleanAST* path = FindQueryNode(tree, query);
    if (!path) return S_FALSE;
    // Up through the NOT nodes above the query node to the binary node that holds them.
    while (path->GetParent() && path->GetParent()->IsUnaryNotOp()) path = path->GetParent();
    auto* binary = static_cast<ZubPCBooleanASTBinaryOp*>(path->GetParent());
    if (!binary) {
        delete tree;
        tree = nullptr;
        return S_OK;
    }
    ZubPCBooleanAST* survivor = binary->GetLeftChild() == path ? binary->GetRightChild() : binary->GetLeftChild();
    ZubPCBooleanAST* above = binary->GetParent();
    if (above) {
        ZUB_RETURN_IF_FAILED(above->ReplaceChild(binary, survivor));
    } else {
        tree = survivor;
    }
    binary->ReplaceChild(survivor, nullptr);  // detached, so that the delete spares it
    if (survivor) survivor->SetParent(above);
    delete binary;
    return S_OK;
}

ZubPCIQuery::ClassifyResult ClassifyExpression(const ZubPCBooleanAST* tree, const ZubPointCloudNode& node) {
    if (!tree) return ZubPCIQuery::ZUBPC_CLASS_INSIDE;
    ZubPCBooleanAST* root = tree->Clone();
    if (!root) return ZubPCIQuery::ZUBPC_CLASS_PARTIAL;
    ZubPCBooleanAST::RemovedSet removed;
    ZubPCBooleanValue value = ZUBPC_BOOLEAN_UNKNOWN;
    const HRESULT hr = root->Simplify(&node, value, removed, root);
    // The removed nodes were detached from each other and from what is left of the clone.
    for (ZubPCBooleanAST* gone : removed) delete gone;
    delete root;
    if (FAILED(hr)) return ZubPCIQuery::ZUBPC_CLASS_PARTIAL;
    if (value == ZUBPC_BOOLEAN_TRUE) return ZubPCIQuery::ZUBPC_CLASS_INSIDE;
    if (value == ZUBPC_BOOLEAN_FALSE) return ZubPCIQuery::ZUBPC_CLASS_OUTSIDE;
    return ZubPCIQuery::ZUBPC_CLASS_PARTIAL;
}

HRESULT CreateBooleanExpressionFromQueries(const std::vector<ZubPCIQuery*>& queries, ZubPCBooleanAST*& tree) {
    return BuildFromQueries(
        queries,
        [](ZubPCIQuery* q) { return std::pair{q ? q->GetOperator() : ZubPCIQuery::ZUBPC_AND, q}; }, tree);
}

HRESULT CreateBooleanExpressionFromQueries(
    const std::vector<std::pair<ZubPCIQuery::BitwiseOperator, ZubPCIQuery*>>& queries, ZubPCBooleanAST*& tree) {
    return BuildFromQueries(queries, [](const auto& pair) { return pair; }, tree);
}

HRESULT ListQueriesFromBooleanExpression(const ZubPCBooleanAST* tree, std::vector<ZubPCIQuery*>& queries) {
    return ListInto(tree, queries, [](const auto& pair) { return pair.second; });
}

HRESULT ListQueriesFromBooleanExpression(
    const ZubPCBooleanAST* tree, std::vector<std::pair<ZubPCIQuery::BitwiseOperator, ZubPCIQuery*>>& queries) {
    return ListInto(tree, queries, [](const auto& pair) { return pair; });
}
