#pragma once
// Query expressions: objects that compute a boolean tree of queries and may describe what went
// wrong. Clouds, traversers and update areas call ComputeBooleanAST and keep a clone of the tree.
// The library's own expression takes its queries and operators in postfix order.
#include <cstdint>
#include <memory>
#include <vector>

#include "cloud/boolean_ast.h"
#include "cloud/query.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

// The base of error descriptions that client expressions report.
class ZUBPC_API ZubPCQueryExpressionError {
public:
    virtual ~ZubPCQueryExpressionError();
};

// A list of errors with a position, reference counted (by one thread at a time: the count is a
// plain counter). It owns its errors and deletes them with itself.
class ZUBPC_API ZubPCQueryExpressionErrorIterator {
public:
    ZubPCQueryExpressionErrorIterator() = default;
    // Takes the listed errors over.
    explicit ZubPCQueryExpressionErrorIterator(std::vector<ZubPCQueryExpressionError*> errors);
    ZubPCQueryExpressionErrorIterator(const ZubPCQueryExpressionErrorIterator&) = delete;
    ZubPCQueryExpressionErrorIterator& operator=(const ZubPCQueryExpressionErrorIterator&) = delete;

    void Begin() { m_position = 0; }
    bool End() const { return m_position >= m_errors.size(); }
    // Null past the end.
    virtual ZubPCQueryExpressionError* Get() const;
    void Next() { ++m_position; }
    uint32_t AddRef() { return ++m_refs; }
    // Deletes the iterator and its errors when the count reaches 0.
    uint32_t Release();

protected:
    virtual ~ZubPCQueryExpressionErrorIterator();

private:
    std::vector<ZubPCQueryExpressionError*> m_errors;
    uint32_t m_position = 0;
    uint32_t m_refs = 1;
};

class ZUBPC_API ZubPCIQueryExpression {
public:
    ZubPCIQueryExpression() = default;
    // An expression owns its tree and one reference to its error iterator: never shared by copies.
    ZubPCIQueryExpression(const ZubPCIQueryExpression&) = delete;
    ZubPCIQueryExpression& operator=(const ZubPCIQueryExpression&) = delete;

    virtual ~ZubPCIQueryExpression();
    virtual HRESULT ComputeBooleanAST() = 0;
    // Still owned by the expression; null before a successful compute.
    virtual ZubPCBooleanAST* GetBooleanAST() const { return m_tree.get(); }
    // With one more reference for the caller, who gives it back with Release; null when there is none.
    virtual ZubPCQueryExpressionErrorIterator* GetErrorIterator() const;

protected:
    // Takes the tree over, deleting the one before.
    void SetBooleanAST(ZubPCBooleanAST* tree) { m_tree.reset(tree); }
    // Takes the caller's reference over, giving back the one before.
    void SetErrorIterator(ZubPCQueryExpressionErrorIterator* iterator);

private:
    std::unique_ptr<ZubPCBooleanAST> m_tree;
    ZubPCQueryExpressionErrorIterator* m_errors = nullptr;
};

// An expression given as operands and operators in postfix order: "A B AND C NOT OR" is
// (A AND B) OR NOT(C). Every operand token holds one reference to its query until ReleaseOperands
// or the expression's destruction; the computed tree takes references of its own, so an expression
// may be computed again and released in any order.
class ZUBPC_API ZubPCQueryReversePolishExpression : public ZubPCIQueryExpression {
public:
    ZubPCQueryReversePolishExpression() = default;
    ~ZubPCQueryReversePolishExpression() override;

    // Takes the caller's reference over (no AddRef). A null operand makes the list malformed.
    void PushBackOperand(ZubPCIQuery* query);
    void PushBackOperator(ZubPCIQuery::BitwiseOperator op);
    // Gives back every operand's reference; the tree keeps its own.
    void ReleaseOperands();
    // ZUBPCQUERY_E_NO_QUERY for a malformed list (an operator short of operands, an empty list, more
    // than one tree left, an unknown operator, an operand already released); the tree is then none.
    HRESULT ComputeBooleanAST() override;

private:
    struct Token {
        uint32_t kind;  // 0 operand, 1 operator
        ZubPCIQuery* query;
        ZubPCIQuery::BitwiseOperator op;
    };
    std::vector<Token> m_tokens;
};
