// The evaluator: preparation per node, the cheaper operand first, string metadata through the
// string repository, and per-node accelerator state.
#include "cloud/boolean_expression_evaluator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/boolean_expression.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "cloud/sub_sampling_query.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using qtest::ProbeQuery;
using qtest::RefCount;

// Records of (float x, y, z; u32 label index; u8 class), packed: 17 bytes.
struct Records {
    Records() {
        EXPECT_EQ(layout.RegisterMetaData("DEF_POSITION", 12), S_OK);
        EXPECT_EQ(layout.RegisterMetaData("Label", 4), S_OK);
        EXPECT_EQ(layout.RegisterMetaData("Class", 1), S_OK);
        EXPECT_EQ(cloud.GetStringRepository().RegisterMetaData("Label"), S_OK);
        root = cloud.Node(cloud.AddRoot({0, 0, 0}, {10, 10, 10}));
    }
    void Add(float x, float y, float z, uint32_t label, uint8_t cls) {
        const size_t at = bytes.size();
        bytes.resize(at + 17);
        const float p[3] = {x, y, z};
        std::memcpy(bytes.data() + at, p, 12);
        std::memcpy(bytes.data() + at + 12, &label, 4);
        bytes[at + 16] = static_cast<char>(cls);
    }
    uint32_t Count() const { return static_cast<uint32_t>(bytes.size() / 17); }

    qtest::FakeOctreeCloud cloud;
    ZubPCMetaDataInfo layout;
    ZubPointCloudNode root;
    std::vector<char> bytes;
};

ZubPCIQuery* UnitBox() {
    const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
}

TEST(BooleanExpressionEvaluator, CheaperOperandFirst) {
    Records r;
    r.Add(0.5f, 0.5f, 0.5f, 0, 1);  // inside the unit box
    r.Add(5, 5, 5, 0, 1);           // outside
    std::vector<std::string> order;
    auto* attribute = new ProbeQuery("Class", Q::ZUBPC_AND);
    attribute->test = [](const char* d, uint32_t) { return d[0] == 1; };
    attribute->log = &order;
    attribute->label = "class";
    ZubPCIQuery* box = UnitBox();

    struct Row {
        Q::BitwiseOperator op;
        bool boxLeft;
        std::vector<bool> expected;
        std::vector<int> attributeCalls;  // after each point
    };
    // AND: a point outside the box never reaches the attribute query, whichever side the box is on.
    // OR: a point inside the box never reaches it. XOR always asks both.
    const Row rows[] = {
        {Q::ZUBPC_AND, true, {true, false}, {1, 1}},  {Q::ZUBPC_AND, false, {true, false}, {1, 1}},
        {Q::ZUBPC_OR, true, {true, true}, {0, 1}},    {Q::ZUBPC_OR, false, {true, true}, {0, 1}},
        {Q::ZUBPC_XOR, true, {false, true}, {1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.op << (row.boxLeft ? " box left" : " box right"));
        ZubPCBooleanAST* tree = nullptr;
        if (row.boxLeft)
            ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, box}, {row.op, attribute}}, tree), S_OK);
        else
            ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, attribute}, {row.op, box}}, tree), S_OK);
        ZubPCBooleanExpressionEvaluator evaluator(r.cloud, r.layout, tree);
        ASSERT_EQ(evaluator.InitializeQueries(r.root), S_OK);
        attribute->calls = 0;
        for (uint32_t i = 0; i < r.Count(); ++i) {
            EXPECT_EQ(evaluator.EvaluateExpression(r.bytes.data(), i, 17), row.expected[i]) << i;
            EXPECT_EQ(attribute->calls, row.attributeCalls[i]) << i;
        }
        delete tree;
    }

    // Equal costs: the right operand goes first.
    auto* other = new ProbeQuery("Class", Q::ZUBPC_AND);
    other->log = &order;
    other->label = "other";
    ZubPCBooleanAST* tree = nullptr;
    ASSERT_EQ(CreateBooleanExpressionFromQueries({{Q::ZUBPC_AND, attribute}, {Q::ZUBPC_OR, other}}, tree), S_OK);
    ZubPCBooleanExpressionEvaluator evaluator(r.cloud, r.layout, tree);
    ASSERT_EQ(evaluator.InitializeQueries(r.root), S_OK);
    order.clear();
    EXPECT_TRUE(evaluator.EvaluateExpression(r.bytes.data(), 0, 17));
    EXPECT_EQ(order, (std::vector<std::string>{"other", "class"}));
    delete tree;

    for (ZubPCIQuery* q : {static_cast<ZubPCIQuery*>(attribute), box, static_cast<ZubPCIQuery*>(other)}) {
        qtest::ReleaseLast(q);
    }
}

TEST(BooleanExpressionEvaluator, StringMetadataArrivesAsCharacters) {
    Records r;
    const uint32_t wall = r.cloud.GetStringRepository().AddString("wall");
    const uint32_t roof = r.cloud.GetStringRepository().AddString("roof tile");
    r.Add(0, 0, 0, wall, 0);
    r.Add(0, 0, 0, roof, 0);
    r.Add(0, 0, 0, 77, 0);  // an index past the repository
    auto* label = new ProbeQuery("Label", Q::ZUBPC_AND);
    label->test = [](const char* d, uint32_t size) { return std::string(d, size) == "roof tile" && d[size] == 0; };
    ZubPCBooleanAST* tree = nullptr;
    ASSERT_EQ(AppendQueryToExpression(label, tree), S_OK);
    ZubPCBooleanExpressionEvaluator evaluator(r.cloud, r.layout, tree);
    ASSERT_EQ(evaluator.InitializeQueries(r.root), S_OK);
    EXPECT_FALSE(evaluator.EvaluateExpression(r.bytes.data(), 0, 17));
    EXPECT_EQ(label->seen, "wall");
    EXPECT_EQ(label->seenSize, 4u);
    EXPECT_TRUE(evaluator.EvaluateExpression(r.bytes.data(), 1, 17));
    EXPECT_EQ(label->seenSize, 9u);
    // The point fails without the query being asked.
    label->calls = 0;
    EXPECT_FALSE(evaluator.EvaluateExpression(r.bytes.data(), 2, 17));
    EXPECT_EQ(label->calls, 0);
    // Other metadata get their record bytes and their size.
    auto* cls = new ProbeQuery("Class", Q::ZUBPC_AND);
    ZubPCBooleanAST* plain = nullptr;
    ASSERT_EQ(AppendQueryToExpression(cls, plain), S_OK);
    ZubPCBooleanExpressionEvaluator other(r.cloud, r.layout, plain);
    ASSERT_EQ(other.InitializeQueries(r.root), S_OK);
    EXPECT_FALSE(other.EvaluateExpression(r.bytes.data(), 1, 17));
    EXPECT_EQ(cls->seenSize, 1u);
    delete tree;
    delete plain;
    label->Release();
    cls->Release();
}

TEST(BooleanExpressionEvaluator, Preparation) {
    Records r;
    r.Add(0, 0, 0, 0, 0);
    auto* missing = new ProbeQuery(std::vector<JexUnicodeString>{"Class", "Intensity"}, Q::ZUBPC_AND);
    ZubPCBooleanAST* tree = nullptr;
    ASSERT_EQ(AppendQueryToExpression(missing, tree), S_OK);
    ZubPCBooleanExpressionEvaluator evaluator(r.cloud, r.layout, tree);
    EXPECT_EQ(evaluator.InitializeQueries(r.root), ZUBPCQUERY_E_MISSING_METADATA);
    EXPECT_FALSE(evaluator.EvaluateExpression(r.bytes.data(), 0, 17));  // unprepared: the point fails
    delete tree;
    missing->Release();

    ZubPCBooleanExpressionEvaluator empty(r.cloud, r.layout, nullptr);
    EXPECT_EQ(empty.InitializeQueries(r.root), ZUBPCQUERY_E_NO_BOOLEAN_AST);
    EXPECT_FALSE(empty.EvaluateExpression(r.bytes.data(), 0, 17));

    ZubPCBooleanASTQueryVal hollow(nullptr);
    ZubPCBooleanExpressionEvaluator noQuery(r.cloud, r.layout, &hollow);
    EXPECT_EQ(noQuery.InitializeQueries(r.root), ZUBPCQUERY_E_NO_QUERY);

    // Constants need no preparation and answer themselves.
    ZubPCBooleanASTSimpleVal yes(ZUBPC_BOOLEAN_TRUE), unknown(ZUBPC_BOOLEAN_UNKNOWN);
    ZubPCBooleanExpressionEvaluator constant(r.cloud, r.layout, &yes);
    EXPECT_EQ(constant.InitializeQueries(r.root), S_FALSE);
    EXPECT_TRUE(constant.EvaluateExpression(r.bytes.data(), 0, 17));
    ZubPCBooleanExpressionEvaluator undecided(r.cloud, r.layout, &unknown);
    EXPECT_FALSE(undecided.EvaluateExpression(r.bytes.data(), 0, 17));

    // A query that reads no metadata is never asked: the point fails.
    auto* blind = new ProbeQuery(std::vector<JexUnicodeString>{}, Q::ZUBPC_AND);
    blind->test = [](const char*, uint32_t) { return true; };
    ZubPCBooleanAST* blindTree = nullptr;
    ASSERT_EQ(AppendQueryToExpression(blind, blindTree), S_OK);
    ZubPCBooleanExpressionEvaluator nothing(r.cloud, r.layout, blindTree);
    ASSERT_EQ(nothing.InitializeQueries(r.root), S_OK);
    EXPECT_FALSE(nothing.EvaluateExpression(r.bytes.data(), 0, 17));
    EXPECT_EQ(blind->calls, 0);
    delete blindTree;
    blind->Release();
}

TEST(BooleanExpressionEvaluator, NotOverSubSamplingAndFreshStatePerNode) {
    Records r;
    for (int i = 0; i < 3; ++i) r.Add(1, 1, 1, 0, 0);  // one voxel
    r.Add(9, 9, 9, 0, 0);                              // another
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    auto* sampling = new ZubPCSubSamplingQuery(lo, hi, 5.0, Q::ZUBPC_NOT);
    ZubPCBooleanAST* tree = nullptr;
    ASSERT_EQ(AppendQueryToExpression(sampling, tree), S_OK);
    ZubPCBooleanExpressionEvaluator evaluator(r.cloud, r.layout, tree);
    const std::vector<bool> expected = {false, true, true, false};
    for (int pass = 0; pass < 2; ++pass) {
        // Preparing again for a node starts with no voxel taken.
        ASSERT_EQ(evaluator.InitializeQueries(r.root), S_OK);
        for (uint32_t i = 0; i < r.Count(); ++i)
            EXPECT_EQ(evaluator.EvaluateExpression(r.bytes.data(), i, 17), expected[i]) << pass << " " << i;
    }
    delete tree;
    qtest::ReleaseLast(sampling);
}

}  // namespace
