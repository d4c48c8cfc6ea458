// The nodes of boolean query expressions: simplification by the truth table, text, clones,
// equivalence, child replacement, costs and the references they hold.
#include "cloud/boolean_ast.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/fake_octree_cloud.h"
#include "cloud/query_test_support.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using qtest::ProbeQuery;
using qtest::RefCount;
constexpr auto T = ZUBPC_BOOLEAN_TRUE, F = ZUBPC_BOOLEAN_FALSE, U = ZUBPC_BOOLEAN_UNKNOWN;

Q::ClassifyResult ClassOf(ZubPCBooleanValue v) {
    return v == T ? Q::ZUBPC_CLASS_INSIDE : (v == F ? Q::ZUBPC_CLASS_OUTSIDE : Q::ZUBPC_CLASS_PARTIAL);
}

// Deletes a tree and whatever a simplification took out of it.
void Free(ZubPCBooleanAST* root, ZubPCBooleanAST::RemovedSet& removed) {
    for (ZubPCBooleanAST* node : removed) delete node;
    removed.clear();
    delete root;
}

ZubPCBooleanAST* Leaf(ZubPCIQuery* q) { return new ZubPCBooleanASTQueryVal(q); }
ZubPCBooleanAST* Not(ZubPCBooleanAST* c) { return new ZubPCBooleanASTUnaryNotOp(c); }
ZubPCBooleanAST* Bin(ZubPCBooleanAST* l, ZubPCBooleanAST* r, Q::BitwiseOperator op) {
    return new ZubPCBooleanASTBinaryOp(l, r, op);
}

// What a binary node becomes once both operands have their values.
enum class Becomes { kTrue, kFalse, kSame, kLeft, kRight, kNotLeft, kNotRight };

struct TruthRow {
    Q::BitwiseOperator op;
    ZubPCBooleanValue left, right;
    Becomes outcome;
};

constexpr auto AND = Q::ZUBPC_AND, OR = Q::ZUBPC_OR, XOR = Q::ZUBPC_XOR;

const TruthRow kTruthTable[] = {
    {AND, F, T, Becomes::kFalse},    {AND, F, F, Becomes::kFalse},    {AND, F, U, Becomes::kFalse},
    {AND, T, F, Becomes::kFalse},    {AND, U, F, Becomes::kFalse},    {AND, T, T, Becomes::kTrue},
    {AND, T, U, Becomes::kRight},    {AND, U, T, Becomes::kLeft},     {AND, U, U, Becomes::kSame},
    {OR, T, T, Becomes::kTrue},      {OR, T, F, Becomes::kTrue},      {OR, T, U, Becomes::kTrue},
    {OR, F, T, Becomes::kTrue},      {OR, U, T, Becomes::kTrue},      {OR, F, F, Becomes::kFalse},
    {OR, F, U, Becomes::kRight},     {OR, U, F, Becomes::kLeft},      {OR, U, U, Becomes::kSame},
    {XOR, T, F, Becomes::kTrue},     {XOR, F, T, Becomes::kTrue},     {XOR, T, T, Becomes::kFalse},
    {XOR, F, F, Becomes::kFalse},    {XOR, T, U, Becomes::kNotRight}, {XOR, U, T, Becomes::kNotLeft},
    {XOR, F, U, Becomes::kRight},    {XOR, U, F, Becomes::kLeft},     {XOR, U, U, Becomes::kSame},
};

TEST(BooleanAST, SimplificationFollowsTheTruthTable) {
    qtest::FakeOctreeCloud cloud;
    const ZubPointCloudNode node = cloud.Node(cloud.AddRoot({0, 0, 0}, {1, 1, 1}));
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    for (bool byNode : {false, true}) {
        for (const TruthRow& row : kTruthTable) {
            SCOPED_TRACE(::testing::Message() << "op " << row.op << " L " << row.left << " R " << row.right
                                              << (byNode ? " node" : " box"));
            auto* a = new ProbeQuery("A", Q::ZUBPC_AND, ClassOf(row.left));
            auto* b = new ProbeQuery("B", Q::ZUBPC_AND, ClassOf(row.right));
            ZubPCBooleanAST* root = Bin(Leaf(a), Leaf(b), row.op);
            ZubPCBooleanAST* const original = root;
            ZubPCBooleanAST::RemovedSet removed;
            ZubPCBooleanValue value = U;
            const HRESULT hr = byNode ? root->Simplify(&node, value, removed, root)
                                      : root->Simplify(lo, hi, value, removed, root);
            switch (row.outcome) {
                case Becomes::kTrue:
                case Becomes::kFalse:
                    EXPECT_EQ(hr, S_OK);
                    EXPECT_EQ(value, row.outcome == Becomes::kTrue ? T : F);
                    EXPECT_EQ(root, nullptr);
                    EXPECT_EQ(removed.count(original), 1u);
                    break;
                case Becomes::kSame:
                    EXPECT_EQ(hr, S_FALSE);
                    EXPECT_EQ(value, U);
                    EXPECT_EQ(root, original);
                    EXPECT_TRUE(removed.empty());
                    break;
                default: {
                    EXPECT_EQ(hr, S_FALSE);
                    EXPECT_EQ(value, U);
                    ZubPCBooleanAST* expected = row.outcome == Becomes::kLeft    ? Leaf(a)
                                                : row.outcome == Becomes::kRight ? Leaf(b)
                                                : row.outcome == Becomes::kNotLeft ? Not(Leaf(a))
                                                                                   : Not(Leaf(b));
                    ASSERT_NE(root, nullptr);
                    EXPECT_TRUE(root->Equivalent(expected));
                    EXPECT_EQ(root->GetParent(), nullptr);
                    EXPECT_EQ(removed.count(original), 1u);
                    delete expected;
                }
            }
            Free(root, removed);
            qtest::ReleaseLast(a);
            qtest::ReleaseLast(b);
        }
    }
}

TEST(BooleanAST, SimplificationOfValuesQueriesAndNesting) {
    qtest::FakeOctreeCloud cloud;
    const ZubPointCloudNode node = cloud.Node(cloud.AddRoot({0, 0, 0}, {1, 1, 1}));
    ZubPCBooleanAST::RemovedSet removed;
    ZubPCBooleanValue value = T;

    // Constants: unknown stays, true and false fold away.
    ZubPCBooleanAST* root = new ZubPCBooleanASTSimpleVal(U);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), S_FALSE);
    EXPECT_EQ(value, U);
    ASSERT_NE(root, nullptr);
    Free(root, removed);
    root = new ZubPCBooleanASTSimpleVal(F);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), S_OK);
    EXPECT_EQ(value, F);
    EXPECT_EQ(root, nullptr);
    Free(root, removed);

    // A query node without a query, or without a node to classify.
    root = Leaf(nullptr);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), ZUBPCQUERY_E_NO_QUERY);
    Free(root, removed);
    auto* inside = new ProbeQuery("A", Q::ZUBPC_AND, Q::ZUBPC_CLASS_INSIDE);
    root = Leaf(inside);
    EXPECT_EQ(root->Simplify(static_cast<const ZubPointCloudNode*>(nullptr), value, removed, root), S_FALSE);
    EXPECT_EQ(value, U);
    // A class that is none of the three.
    inside->classification = static_cast<Q::ClassifyResult>(7);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), ZUBPCQUERY_E_INVALID_PARAMETER);
    inside->classification = Q::ZUBPC_CLASS_INSIDE;
    Free(root, removed);

    // NOT(A AND B) with A inside and B partial: the AND gives way to B inside the NOT.
    auto* partial = new ProbeQuery("B", Q::ZUBPC_AND, Q::ZUBPC_CLASS_PARTIAL);
    root = Not(Bin(Leaf(inside), Leaf(partial), Q::ZUBPC_AND));
    ZubPCBooleanAST* const top = root;
    EXPECT_EQ(root->Simplify(&node, value, removed, root), S_FALSE);
    EXPECT_EQ(root, top);
    ZubPCBooleanAST* expected = Not(Leaf(partial));
    EXPECT_TRUE(root->Equivalent(expected));
    EXPECT_EQ(static_cast<ZubPCBooleanASTUnaryNotOp*>(root)->GetChild()->GetParent(), root);
    EXPECT_EQ(removed.size(), 2u);  // the AND and A
    delete expected;
    Free(root, removed);

    // NOT over an inside query is false; a binary node without a child fails.
    root = Not(Leaf(inside));
    EXPECT_EQ(root->Simplify(&node, value, removed, root), S_OK);
    EXPECT_EQ(value, F);
    Free(root, removed);
    root = Bin(Leaf(inside), nullptr, Q::ZUBPC_OR);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), ZUBPCQUERY_E_NO_CHILD_NODE);
    Free(root, removed);
    root = Not(nullptr);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), ZUBPCQUERY_E_NO_CHILD_NODE);
    Free(root, removed);
    // An operator that is not binary.
    root = Bin(Leaf(partial), Leaf(partial), Q::ZUBPC_NOT);
    EXPECT_EQ(root->Simplify(&node, value, removed, root), ZUBPCQUERY_E_INVALID_PARAMETER);
    EXPECT_EQ(value, U);
    Free(root, removed);

    qtest::ReleaseLast(inside);
    qtest::ReleaseLast(partial);
}

TEST(BooleanAST, PostfixText) {
    auto* q = new ProbeQuery("A", Q::ZUBPC_AND);
    struct Row {
        ZubPCBooleanAST* tree;
        const char* text;
        HRESULT hr;
    };
    const Row rows[] = {
        {Bin(Bin(Leaf(q), Not(Leaf(q)), AND), Leaf(q), OR), "query query NOT AND query OR ", S_OK},
        {Bin(Not(Leaf(q)), Leaf(q), AND), "query NOT query AND ", S_OK},
        {Bin(new ZubPCBooleanASTSimpleVal(U), new ZubPCBooleanASTSimpleVal(T), XOR), "unknown true XOR ", S_OK},
        {new ZubPCBooleanASTSimpleVal(F), "false ", S_OK},
        {new ZubPCBooleanASTSimpleVal(static_cast<ZubPCBooleanValue>(9)), "", ZUBPCQUERY_E_INVALID_PARAMETER},
        {Bin(Leaf(q), nullptr, AND), "", ZUBPCQUERY_E_NO_CHILD_NODE},
        {Not(nullptr), "", ZUBPCQUERY_E_NO_CHILD_NODE},
        // A failing child: a NOT still writes itself, a binary node stops at once.
        {Not(Leaf(nullptr)), "NOT ", ZUBPCQUERY_E_NO_QUERY},
        {Bin(Leaf(nullptr), Leaf(q), OR), "", ZUBPCQUERY_E_NO_QUERY},
        // An unknown operator fails after its children were written.
        {Bin(Leaf(q), Leaf(q), Q::ZUBPC_NOT), "query query ", ZUBPCQUERY_E_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        std::string text;
        EXPECT_EQ(r.tree->AppendToString(text), r.hr) << r.text;
        EXPECT_EQ(text, r.text);
        delete r.tree;
    }
    qtest::ReleaseLast(q);
}

TEST(BooleanAST, CloneAndEquivalence) {
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* b = new ProbeQuery("B", Q::ZUBPC_AND);
    ZubPCBooleanAST* ab = Bin(Leaf(a), Not(Leaf(b)), XOR);
    ZubPCBooleanAST* ba = Bin(Not(Leaf(b)), Leaf(a), XOR);
    EXPECT_FALSE(ab->Equivalent(ba));  // operand order matters
    EXPECT_FALSE(ab->Equivalent(nullptr));
    EXPECT_FALSE(ab->Equivalent(static_cast<ZubPCBooleanASTBinaryOp*>(ab)->GetLeftChild()));
    ZubPCBooleanAST* other = Bin(Leaf(a), Not(Leaf(b)), OR);
    EXPECT_FALSE(ab->Equivalent(other));  // another operator

    ZubPCBooleanAST* copy = ab->Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(ab->Equivalent(copy));
    EXPECT_TRUE(copy->Equivalent(ab));
    EXPECT_EQ(RefCount(a), 5u);  // the creator's, ab's, ba's, other's and the copy's
    EXPECT_EQ(RefCount(b), 5u);
    // The copy's links are its own.
    auto* bin = static_cast<ZubPCBooleanASTBinaryOp*>(copy);
    EXPECT_EQ(bin->GetLeftChild()->GetParent(), copy);
    EXPECT_EQ(static_cast<ZubPCBooleanASTUnaryNotOp*>(bin->GetRightChild())->GetChild()->GetParent(),
              bin->GetRightChild());
    EXPECT_NE(bin->GetLeftChild(), static_cast<ZubPCBooleanASTBinaryOp*>(ab)->GetLeftChild());
    std::string one, two;
    EXPECT_EQ(ab->AppendToString(one), S_OK);
    EXPECT_EQ(copy->AppendToString(two), S_OK);
    EXPECT_EQ(one, two);

    // Constants and missing children.
    ZubPCBooleanASTSimpleVal t(T), t2(T), f(F);
    EXPECT_TRUE(t.Equivalent(&t2));
    EXPECT_FALSE(t.Equivalent(&f));
    ZubPCBooleanAST* hollow = Bin(nullptr, Leaf(a), AND);
    ZubPCBooleanAST* hollowCopy = hollow->Clone();
    EXPECT_TRUE(hollow->Equivalent(hollowCopy));
    ZubPCBooleanASTUnaryNotOp empty(nullptr), empty2(nullptr);
    EXPECT_TRUE(empty.Equivalent(&empty2));

    // Prepared data is not copied.
    auto* leaf = static_cast<ZubPCBooleanASTQueryVal*>(Leaf(a));
    leaf->SetData(new ZubPCBooleanASTQueryVal::BooleanExpressionQueryData(nullptr, 1));
    std::unique_ptr<ZubPCBooleanAST> leafCopy(leaf->Clone());
    EXPECT_EQ(static_cast<ZubPCBooleanASTQueryVal*>(leafCopy.get())->GetData(), nullptr);
    EXPECT_NE(leaf->GetData(), nullptr);

    for (ZubPCBooleanAST* tree : {ab, ba, other, copy, hollow, hollowCopy, static_cast<ZubPCBooleanAST*>(leaf)})
        delete tree;
    leafCopy.reset();
    qtest::ReleaseLast(a);
    qtest::ReleaseLast(b);
}

TEST(BooleanAST, ReplaceChild) {
    auto* q = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* bin = static_cast<ZubPCBooleanASTBinaryOp*>(Bin(Leaf(q), Leaf(q), AND));
    ZubPCBooleanAST* stranger = Leaf(q);
    ZubPCBooleanAST* spare = Leaf(q);
    ZubPCBooleanAST* left = bin->GetLeftChild();
    EXPECT_EQ(bin->ReplaceChild(stranger, spare), ZUBPCQUERY_E_NO_CHILD_NODE);
    EXPECT_EQ(bin->ReplaceChild(left, left), S_FALSE);
    EXPECT_EQ(bin->ReplaceChild(left, stranger), S_OK);
    EXPECT_EQ(bin->GetLeftChild(), stranger);
    EXPECT_EQ(stranger->GetParent(), bin);
    EXPECT_EQ(left->GetParent(), nullptr);
    delete left;

    auto* negation = static_cast<ZubPCBooleanASTUnaryNotOp*>(Not(Leaf(q)));
    ZubPCBooleanAST* child = negation->GetChild();
    ZubPCBooleanAST* other = Leaf(q);
    EXPECT_EQ(negation->ReplaceChild(other, spare), ZUBPCQUERY_E_NO_BOOLEAN_AST);
    EXPECT_EQ(negation->ReplaceChild(child, child), ZUBPCQUERY_E_NO_BOOLEAN_AST);
    EXPECT_EQ(negation->ReplaceChild(child, other), S_OK);
    EXPECT_EQ(negation->GetChild(), other);
    EXPECT_EQ(other->GetParent(), negation);
    delete child;

    ZubPCBooleanASTSimpleVal value(T);
    EXPECT_EQ(value.ReplaceChild(nullptr, nullptr), ZUBPCQUERY_E_NOTIMPL);
    EXPECT_EQ(stranger->ReplaceChild(nullptr, nullptr), ZUBPCQUERY_E_NOTIMPL);
    delete bin;
    delete negation;
    EXPECT_EQ(spare->GetParent(), nullptr);  // never taken by the refused replacements
    delete spare;
    qtest::ReleaseLast(q);
}

TEST(BooleanAST, CostsAndOperandOrder) {
    auto* cheap = new ProbeQuery("A", Q::ZUBPC_AND);
    cheap->SetQueryCost(0);
    auto* dear = new ProbeQuery("B", Q::ZUBPC_AND);
    EXPECT_EQ(dear->GetCost(), 2u);
    auto* same = new ProbeQuery("C", Q::ZUBPC_AND);

    std::unique_ptr<ZubPCBooleanAST> leaf(Leaf(cheap)), none(Leaf(nullptr)), value(new ZubPCBooleanASTSimpleVal(T));
    EXPECT_EQ(leaf->GetCost(), 0u);
    EXPECT_EQ(none->GetCost(), 0u);
    EXPECT_EQ(value->GetCost(), 0u);
    std::unique_ptr<ZubPCBooleanAST> negation(Not(Leaf(dear)));
    EXPECT_EQ(negation->GetCost(), 2u);

    auto* mixed = static_cast<ZubPCBooleanASTBinaryOp*>(Bin(Leaf(cheap), Leaf(dear), AND));
    EXPECT_EQ(mixed->GetCost(), 2u);
    EXPECT_EQ(mixed->GetCheaperChild(), mixed->GetLeftChild());
    EXPECT_EQ(mixed->GetMoreExpensiveChild(), mixed->GetRightChild());
    auto* tie = static_cast<ZubPCBooleanASTBinaryOp*>(Bin(Leaf(dear), Leaf(same), OR));
    EXPECT_EQ(tie->GetCheaperChild(), tie->GetRightChild());  // equal costs: the right one first
    EXPECT_EQ(tie->GetMoreExpensiveChild(), tie->GetLeftChild());
    // A replaced child updates the cost.
    ZubPCBooleanAST* right = mixed->GetRightChild();
    EXPECT_EQ(mixed->ReplaceChild(right, Leaf(cheap)), S_OK);
    EXPECT_EQ(mixed->GetCost(), 0u);
    delete right;
    delete mixed;
    delete tie;
    leaf.reset();
    negation.reset();
    for (ProbeQuery* q : {cheap, dear, same}) {
        qtest::ReleaseLast(q);
    }
}

TEST(BooleanAST, RemoveCollectsEveryNodeForSeparateDeletion) {
    int destroyed = 0;
    auto* q = new ProbeQuery("A", Q::ZUBPC_AND, Q::ZUBPC_CLASS_PARTIAL, &destroyed);
    ZubPCBooleanAST* tree = Bin(Not(Leaf(q)), Bin(Leaf(q), new ZubPCBooleanASTSimpleVal(U), OR), AND);
    ZubPCBooleanAST::RemovedSet removed;
    tree->Remove(removed);
    EXPECT_EQ(removed.size(), 6u);
    for (ZubPCBooleanAST* node : removed) {
        EXPECT_EQ(node->GetParent(), nullptr);
        delete node;  // each on its own: no node deletes another
    }
    EXPECT_EQ(destroyed, 0);
    q->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(BooleanAST, Listing) {
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    ZubPCBooleanAST::QueryList list;
    ZubPCBooleanASTSimpleVal value(T);
    EXPECT_EQ(value.AddToList(list), S_FALSE);
    std::unique_ptr<ZubPCBooleanAST> none(Leaf(nullptr));
    EXPECT_EQ(none->AddToList(list), S_FALSE);
    std::unique_ptr<ZubPCBooleanAST> hollow(Bin(Leaf(a), nullptr, OR));
    EXPECT_EQ(hollow->AddToList(list), ZUBPCQUERY_E_NO_CHILD_NODE);
    std::unique_ptr<ZubPCBooleanAST> lonely(Not(nullptr));
    EXPECT_EQ(lonely->AddToList(list), ZUBPCQUERY_E_NO_CHILD_NODE);
    EXPECT_TRUE(list.empty());
    // The first pair gets AND, later ones their parent's operator.
    std::unique_ptr<ZubPCBooleanAST> xors(Bin(Bin(Leaf(a), Leaf(a), XOR), Not(Leaf(a)), OR));
    EXPECT_EQ(xors->AddToList(list), S_OK);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, Q::ZUBPC_AND);
    EXPECT_EQ(list[1].first, Q::ZUBPC_XOR);
    EXPECT_EQ(list[2].first, Q::ZUBPC_NOT);
    EXPECT_EQ(list[2].second, a);
    hollow.reset();
    xors.reset();
    qtest::ReleaseLast(a);
}

}  // namespace
