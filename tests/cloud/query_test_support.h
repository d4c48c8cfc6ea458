#pragma once
// Client-side queries for the expression and evaluator tests: a query whose class and point answer
// the test chooses, which records what it was asked and reports its destruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/boolean_ast.h"
#include "cloud/boolean_expression.h"
#include "cloud/query.h"
#include "cloud/query_expression.h"

namespace qtest {

// The postfix text of a tree; empty for none.
inline std::string Text(const ZubPCBooleanAST* tree) {
    std::string text;
    if (tree && FAILED(tree->AppendToString(text))) return "(failed) " + text;
    return text;
}

// The query's reference count, left as it was.
inline uint32_t RefCount(ZubPCIQuery* query) {
    query->AddRef();
    return query->Release();
}

// Checks that only the creator's reference is left, then gives it back.
inline void ReleaseLast(ZubPCIQuery* query) {
    EXPECT_EQ(RefCount(query), 1u);
    query->Release();
}

class ProbeQuery : public ZubPCIQuery {
public:
    ProbeQuery(std::vector<JexUnicodeString> names, BitwiseOperator op, ClassifyResult cls = ZUBPC_CLASS_PARTIAL,
               int* destroyed = nullptr)
        : ZubPCIQuery(std::move(names), op), classification(cls), m_destroyed(destroyed) {}
    ProbeQuery(const char* name, BitwiseOperator op, ClassifyResult cls = ZUBPC_CLASS_PARTIAL, int* destroyed = nullptr)
        : ZubPCIQuery(name, op), classification(cls), m_destroyed(destroyed) {}

    using ZubPCIQuery::ClassifyNode;
    using ZubPCIQuery::Satisfy;
    ClassifyResult ClassifyNode(const double*, const double*) const override { return classification; }
    ClassifyResult ClassifyNode(const ZubPointCloudNode&) const override { return classification; }
    // The single-value form: `test` decides, every call is recorded.
    bool Satisfy(const char* data, uint32_t size) const override {
        ++calls;
        if (log) log->push_back(label);
        seen.assign(data ? data : "", data ? size : 0);
        seenSize = size;
        return test ? test(data, size) : false;
    }
    HRESULT Reset() override {
        ++resets;
        return resetAnswer;
    }
    void SetQueryCost(Cost cost) { SetCost(cost); }

    ClassifyResult classification;
    std::function<bool(const char*, uint32_t)> test;
    std::vector<std::string>* log = nullptr;  // shared by queries to record their order
    std::string label;
    HRESULT resetAnswer = S_FALSE;
    mutable int calls = 0;
    mutable std::string seen;
    mutable uint32_t seenSize = 0;
    int resets = 0;

protected:
    ~ProbeQuery() override {
        if (m_destroyed) ++*m_destroyed;
    }

private:
    int* m_destroyed;
};

// An expression whose computation the test chooses: a tree of the one query (none for null) and
// the given answer, or only the answer when it is a failure.
class ChosenExpression : public ZubPCIQueryExpression {
public:
    ChosenExpression(ZubPCIQuery* query, HRESULT answer) : m_query(query), m_answer(answer) {}
    HRESULT ComputeBooleanAST() override {
        if (FAILED(m_answer)) return m_answer;
        ZubPCBooleanAST* tree = nullptr;
        if (m_query && FAILED(AppendQueryToExpression(m_query, tree))) return E_FAIL;
        SetBooleanAST(tree);
        return m_answer;
    }

private:
    ZubPCIQuery* m_query;
    HRESULT m_answer;
};

}  // namespace qtest
