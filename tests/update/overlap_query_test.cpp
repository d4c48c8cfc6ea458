// The query that hands the merge only the new points the overlap classification excluded.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "update/overlap_query.h"
#include "update/update_test_support.h"

namespace {

using updtest::Position;

// One row pairs a classification byte with the answer expected from the query. Taken together the
// rows follow one rule: the dilated bit selects a point whatever else is set, the unmatched bit
// selects it unless the eroded bit is also set, and the far and boundary bits change nothing. So
// unmatched with eroded gives false, and adding dilated to those two gives true again.
struct Verdict {
    const char* what;
    uint8_t byte;
    bool selected;
};

// Every combination of the classification bits that decides a verdict.
const Verdict kVerdicts[] = {
    {"no bit", 0x00, false},
    {"unmatched", zubpc::kUpdOverlapUnmatched, true},
    {"unmatched and far", zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapFar, true},
    {"far alone", zubpc::kUpdOverlapFar, false},
    {"unmatched then eroded", zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapEroded, false},
    {"dilated", zubpc::kUpdOverlapDilated, true},
    {"eroded and dilated", zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapEroded | zubpc::kUpdOverlapDilated, true},
    {"boundary alone", zubpc::kUpdOverlapBoundary, false},
    {"excluded boundary", zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapBoundary, true},
};

// Reads the positions a dispatch hands over once the query is in the walk's expression.
class SelectedPositions : public updtest::OverlapVisitor<float> {
public:
    // The lambda keeps a reference to the caller's set, so that set has to outlive the visitor.
    explicit SelectedPositions(std::set<Position<float>>& out)
        : OverlapVisitor([&out](const Position<float>& p, uint8_t&) { out.insert(p); }, false) {}
};

}  // namespace

TEST(UpdOverlapQuery, SelectsThePointsTheClassificationExcluded) {
    for (const Verdict& v : kVerdicts) {
        SCOPED_TRACE(v.what);
        ZubPCIQuery* query = new ZubPCUpdOverlapQuery;
        // The query reads values through char pointers, with data and sizes as parallel arrays of
        // one entry per metadata value, here a single byte.
        const char value = static_cast<char>(v.byte);
        const char* data[] = {&value};
        const uint32_t sizes[] = {1};
        EXPECT_EQ(query->Satisfy(data, sizes), v.selected);
        EXPECT_FALSE(query->Satisfy(&value, 1));  // the one-value form selects nothing
        query->Release();
    }
}

TEST(UpdOverlapQuery, AnswersPartialEverywhereAndRefusesMissingValues) {
    ZubPCIQuery* query = new ZubPCUpdOverlapQuery;
    // This byte alone would be selected, so each false below comes from the one argument that is
    // null or empty.
    const char excluded = static_cast<char>(zubpc::kUpdOverlapUnmatched);
    const char* data[] = {&excluded};
    const char* none[] = {nullptr};
    const uint32_t sizes[] = {1}, empty[] = {0};
    EXPECT_FALSE(query->Satisfy(nullptr, sizes));
    EXPECT_FALSE(query->Satisfy(data, nullptr));
    EXPECT_FALSE(query->Satisfy(none, sizes));
    EXPECT_FALSE(query->Satisfy(data, empty));
    const double min[3] = {0, 0, 0}, max[3] = {1, 1, 1};
    // Neither a box nor a node handle tells which bytes its points hold, so the answer stays
    // partial.
    EXPECT_EQ(query->ClassifyNode(min, max), ZubPCIQuery::ZUBPC_CLASS_PARTIAL);
    EXPECT_EQ(query->ClassifyNode(ZubPointCloudNode{}), ZubPCIQuery::ZUBPC_CLASS_PARTIAL);
    EXPECT_EQ(query->MakeNodeAccelerator(ZubPointCloudNode{}), nullptr);
    EXPECT_EQ(query->Reset(), S_FALSE);
    EXPECT_EQ(query->GetDescriptor(), ZubPCIQuery::ZUBPC_QUERY);
    EXPECT_EQ(query->GetCost(), 0u);
    EXPECT_EQ(query->GetNumberOfMetadata(), 1u);
    EXPECT_EQ(query->GetMetaName(0), JexUnicodeString(zubpc::kUpdOverlapName));
    EXPECT_EQ(query->GetOperator(), ZubPCIQuery::ZUBPC_AND);
    query->Release();
}

// In a walk over a built cloud, only the points of excluded bytes are handed over, in every node.
TEST(UpdOverlapQuery, AWalkHandsOverOnlyExcludedPoints) {
    // Forty points for each of the nine verdicts; five verdicts select, so 200 points are
    // expected.
    constexpr int kCount = 9 * 40;
    std::vector<Position<float>> points;
    for (int i = 0; i < kCount; ++i) points.push_back({float(i % 30), float(i / 30), 0.5f * float(i % 7)});
    updtest::BuiltCloud<float> cloud(points, 16);
    ASSERT_TRUE(cloud.Ready());
    const auto verdictOf = [&](const Position<float>& p) {
        // Recovers i from the grid position: i = 37 sits at x = 7, y = 1, giving 1 * 30 + 7 = 37,
        // and 37 % 9 = 1 picks "unmatched". The small whole coordinates are exact in float.
        const int index = int(p[1]) * 30 + int(p[0]);
        return kVerdicts[index % std::size(kVerdicts)];
    };
    // The bytes must be in place before the dispatch below, since the query decides by them.
    updtest::WriteOverlap<float>(cloud.impl(), [&](const Position<float>& p) { return verdictOf(p).byte; });

    std::set<Position<float>> expected;
    for (const auto& p : points)
        if (verdictOf(p).selected) expected.insert(p);
    std::set<Position<float>> selected;
    SelectedPositions reader(selected);
    ZubPCIQuery* query = new ZubPCUpdOverlapQuery;
    ASSERT_EQ(reader.AddQuery(query), S_OK);
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(
        &reader, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f), zubpc::DEPTH_FIRST)));
    // Positions are distinct, so comparing sets loses no point and catches both missing and extra
    // ones.
    EXPECT_EQ(selected, expected);
}
