// Query expressions: the postfix expression's trees and the references its operands hold, and the
// error iterator.
#include "cloud/query_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cloud/query_test_support.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using qtest::ProbeQuery;
using qtest::RefCount;

// One postfix token of a test: an operand (the index of a query) or an operator.
using Token = std::variant<int, Q::BitwiseOperator>;

struct PostfixCase {
    const char* what;
    std::vector<Token> tokens;
    HRESULT hr;
    const char* text;  // of the computed tree
};

const PostfixCase kCases[] = {
    {"A B AND C NOT OR", {0, 1, Q::ZUBPC_AND, 2, Q::ZUBPC_NOT, Q::ZUBPC_OR}, S_OK, "query query AND query NOT OR "},
    {"A NOT", {0, Q::ZUBPC_NOT}, S_OK, "query NOT "},
    {"A B XOR C AND", {0, 1, Q::ZUBPC_XOR, 2, Q::ZUBPC_AND}, S_OK, "query query XOR query AND "},
    {"A B: two trees left", {0, 1}, ZUBPCQUERY_E_NO_QUERY, ""},
    {"AND alone", {Q::ZUBPC_AND}, ZUBPCQUERY_E_NO_QUERY, ""},
    {"A AND: one operand short", {0, Q::ZUBPC_AND}, ZUBPCQUERY_E_NO_QUERY, ""},
    {"NOT alone", {Q::ZUBPC_NOT}, ZUBPCQUERY_E_NO_QUERY, ""},
    {"no tokens", {}, ZUBPCQUERY_E_NO_QUERY, ""},
    {"an unknown operator", {0, 1, static_cast<Q::BitwiseOperator>(9)}, ZUBPCQUERY_E_NO_QUERY, ""},
};

TEST(QueryReversePolishExpression, TreesFromPostfixLists) {
    for (const PostfixCase& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<ProbeQuery*> queries;
        for (const char* name : {"A", "B", "C"}) queries.push_back(new ProbeQuery(name, Q::ZUBPC_AND));
        {
            ZubPCQueryReversePolishExpression expression;
            for (const Token& t : c.tokens) {
                if (const int* operand = std::get_if<int>(&t)) {
                    queries[*operand]->AddRef();  // the reference the expression takes over
                    expression.PushBackOperand(queries[*operand]);
                } else {
                    expression.PushBackOperator(std::get<Q::BitwiseOperator>(t));
                }
            }
            EXPECT_EQ(expression.GetBooleanAST(), nullptr);
            EXPECT_EQ(expression.ComputeBooleanAST(), c.hr);
            EXPECT_EQ(qtest::Text(expression.GetBooleanAST()), c.text);
            EXPECT_EQ(SUCCEEDED(c.hr), expression.GetBooleanAST() != nullptr);
            EXPECT_EQ(expression.GetErrorIterator(), nullptr);
            // A second computation gives the same tree and takes no reference twice.
            EXPECT_EQ(expression.ComputeBooleanAST(), c.hr);
            EXPECT_EQ(qtest::Text(expression.GetBooleanAST()), c.text);
        }
        for (ProbeQuery* q : queries) {
            qtest::ReleaseLast(q);
        }
    }
}

TEST(QueryReversePolishExpression, OperandOrderOfBinaryOperators) {
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* b = new ProbeQuery("B", Q::ZUBPC_AND);
    auto* expression = new ZubPCQueryReversePolishExpression;
    expression->PushBackOperand(a);  // the creators' references pass to the expression
    expression->PushBackOperand(b);
    expression->PushBackOperator(Q::ZUBPC_XOR);
    ASSERT_EQ(expression->ComputeBooleanAST(), S_OK);
    auto* top = static_cast<ZubPCBooleanASTBinaryOp*>(expression->GetBooleanAST());
    EXPECT_EQ(top->GetOperator(), Q::ZUBPC_XOR);
    EXPECT_EQ(static_cast<ZubPCBooleanASTQueryVal*>(top->GetLeftChild())->GetQuery(), a);
    EXPECT_EQ(static_cast<ZubPCBooleanASTQueryVal*>(top->GetRightChild())->GetQuery(), b);
    EXPECT_EQ(RefCount(a), 2u);  // the token's and the tree's
    // Giving back the operands leaves the tree's references; doing it again changes nothing.
    expression->ReleaseOperands();
    expression->ReleaseOperands();
    EXPECT_EQ(RefCount(a), 1u);
    // A tree kept by a holder outlives the expression.
    std::unique_ptr<ZubPCBooleanAST> kept(top->Clone());
    a->AddRef();
    delete expression;
    EXPECT_EQ(RefCount(a), 2u);
    kept.reset();
    EXPECT_EQ(a->Release(), 0u);
    // An expression whose operands were given back has nothing left to compute.
    auto* c = new ProbeQuery("C", Q::ZUBPC_AND);
    ZubPCQueryReversePolishExpression released;
    c->AddRef();
    released.PushBackOperand(c);
    released.ReleaseOperands();
    EXPECT_EQ(released.ComputeBooleanAST(), ZUBPCQUERY_E_NO_QUERY);
    qtest::ReleaseLast(c);
    // A null operand makes the list malformed.
    ZubPCQueryReversePolishExpression hollow;
    hollow.PushBackOperand(nullptr);
    EXPECT_EQ(hollow.ComputeBooleanAST(), ZUBPCQUERY_E_NO_QUERY);
}

class CountedError : public ZubPCQueryExpressionError {
public:
    explicit CountedError(int* destroyed) : m_destroyed(destroyed) {}
    ~CountedError() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// A client expression that reports its errors through an iterator.
class FailingExpression : public ZubPCIQueryExpression {
public:
    explicit FailingExpression(int* destroyed) {
        SetErrorIterator(new ZubPCQueryExpressionErrorIterator({new CountedError(destroyed), new CountedError(destroyed)}));
    }
    HRESULT ComputeBooleanAST() override { return ZUBPCQUERY_E_INVALID_BOOLEAN_AST; }
};

TEST(QueryExpressionErrorIterator, WalksAndReleasesItsErrors) {
    int destroyed = 0;
    auto* expression = new FailingExpression(&destroyed);
    EXPECT_EQ(expression->ComputeBooleanAST(), ZUBPCQUERY_E_INVALID_BOOLEAN_AST);
    ZubPCQueryExpressionErrorIterator* it = expression->GetErrorIterator();
    ASSERT_NE(it, nullptr);
    it->Begin();
    ZubPCQueryExpressionError* first = it->Get();
    EXPECT_NE(first, nullptr);
    it->Next();
    ZubPCQueryExpressionError* second = it->Get();
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_FALSE(it->End());
    it->Next();
    EXPECT_TRUE(it->End());
    EXPECT_EQ(it->Get(), nullptr);
    it->Begin();
    EXPECT_EQ(it->Get(), first);
    // The caller's reference keeps the errors after the expression is gone.
    delete expression;
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(it->Release(), 0u);
    EXPECT_EQ(destroyed, 2);

    ZubPCQueryExpressionErrorIterator* none = new ZubPCQueryExpressionErrorIterator;
    EXPECT_TRUE(none->End());
    EXPECT_EQ(none->Get(), nullptr);
    EXPECT_EQ(none->AddRef(), 2u);
    EXPECT_EQ(none->Release(), 1u);
    EXPECT_EQ(none->Release(), 0u);
}

}  // namespace
