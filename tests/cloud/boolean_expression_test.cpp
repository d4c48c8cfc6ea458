// Whole expressions: appending, listing, removing and creating from query lists, and classifying
// a node against an expression.
#include "cloud/boolean_expression.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/fake_octree_cloud.h"
#include "cloud/query_test_support.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using qtest::ProbeQuery;
using qtest::RefCount;
using qtest::Text;

struct Queries {
    Queries() : a(new ProbeQuery("A", Q::ZUBPC_AND)), b(new ProbeQuery("B", Q::ZUBPC_NOT)), c(new ProbeQuery("C", Q::ZUBPC_OR)) {}
    ~Queries() {
        for (ProbeQuery* q : {a, b, c}) {
            EXPECT_EQ(RefCount(q), 1u) << q->GetMetaName(0).str();
            q->Release();
        }
    }
    ProbeQuery *a, *b, *c;
};

TEST(BooleanExpression, AppendingLeansLeftAndListsBack) {
    Queries q;
    ZubPCBooleanAST* tree = nullptr;
    EXPECT_EQ(AppendQueryToExpression(nullptr, tree), ZUBPCQUERY_E_NO_QUERY);
    EXPECT_EQ(tree, nullptr);
    for (ZubPCIQuery* query : {static_cast<ZubPCIQuery*>(q.a), static_cast<ZubPCIQuery*>(q.b), static_cast<ZubPCIQuery*>(q.c)})
        EXPECT_EQ(AppendQueryToExpression(query, tree), S_OK);
    EXPECT_EQ(RefCount(q.a), 2u);
    // ((A AND NOT(B)) OR C)
    EXPECT_EQ(Text(tree), "query query NOT AND query OR ");
    auto* top = static_cast<ZubPCBooleanASTBinaryOp*>(tree);
    EXPECT_EQ(top->GetOperator(), Q::ZUBPC_OR);
    auto* inner = static_cast<ZubPCBooleanASTBinaryOp*>(top->GetLeftChild());
    EXPECT_EQ(inner->GetOperator(), Q::ZUBPC_AND);
    EXPECT_EQ(static_cast<ZubPCBooleanASTQueryVal*>(inner->GetLeftChild())->GetQuery(), q.a);

    std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>> pairs;
    EXPECT_EQ(ListQueriesFromBooleanExpression(tree, pairs), S_OK);
    const std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>> expected = {
        {Q::ZUBPC_AND, q.a}, {Q::ZUBPC_NOT, q.b}, {Q::ZUBPC_OR, q.c}};
    EXPECT_EQ(pairs, expected);
    std::vector<ZubPCIQuery*> plain = {q.c};  // appended to, without references
    EXPECT_EQ(ListQueriesFromBooleanExpression(tree, plain), S_OK);
    EXPECT_EQ(plain, (std::vector<ZubPCIQuery*>{q.c, q.a, q.b, q.c}));
    EXPECT_EQ(RefCount(q.c), 2u);
    EXPECT_EQ(ListQueriesFromBooleanExpression(nullptr, plain), ZUBPCQUERY_E_NO_BOOLEAN_AST);
    delete tree;

    // A NOT query on an empty tree.
    tree = nullptr;
    EXPECT_EQ(AppendQueryToExpression(q.b, tree), S_OK);
    EXPECT_TRUE(tree->IsUnaryNotOp());
    pairs.clear();
    EXPECT_EQ(ListQueriesFromBooleanExpression(tree, pairs), S_OK);
    EXPECT_EQ(pairs, (std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>>{{Q::ZUBPC_NOT, q.b}}));
    delete tree;
}

TEST(BooleanExpression, CreatingFromQueryLists) {
    Queries q;
    ZubPCBooleanAST* own = nullptr;
    EXPECT_EQ(CreateBooleanExpressionFromQueries({q.a, nullptr, q.b, q.c}, own), S_OK);
    EXPECT_EQ(Text(own), "query query NOT AND query OR ");
    ZubPCBooleanAST* given = nullptr;
    EXPECT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, q.c}, {Q::ZUBPC_XOR, q.a}, {Q::ZUBPC_NOT, nullptr}},
                                                 given),
              S_OK);
    EXPECT_EQ(Text(given), "query query XOR ");
    ZubPCBooleanAST* empty = nullptr;
    EXPECT_EQ(CreateBooleanExpressionFromQueries(std::vector<ZubPCIQuery*>{}, empty), S_OK);
    EXPECT_EQ(empty, nullptr);
    delete own;
    delete given;
}

TEST(BooleanExpression, RemovingQueries) {
    Queries q;
    // B from (A AND B): A stays, as the root.
    ZubPCBooleanAST* tree = nullptr;
    ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, q.a}, {Q::ZUBPC_AND, q.b}}, tree), S_OK);
    EXPECT_EQ(RemoveQueryFromExpression(q.b, tree), S_OK);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->IsQueryVal());
    EXPECT_EQ(tree->GetParent(), nullptr);
    EXPECT_EQ(RefCount(q.b), 1u);
    // A query that is not there, and an empty tree.
    EXPECT_EQ(RemoveQueryFromExpression(q.c, tree), S_FALSE);
    EXPECT_EQ(Text(tree), "query ");
    EXPECT_EQ(RemoveQueryFromExpression(q.a, tree), S_OK);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(RemoveQueryFromExpression(q.a, tree), S_FALSE);

    // A from NOT(A): nothing is left.
    ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_NOT, q.a}}, tree), S_OK);
    EXPECT_EQ(RemoveQueryFromExpression(q.a, tree), S_OK);
    EXPECT_EQ(tree, nullptr);

    // NOT(B) from ((A AND NOT(B)) OR C): the NOT goes with it and A takes the AND's place.
    ASSERT_EQ(CreateBooleanExpressionFromQueries({q.a, q.b, q.c}, tree), S_OK);
    EXPECT_EQ(RemoveQueryFromExpression(q.b, tree), S_OK);
    EXPECT_EQ(Text(tree), "query query OR ");
    auto* top = static_cast<ZubPCBooleanASTBinaryOp*>(tree);
    EXPECT_EQ(static_cast<ZubPCBooleanASTQueryVal*>(top->GetLeftChild())->GetQuery(), q.a);
    EXPECT_EQ(top->GetLeftChild()->GetParent(), top);
    // Only the first node of a query goes: (C OR A) AND C loses its first C.
    ZubPCBooleanAST* twice = nullptr;
    ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, q.c}, {Q::ZUBPC_OR, q.a}, {Q::ZUBPC_AND, q.c}}, twice),
              S_OK);
    EXPECT_EQ(RemoveQueryFromExpression(q.c, twice), S_OK);
    std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>> pairs;
    EXPECT_EQ(ListQueriesFromBooleanExpression(twice, pairs), S_OK);
    EXPECT_EQ(pairs, (std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>>{{Q::ZUBPC_AND, q.a}, {Q::ZUBPC_AND, q.c}}));
    delete tree;
    delete twice;
}

TEST(BooleanExpression, ClassifyingANodeLeavesTheTreeAlone) {
    qtest::FakeOctreeCloud cloud;
    const ZubPointCloudNode node = cloud.Node(cloud.AddRoot({0, 0, 0}, {1, 1, 1}));
    constexpr auto kIn = Q::ZUBPC_CLASS_INSIDE, kOut = Q::ZUBPC_CLASS_OUTSIDE, kPart = Q::ZUBPC_CLASS_PARTIAL;
    struct Row {
        Q::BitwiseOperator op;
        Q::ClassifyResult a, b, expected;
    };
    const Row rows[] = {
        {Q::ZUBPC_OR, kIn, kPart, kIn},   {Q::ZUBPC_OR, kIn, kOut, kIn},    {Q::ZUBPC_AND, kPart, kIn, kPart},
        {Q::ZUBPC_AND, kOut, kPart, kOut}, {Q::ZUBPC_XOR, kIn, kIn, kOut},   {Q::ZUBPC_XOR, kIn, kOut, kIn},
        {Q::ZUBPC_NOT, kOut, kIn, kOut},  {Q::ZUBPC_NOT, kIn, kOut, kIn},   {Q::ZUBPC_XOR, kPart, kIn, kPart},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.op << " " << r.a << " " << r.b);
        auto* a = new ProbeQuery("A", Q::ZUBPC_AND, r.a);
        auto* b = new ProbeQuery("B", Q::ZUBPC_AND, r.b);
        ZubPCBooleanAST* tree = nullptr;
        ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, a}, {r.op, b}}, tree), S_OK);
        const std::string before = Text(tree);
        std::unique_ptr<ZubPCBooleanAST> copy(tree->Clone());
        EXPECT_EQ(ClassifyExpression(tree, node), r.expected);
        EXPECT_TRUE(tree->Equivalent(copy.get()));
        EXPECT_EQ(Text(tree), before);
        copy.reset();
        delete tree;
        qtest::ReleaseLast(a);
        qtest::ReleaseLast(b);
    }
    EXPECT_EQ(ClassifyExpression(nullptr, node), kIn);
    // A tree that cannot be simplified classifies as partial.
    ZubPCBooleanASTBinaryOp broken(nullptr, nullptr, Q::ZUBPC_AND);
    EXPECT_EQ(ClassifyExpression(&broken, node), kPart);
}

}  // namespace
