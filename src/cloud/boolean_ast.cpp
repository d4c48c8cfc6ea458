#include "cloud/boolean_ast.h"

#include <algorithm>
#include <new>

#include "core/result_codes.h"

namespace {
ZubPCBooleanValue Negate(ZubPCBooleanValue v) {
    if (v == ZUBPC_BOOLEAN_TRUE) return ZUBPC_BOOLEAN_FALSE;
    if (v == ZUBPC_BOOLEAN_FALSE) return ZUBPC_BOOLEAN_TRUE;
    return ZUBPC_BOOLEAN_UNKNOWN;
}

uint32_t CostOf(const ZubPCBooleanAST* node) { return node ? node->GetCost() : 0; }

// Both missing, or both present and equivalent.
bool SameChild(const ZubPCBooleanAST* a, const ZubPCBooleanAST* b) {
    if (!a || !b) return a == b;
    return a->Equivalent(b);
}

// A copy of a child that may be missing; false when the copy could not be made.
bool CloneChild(const ZubPCBooleanAST* child, ZubPCBooleanAST*& copy) {
    copy = child ? child->Clone() : nullptr;
    return !child || copy;
}
}  // namespace

// ---- base ----

ZubPCBooleanAST::~ZubPCBooleanAST() = default;

void ZubPCBooleanAST::Remove(RemovedSet& removed) {
    removed.insert(this);
    m_parent = nullptr;
}

HRESULT ZubPCBooleanAST::ReplaceChild(ZubPCBooleanAST*, ZubPCBooleanAST*) { return ZUBPCQUERY_E_NOTIMPL; }

HRESULT ZubPCBooleanAST::SimplifyChild(const Classifier& how, ZubPCBooleanAST*& field, ZubPCBooleanValue& value,
                                       RemovedSet& removed) {
    return how.byNode ? field->Simplify(how.node, value, removed, field)
                      : field->Simplify(how.min, how.max, value, removed, field);
}

void ZubPCBooleanAST::Settle(RemovedSet& removed, ZubPCBooleanAST*& slot) {
    Remove(removed);
    slot = nullptr;
}

// ---- constants ----

HRESULT ZubPCBooleanASTSimpleVal::AppendToString(std::string& out) const {
    switch (m_value) {
        case ZUBPC_BOOLEAN_UNKNOWN: out += "unknown "; return S_OK;
        case ZUBPC_BOOLEAN_TRUE: out += "true "; return S_OK;
        case ZUBPC_BOOLEAN_FALSE: out += "false "; return S_OK;
    }
    return ZUBPCQUERY_E_INVALID_PARAMETER;
}

HRESULT ZubPCBooleanASTSimpleVal::SimplifyValue(ZubPCBooleanValue& value, RemovedSet& removed,
                                                ZubPCBooleanAST*& slot) {
    value = m_value == ZUBPC_BOOLEAN_TRUE || m_value == ZUBPC_BOOLEAN_FALSE ? m_value : ZUBPC_BOOLEAN_UNKNOWN;
    if (value == ZUBPC_BOOLEAN_UNKNOWN) return S_FALSE;
    Settle(removed, slot);
    return S_OK;
}

HRESULT ZubPCBooleanASTSimpleVal::Simplify(const double*, const double*, ZubPCBooleanValue& value,
                                           RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyValue(value, removed, slot);
}

HRESULT ZubPCBooleanASTSimpleVal::Simplify(const ZubPointCloudNode*, ZubPCBooleanValue& value, RemovedSet& removed,
                                           ZubPCBooleanAST*& slot) {
    return SimplifyValue(value, removed, slot);
}

ZubPCBooleanAST* ZubPCBooleanASTSimpleVal::Clone() const { return new (std::nothrow) ZubPCBooleanASTSimpleVal(m_value); }

bool ZubPCBooleanASTSimpleVal::Equivalent(const ZubPCBooleanAST* other) const {
    return other && other->IsSimpleVal() && static_cast<const ZubPCBooleanASTSimpleVal*>(other)->m_value == m_value;
}

// ---- queries ----

ZubPCBooleanASTQueryVal::BooleanExpressionQueryData::BooleanExpressionQueryData(
    ZubPCIQuery::NodeAccelerator* accel, uint32_t metadataCount)
    : accelerator(accel), data(metadataCount, nullptr), sizes(metadataCount, 0), offsets(metadataCount, 0),
      isString(metadataCount, 0) {}

ZubPCBooleanASTQueryVal::BooleanExpressionQueryData::~BooleanExpressionQueryData() = default;

ZubPCBooleanASTQueryVal::ZubPCBooleanASTQueryVal(ZubPCIQuery* query)
    : ZubPCBooleanAST(ZUBPC_QUERY_VAL, query ? query->GetCost() : 0), m_query(query) {
    if (m_query) m_query->AddRef();
}

ZubPCBooleanASTQueryVal::~ZubPCBooleanASTQueryVal() {
    m_data.reset();  // the accelerator may refer to the query's state
    if (m_query) m_query->Release();
}

HRESULT ZubPCBooleanASTQueryVal::AppendToString(std::string& out) const {
    if (!m_query) return ZUBPCQUERY_E_NO_QUERY;
    out += "query ";
    return S_OK;
}

HRESULT ZubPCBooleanASTQueryVal::SimplifyClass(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed,
                                               ZubPCBooleanAST*& slot) {
    value = ZUBPC_BOOLEAN_UNKNOWN;
    if (!m_query) return ZUBPCQUERY_E_NO_QUERY;
    if (how.byNode && !how.node) return S_FALSE;
    const ZubPCIQuery::ClassifyResult c = how.byNode ? m_query->ClassifyNode(*how.node)
                                                     : m_query->ClassifyNode(how.min, how.max);
    switch (c) {
        case ZubPCIQuery::ZUBPC_CLASS_INSIDE: value = ZUBPC_BOOLEAN_TRUE; break;
        case ZubPCIQuery::ZUBPC_CLASS_OUTSIDE: value = ZUBPC_BOOLEAN_FALSE; break;
        case ZubPCIQuery::ZUBPC_CLASS_PARTIAL: return S_FALSE;
        default: return ZUBPCQUERY_E_INVALID_PARAMETER;
    }
    Settle(removed, slot);
    return S_OK;
}

HRESULT ZubPCBooleanASTQueryVal::Simplify(const double* min, const double* max, ZubPCBooleanValue& value,
                                          RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyClass({min, max, nullptr, false}, value, removed, slot);
}

HRESULT ZubPCBooleanASTQueryVal::Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value,
                                          RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyClass({nullptr, nullptr, node, true}, value, removed, slot);
}

HRESULT ZubPCBooleanASTQueryVal::AddToList(QueryList& list) const {
    if (!m_query) return S_FALSE;
    const ZubPCBooleanAST* parent = GetParent();
    ZubPCIQuery::BitwiseOperator op = ZubPCIQuery::ZUBPC_AND;
    if (parent && parent->IsUnaryNotOp())
        op = ZubPCIQuery::ZUBPC_NOT;
    else if (parent && parent->IsBinaryOp() && !list.empty())
        op = static_cast<const ZubPCBooleanASTBinaryOp*>(parent)->GetOperator();
    list.emplace_back(op, m_query);
    return S_OK;
}

ZubPCBooleanAST* ZubPCBooleanASTQueryVal::Clone() const { return new (std::nothrow) ZubPCBooleanASTQueryVal(m_query); }

bool ZubPCBooleanASTQueryVal::Equivalent(const ZubPCBooleanAST* other) const {
    return other && other->IsQueryVal() && static_cast<const ZubPCBooleanASTQueryVal*>(other)->m_query == m_query;
}

// ---- NOT ----

ZubPCBooleanASTUnaryNotOp::ZubPCBooleanASTUnaryNotOp(ZubPCBooleanAST* child)
    : ZubPCBooleanAST(ZUBPC_UNARY_NOT_OP, CostOf(child)), m_child(child) {
    if (m_child) m_child->SetParent(this);
}

ZubPCBooleanASTUnaryNotOp::~ZubPCBooleanASTUnaryNotOp() { delete m_child; }

HRESULT ZubPCBooleanASTUnaryNotOp::AppendToString(std::string& out) const {
    if (!m_child) return ZUBPCQUERY_E_NO_CHILD_NODE;
    const HRESULT hr = m_child->AppendToString(out);
    out += "NOT ";
    return hr;
}

void ZubPCBooleanASTUnaryNotOp::Remove(RemovedSet& removed) {
    if (m_child) m_child->Remove(removed);
    m_child = nullptr;
    ZubPCBooleanAST::Remove(removed);
}

HRESULT ZubPCBooleanASTUnaryNotOp::ReplaceChild(ZubPCBooleanAST* oldChild, ZubPCBooleanAST* newChild) {
    if (oldChild == newChild || oldChild != m_child) return ZUBPCQUERY_E_NO_BOOLEAN_AST;
    if (oldChild) oldChild->SetParent(nullptr);
    m_child = newChild;
    if (newChild) newChild->SetParent(this);
    SetCost(CostOf(m_child));
    return S_OK;
}

HRESULT ZubPCBooleanASTUnaryNotOp::SimplifyBy(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed,
                                              ZubPCBooleanAST*& slot) {
    value = ZUBPC_BOOLEAN_UNKNOWN;
    if (!m_child) return ZUBPCQUERY_E_NO_CHILD_NODE;
    ZubPCBooleanValue child = ZUBPC_BOOLEAN_UNKNOWN;
    const HRESULT hr = SimplifyChild(how, m_child, child, removed);
    if (FAILED(hr)) return hr;
    value = Negate(child);
    if (value == ZUBPC_BOOLEAN_UNKNOWN) return S_FALSE;
    Settle(removed, slot);
    return S_OK;
}

HRESULT ZubPCBooleanASTUnaryNotOp::Simplify(const double* min, const double* max, ZubPCBooleanValue& value,
                                            RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyBy({min, max, nullptr, false}, value, removed, slot);
}

HRESULT ZubPCBooleanASTUnaryNotOp::Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value,
                                            RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyBy({nullptr, nullptr, node, true}, value, removed, slot);
}

HRESULT ZubPCBooleanASTUnaryNotOp::AddToList(QueryList& list) const {
    return m_child ? m_child->AddToList(list) : ZUBPCQUERY_E_NO_CHILD_NODE;
}

ZubPCBooleanAST* ZubPCBooleanASTUnaryNotOp::Clone() const {
    ZubPCBooleanAST* child = nullptr;
    if (!CloneChild(m_child, child)) return nullptr;
    auto* copy = new (std::nothrow) ZubPCBooleanASTUnaryNotOp(child);
    if (!copy) delete child;
    return copy;
}

bool ZubPCBooleanASTUnaryNotOp::Equivalent(const ZubPCBooleanAST* other) const {
    return other && other->IsUnaryNotOp() && SameChild(m_child, static_cast<const ZubPCBooleanASTUnaryNotOp*>(other)->m_child);
}

// ---- AND, OR, XOR ----

ZubPCBooleanASTBinaryOp::ZubPCBooleanASTBinaryOp(ZubPCBooleanAST* left, ZubPCBooleanAST* right,
                                                 ZubPCIQuery::BitwiseOperator op)
    : ZubPCBooleanAST(ZUBPC_BINARY_OP, std::max(CostOf(left), CostOf(right))),
      m_left(left),
      m_right(right),
      m_operator(op) {
    if (m_left) m_left->SetParent(this);
    if (m_right) m_right->SetParent(this);
}

ZubPCBooleanASTBinaryOp::~ZubPCBooleanASTBinaryOp() {
    delete m_left;
    delete m_right;
}

void ZubPCBooleanASTBinaryOp::UpdateCost() { SetCost(std::max(CostOf(m_left), CostOf(m_right))); }

HRESULT ZubPCBooleanASTBinaryOp::AppendToString(std::string& out) const {
    if (!m_left || !m_right) return ZUBPCQUERY_E_NO_CHILD_NODE;
    ZUB_RETURN_IF_FAILED(m_left->AppendToString(out));
    ZUB_RETURN_IF_FAILED(m_right->AppendToString(out));
    switch (m_operator) {
        case ZubPCIQuery::ZUBPC_AND: out += "AND "; return S_OK;
        case ZubPCIQuery::ZUBPC_OR: out += "OR "; return S_OK;
        case ZubPCIQuery::ZUBPC_XOR: out += "XOR "; return S_OK;
        default: return ZUBPCQUERY_E_INVALID_PARAMETER;
    }
}

void ZubPCBooleanASTBinaryOp::Remove(RemovedSet& removed) {
    if (m_left) m_left->Remove(removed);
    if (m_right) m_right->Remove(removed);
    m_left = m_right = nullptr;
    ZubPCBooleanAST::Remove(removed);
}

HRESULT ZubPCBooleanASTBinaryOp::ReplaceChild(ZubPCBooleanAST* oldChild, ZubPCBooleanAST* newChild) {
    if (oldChild == newChild) return S_FALSE;
    ZubPCBooleanAST** field = m_left == oldChild ? &m_left : (m_right == oldChild ? &m_right : nullptr);
    if (!field) return ZUBPCQUERY_E_NO_CHILD_NODE;
    if (oldChild) oldChild->SetParent(nullptr);
    *field = newChild;
    if (newChild) newChild->SetParent(this);
    UpdateCost();
    return S_OK;
}

ZubPCBooleanASTBinaryOp::Outcome ZubPCBooleanASTBinaryOp::Decide(ZubPCBooleanValue l, ZubPCBooleanValue r) const {
    constexpr auto T = ZUBPC_BOOLEAN_TRUE, F = ZUBPC_BOOLEAN_FALSE, U = ZUBPC_BOOLEAN_UNKNOWN;
    switch (m_operator) {
        case ZubPCIQuery::ZUBPC_AND:
            if (l == F || r == F) return Outcome::kFalse;
            if (l == T && r == T) return Outcome::kTrue;
            if (l == T) return Outcome::kRight;
            return r == T ? Outcome::kLeft : Outcome::kUnchanged;
        case ZubPCIQuery::ZUBPC_OR:
            if (l == T || r == T) return Outcome::kTrue;
            if (l == F && r == F) return Outcome::kFalse;
            if (l == F) return Outcome::kRight;
            return r == F ? Outcome::kLeft : Outcome::kUnchanged;
        case ZubPCIQuery::ZUBPC_XOR:
            if (l != U && r != U) return l != r ? Outcome::kTrue : Outcome::kFalse;
            if (l == T) return Outcome::kNotRight;
            if (r == T) return Outcome::kNotLeft;
            if (l == F) return Outcome::kRight;
            return r == F ? Outcome::kLeft : Outcome::kUnchanged;
        default:
            return Outcome::kInvalid;
    }
}

HRESULT ZubPCBooleanASTBinaryOp::ReplaceSelf(ZubPCBooleanAST* replacement, RemovedSet& removed,
                                             ZubPCBooleanAST*& slot) {
    if (ZubPCBooleanAST* parent = GetParent()) {
        ZUB_RETURN_IF_FAILED(parent->ReplaceChild(this, replacement));
    } else {
        slot = replacement;
        replacement->SetParent(nullptr);
    }
    if (m_left == replacement) m_left = nullptr;
    if (m_right == replacement) m_right = nullptr;
    Remove(removed);
    return S_FALSE;
}

HRESULT ZubPCBooleanASTBinaryOp::SimplifyBy(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed,
                                            ZubPCBooleanAST*& slot) {
    value = ZUBPC_BOOLEAN_UNKNOWN;
    if (!m_left || !m_right) return ZUBPCQUERY_E_NO_CHILD_NODE;
    ZubPCBooleanValue l = ZUBPC_BOOLEAN_UNKNOWN, r = ZUBPC_BOOLEAN_UNKNOWN;
    ZUB_RETURN_IF_FAILED(SimplifyChild(how, m_left, l, removed));
    ZUB_RETURN_IF_FAILED(SimplifyChild(how, m_right, r, removed));
    const Outcome outcome = Decide(l, r);
    switch (outcome) {
        case Outcome::kTrue:
        case Outcome::kFalse:
            value = outcome == Outcome::kTrue ? ZUBPC_BOOLEAN_TRUE : ZUBPC_BOOLEAN_FALSE;
            Settle(removed, slot);
            return S_OK;
        case Outcome::kUnchanged: return S_FALSE;
        case Outcome::kLeft: return ReplaceSelf(m_left, removed, slot);
        case Outcome::kRight: return ReplaceSelf(m_right, removed, slot);
        case Outcome::kNotLeft:
        case Outcome::kNotRight: {
            ZubPCBooleanAST*& field = outcome == Outcome::kNotLeft ? m_left : m_right;
            auto* negation = new (std::nothrow) ZubPCBooleanASTUnaryNotOp(field);
            if (!negation) return E_OUTOFMEMORY;
            field = nullptr;  // the negation owns it now
            return ReplaceSelf(negation, removed, slot);
        }
        case Outcome::kInvalid: break;
    }
    return ZUBPCQUERY_E_INVALID_PARAMETER;
}

HRESULT ZubPCBooleanASTBinaryOp::Simplify(const double* min, const double* max, ZubPCBooleanValue& value,
                                          RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyBy({min, max, nullptr, false}, value, removed, slot);
}

HRESULT ZubPCBooleanASTBinaryOp::Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value,
                                          RemovedSet& removed, ZubPCBooleanAST*& slot) {
    return SimplifyBy({nullptr, nullptr, node, true}, value, removed, slot);
}

HRESULT ZubPCBooleanASTBinaryOp::AddToList(QueryList& list) const {
    if (!m_left || !m_right) return ZUBPCQUERY_E_NO_CHILD_NODE;
    const HRESULT left = m_left->AddToList(list);
    if (FAILED(left)) return left;
    const HRESULT right = m_right->AddToList(list);
    if (FAILED(right)) return right;
    return left == S_FALSE && right == S_FALSE ? S_FALSE : S_OK;
}

ZubPCBooleanAST* ZubPCBooleanASTBinaryOp::Clone() const {
    ZubPCBooleanAST *right = nullptr, *left = nullptr;
    if (!CloneChild(m_right, right)) return nullptr;
    if (!CloneChild(m_left, left)) {
        delete right;
        return nullptr;
    }
    auto* copy = new (std::nothrow) ZubPCBooleanASTBinaryOp(left, right, m_operator);
    if (!copy) {
        delete left;
        delete right;
    }
    return copy;
}

bool ZubPCBooleanASTBinaryOp::Equivalent(const ZubPCBooleanAST* other) const {
    if (!other || !other->IsBinaryOp()) return false;
    const auto* o = static_cast<const ZubPCBooleanASTBinaryOp*>(other);
    return o->m_operator == m_operator && SameChild(m_left, o->m_left) && SameChild(m_right, o->m_right);
}
