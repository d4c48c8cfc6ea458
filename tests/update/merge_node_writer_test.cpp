#include "update/merge_node_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/data_repository.h"
#include "core/storage_paths.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace {

using Writer = zubpc::upd::MergeNodeWriter<float>;
using Field = ZubPCUpdInterleavedWriter::Field;

// Full records: position (12 bytes), colour (4), a 2-byte attribute the new scan lacks.
constexpr uint32_t kFull = 18;
// New-scan records: position, colour.
constexpr uint32_t kScan = 16;
const std::vector<Field> kFields = {{true, 0, 12}, {true, 12, 4}, {false, 0, 2}};

std::vector<char> Records(const std::vector<float>& xs, uint32_t stride, uint8_t colour, char attribute) {
    std::vector<char> out(xs.size() * stride, 0);
    for (size_t i = 0; i < xs.size(); ++i) {
        const float p[3] = {xs[i], 0.5f, 0.5f};
        std::memcpy(out.data() + i * stride, p, 12);
        for (int c = 0; c < 4; ++c) out[i * stride + 12 + c] = static_cast<char>(colour);
        if (stride == kFull) out[i * stride + 16] = out[i * stride + 17] = attribute;
    }
    return out;
}

struct Written {
    std::vector<float> xs;
    std::vector<char> attributes;
};

Written Read(ZubPCIDataRepository& repo, const std::string& name) {
    std::unique_ptr<ZubPCInputStream> in(repo.CreateTemporaryInputStream(JexUnicodeString(name)));
    Written w;
    if (!in) return w;
    std::vector<char> bytes(in->GetSize());
    if (!bytes.empty()) in->Read(bytes.data(), bytes.size());
    for (size_t at = 0; at + kFull <= bytes.size(); at += kFull) {
        float x = 0;
        std::memcpy(&x, bytes.data() + at, 4);
        w.xs.push_back(x);
        w.attributes.push_back(bytes[at + 16]);
    }
    return w;
}

const morton::MortonFunctorWithSeed<uint64_t, float> kFunctor(0, 8, 0, 8, 0, 8, 0, 0xFFFFFFFFu);
const zubpc::upd::MergeLayout kLayout{kFull, 0, 12, 4};

uint64_t Octant(uint32_t o) { return uint64_t{o} << 54; }  // a depth-1 cell

}  // namespace

TEST(MergeNodeWriter, WritesKeptOldAndNewPointsInMortonOrder) {
    struct Case {
        const char* what;
        std::vector<float> oldXs;
        std::vector<uint32_t> kept;
        uint64_t oldCode;
        std::vector<float> newXs;
        uint64_t newCode;
        std::vector<float> order;
    };
    const Case cases[] = {
        {"one cell, equal codes old first", {1, 3, 5}, {0, 1, 2}, 0, {2, 3, 6}, 0, {1, 2, 3, 3, 5, 6}},
        {"a removed old point is left out", {1, 3, 5}, {0, 2}, 0, {2, 3, 6}, 0, {1, 2, 3, 5, 6}},
        {"disjoint, new cell first", {5, 6}, {0, 1}, Octant(4), {1, 2}, Octant(0), {1, 2, 5, 6}},
        {"disjoint, old cell first", {1, 2}, {0, 1}, Octant(0), {5, 6}, Octant(4), {1, 2, 5, 6}},
        {"only new points", {}, {}, 0, {4, 7}, 0, {4, 7}},
        {"only old points", {2, 4}, {0, 1}, 0, {}, 0, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zubtest::TempDir dir;
        ZubPCLocalDataRepository repo(zubpc::PathToString(dir.path()), false);
        const std::vector<char> oldRecords = Records(c.oldXs, kFull, 200, 0x11);
        const std::vector<char> newRecords = Records(c.newXs, kScan, 100, 0);
        zubpc::upd::OldNodeRecords old;
        old.records = oldRecords.data();
        old.kept = c.kept;
        old.valid = true;
        old.code = c.oldCode;
        old.depth = c.oldCode ? 1 : 0;
        std::vector<zubpc::upd::NewNodeRecords> entries;
        if (!c.newXs.empty()) entries.push_back({c.newCode, c.newCode ? 1 : 0, newRecords.data(), c.newXs.size()});
        ZubPCUpdOverlayNode node;
        std::string name;
        {
            ZubPCUpdInterleavedWriter w(kFull, 4, &repo);
            name = w.GetName();
            Writer writer(kLayout, kScan, 0, kFunctor, kFields);
            ASSERT_EQ(writer.Write(node, w, old, entries), S_OK);
            ASSERT_EQ(w.GetWritten().size(), 1u);
            EXPECT_EQ(w.GetWritten().front(), &node);
        }
        const Written got = Read(repo, name);
        EXPECT_EQ(got.xs, c.order);
        // Old records keep their attribute; new ones get zeros for what their layout lacks.
        EXPECT_EQ(std::count(got.attributes.begin(), got.attributes.end(), 0x11), std::ptrdiff_t(c.kept.size()));
        EXPECT_EQ(std::count(got.attributes.begin(), got.attributes.end(), 0), std::ptrdiff_t(c.newXs.size()));
        EXPECT_EQ(node.PointCount, c.order.size());
        EXPECT_EQ(node.FirstPoint, 0u);
        EXPECT_EQ(node.StreamName, name);
        EXPECT_EQ(node.Modified, 1);
        EXPECT_EQ(node.Min[0], *std::min_element(c.order.begin(), c.order.end()));
        EXPECT_EQ(node.Max[0], *std::max_element(c.order.begin(), c.order.end()));
        const uint32_t expectedColour =
            static_cast<uint32_t>((200 * c.kept.size() + 100 * c.newXs.size()) / c.order.size());
        EXPECT_EQ(node.Color[0], expectedColour);
    }
}

TEST(MergeNodeWriter, ColoursAreSummedOnlyWhenTheyHaveFourBytes) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(zubpc::PathToString(dir.path()), false);
    const std::vector<char> oldRecords = Records({1, 2}, kFull, 200, 0x11);
    zubpc::upd::OldNodeRecords old;
    old.records = oldRecords.data();
    old.kept = {0, 1};
    old.valid = true;
    for (const uint32_t size : {4u, 3u, 0u}) {
        SCOPED_TRACE(size);
        ZubPCUpdOverlayNode node;
        ZubPCUpdInterleavedWriter w(kFull, 4, &repo);
        Writer writer({kFull, 0, 12, size}, kScan, 0, kFunctor, kFields);
        ASSERT_EQ(writer.Write(node, w, old, {}), S_OK);
        EXPECT_EQ(node.Color[0], size == 4 ? 200u : 0u);
    }
}

TEST(MergeNodeWriter, ARecordThatCannotBeWrittenFailsTheNode) {
    const std::vector<char> oldRecords = Records({1, 2, 3}, kFull, 1, 0);
    zubpc::upd::OldNodeRecords old;
    old.records = oldRecords.data();
    old.kept = {0, 1, 2};
    old.valid = true;
    ZubPCUpdOverlayNode node;
    ZubPCUpdInterleavedWriter w(kFull, 1, nullptr);  // no stream: the first full buffer cannot go
    Writer writer(kLayout, kScan, 0, kFunctor, kFields);
    EXPECT_EQ(writer.Write(node, w, old, {}), ZUBPCUPDATER_E_POINT_DUMP_FAIL);
    // New records whose layout does not add up to the full record.
    ZubPCUpdInterleavedWriter w2(kFull, 8, nullptr);
    const std::vector<Field> shortFields = {{true, 0, 12}};
    Writer bad(kLayout, kScan, 0, kFunctor, shortFields);
    const std::vector<char> newRecords = Records({4}, kScan, 1, 0);
    EXPECT_EQ(bad.Write(node, w2, {}, {{0, 0, newRecords.data(), 1}}), ZUBPCUPDATER_E_POINT_DUMP_FAIL);
}

TEST(MergeNodeWriter, TheWalkLayoutMustBeTheUpdaters) {
    struct Case {
        const char* what;
        zubpc::upd::MergeLayout walk;
        HRESULT expected;
    };
    const zubpc::upd::MergeLayout updater{kFull, 0, 12, 4};
    const Case cases[] = {
        {"same", {kFull, 0, 12, 4}, S_OK},
        {"other stride", {kFull + 2, 0, 12, 4}, ZUBPCUPDATER_E_INVALID_METADATA},
        {"other position", {kFull, 4, 12, 4}, ZUBPCUPDATER_E_INVALID_METADATA},
        {"other colour", {kFull, 0, 14, 4}, ZUBPCUPDATER_E_INVALID_METADATA},
        {"colour of another size", {kFull, 0, 12, 3}, ZUBPCUPDATER_E_INVALID_METADATA},
    };
    for (const Case& c : cases) EXPECT_EQ(zubpc::upd::CheckMergeLayout(c.walk, updater), c.expected) << c.what;
    EXPECT_EQ(zubpc::upd::CommonDepth(0, 0), 19);
    EXPECT_EQ(zubpc::upd::CommonDepth(0, Octant(4)), 0);  // two depth-1 cells of one depth-0 cell
    EXPECT_EQ(zubpc::upd::CommonDepth(0, uint64_t{1} << 59), -1);
}

TEST(MergeNodeWriter, ANodeChangesOnlyBeyondTheEditionThreshold) {
    struct Case {
        const char* what;
        double threshold;
        uint64_t old, kept, added;
        bool changes;
    };
    const Case cases[] = {
        {"15 edits of 1000 stay under 2 %", 0.02, 1000, 990, 5, false},
        {"25 edits of 1000 pass 2 %", 0.02, 1000, 980, 5, true},
        {"exactly at the threshold changes", 0.25, 1000, 850, 100, true},
        {"no threshold: one removal changes", 0.0, 1000, 999, 0, true},
        {"nothing removed, nothing added", 0.0, 1000, 1000, 0, false},
        {"an empty cell with new points", 0.02, 0, 0, 3, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zubpc::upd::NodeChanges(c.threshold, c.old, c.kept, c.added), c.changes) << c.what;
    const char bytes[] = {0, 9, 1, 9, 0, 9};  // records of two bytes, the pruning byte first
    EXPECT_EQ(zubpc::upd::KeptByPruningByte(bytes, 3, 2, 0), (std::vector<uint32_t>{0, 2}));
}
