#include "cloud/query_expression.h"

#include <new>
#include <utility>

#include "core/result_codes.h"

ZubPCQueryExpressionError::~ZubPCQueryExpressionError() = default;

// ---- error iterator ----

ZubPCQueryExpressionErrorIterator::ZubPCQueryExpressionErrorIterator(std::vector<ZubPCQueryExpressionError*> errors)
    : m_errors(std::move(errors)) {}

ZubPCQueryExpressionErrorIterator::~ZubPCQueryExpressionErrorIterator() {
    for (ZubPCQueryExpressionError* error : m_errors) delete error;
}

ZubPCQueryExpressionError* ZubPCQueryExpressionErrorIterator::Get() const {
    return m_position < m_errors.size() ? m_errors[m_position] : nullptr;
}

uint32_t ZubPCQueryExpressionErrorIterator::Release() {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// ---- expression base ----

ZubPCIQueryExpression::~ZubPCIQueryExpression() {
    if (m_errors) m_errors->Release();
}

ZubPCQueryExpressionErrorIterator* ZubPCIQueryExpression::GetErrorIterator() const {
    if (m_errors) m_errors->AddRef();
    return m_errors;
}

void ZubPCIQueryExpression::SetErrorIterator(ZubPCQueryExpressionErrorIterator* iterator) {
    if (m_errors) m_errors->Release();
    m_errors = iterator;
}

// ---- postfix expression ----

ZubPCQueryReversePolishExpression::~ZubPCQueryReversePolishExpression() { ReleaseOperands(); }

void ZubPCQueryReversePolishExpression::PushBackOperand(ZubPCIQuery* query) {
    m_tokens.push_back({0, query, ZubPCIQuery::ZUBPC_AND});
}

void ZubPCQueryReversePolishExpression::PushBackOperator(ZubPCIQuery::BitwiseOperator op) {
    m_tokens.push_back({1, nullptr, op});
}

void ZubPCQueryReversePolishExpression::ReleaseOperands() {
    for (Token& token : m_tokens) {
        if (token.kind == 0 && token.query) token.query->Release();
        token.query = nullptr;
    }
}

namespace {
// The nodes of a computation in progress; whatever is left is deleted with it.
class NodeStack {
public:
    NodeStack() = default;
    NodeStack(const NodeStack&) = delete;
    NodeStack& operator=(const NodeStack&) = delete;
    ~NodeStack() {
        for (ZubPCBooleanAST* node : m_nodes) delete node;
    }
    size_t Size() const { return m_nodes.size(); }
    // Takes the node over; false (and the node deleted) when there is none.
    bool Push(ZubPCBooleanAST* node) {
        if (!node) return false;
        m_nodes.push_back(node);
        return true;
    }
    ZubPCBooleanAST* Pop() {
        ZubPCBooleanAST* top = m_nodes.back();
        m_nodes.pop_back();
        return top;
    }

private:
    std::vector<ZubPCBooleanAST*> m_nodes;
};

// Pushes op(popped operands); false for too few operands or an unknown operator.
bool ApplyOperator(ZubPCIQuery::BitwiseOperator op, NodeStack& stack) {
    if (op == ZubPCIQuery::ZUBPC_NOT) {
        if (stack.Size() < 1) return false;
        ZubPCBooleanAST* child = stack.Pop();
        auto* node = new (std::nothrow) ZubPCBooleanASTUnaryNotOp(child);
        if (!node) delete child;
        return stack.Push(node);
    }
    if (op != ZubPCIQuery::ZUBPC_AND && op != ZubPCIQuery::ZUBPC_OR && op != ZubPCIQuery::ZUBPC_XOR) return false;
    if (stack.Size() < 2) return false;
    ZubPCBooleanAST* right = stack.Pop();
    ZubPCBooleanAST* left = stack.Pop();
    auto* node = new (std::nothrow) ZubPCBooleanASTBinaryOp(left, right, op);
    if (!node) {
        delete left;
        delete right;
    }
    return stack.Push(node);
}
}  // namespace

HRESULT ZubPCQueryReversePolishExpression::ComputeBooleanAST() {
    SetBooleanAST(nullptr);
    NodeStack stack;
    for (const Token& token : m_tokens) {
        const bool ok = token.kind == 0 ? token.query && stack.Push(new (std::nothrow) ZubPCBooleanASTQueryVal(token.query))
                                        : ApplyOperator(token.op, stack);
        if (!ok) return ZUBPCQUERY_E_NO_QUERY;
    }
    if (stack.Size() != 1) return ZUBPCQUERY_E_NO_QUERY;
    SetBooleanAST(stack.Pop());
    return S_OK;
}
