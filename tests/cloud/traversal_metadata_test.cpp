// What a walk reads and writes: the requested list completed by the queries' metadata, checked
// against the cloud, and whether the page cache's layout can stay; the stream lock over the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace {

using Requested = ZubPCAcceleratorImpl::RequestedData;
using Q = ZubPCIQuery;

ZubPCMetaDataInfo Layout(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    ZubPCMetaDataInfo layout;
    for (const auto& [name, size] : entries) EXPECT_TRUE(SUCCEEDED(layout.RegisterMetaData(name, size)));
    return layout;
}

// A tree holding one query; released with the query's creator reference.
struct OneQuery {
    explicit OneQuery(ZubPCIQuery* query) {
        EXPECT_EQ(AppendQueryToExpression(query, tree), S_OK);
        query->Release();
    }
    ~OneQuery() { delete tree; }
    ZubPCBooleanAST* tree = nullptr;
};

TEST(SelectRequestedMetadata, CompletesChecksAndComparesWithTheCacheLayout) {
    const ZubPCMetaDataInfo cloud = Layout({{"DEF_POSITION", 12}, {"DEF_COLOR", 4}, {"Intensity", 2}});
    const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    OneQuery box(new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi));
    OneQuery colour(new qtest::ProbeQuery("DEF_COLOR", Q::ZUBPC_AND));
    OneQuery missing(new qtest::ProbeQuery("Nowhere", Q::ZUBPC_AND));
    const ZubPCMetaDataInfo positionsThenColour = Layout({{"DEF_POSITION", 12}, {"DEF_COLOR", 4}});
    const ZubPCMetaDataInfo empty;
    const ZubPCBooleanASTSimpleVal constant(ZUBPC_BOOLEAN_TRUE);  // an expression without a query
    const zubpc::StreamFlags r = zubpc::STREAM_SHARED_READER, rw = zubpc::STREAM_READ_WRITE;
    struct Case {
        const char* name;
        Requested requested;
        const ZubPCBooleanAST* cloudExpression;
        const ZubPCBooleanAST* ownExpression;
        const ZubPCMetaDataInfo& cacheLayout;
        bool exact;
        int32_t answer;
        Requested stored;  // what the client holds afterwards
    };
    const Case cases[] = {
        {"nothing requested, a box on the cloud", {}, box.tree, nullptr, empty, false, 1, {{"DEF_POSITION", r}}},
        {"a written colour read by a query keeps its flags", {{"DEF_COLOR", rw}}, nullptr, colour.tree, empty, false, 1,
         {{"DEF_COLOR", rw}}},
        {"queries of both expressions, cloud first", {}, colour.tree, box.tree, positionsThenColour, false, 0,
         {{"DEF_COLOR", r}, {"DEF_POSITION", r}}},
        {"exact layout in another order", {{"DEF_COLOR", r}, {"DEF_POSITION", r}}, nullptr, nullptr,
         positionsThenColour, true, 1, {{"DEF_COLOR", r}, {"DEF_POSITION", r}}},
        {"another order without exact layout", {{"DEF_COLOR", r}, {"DEF_POSITION", r}}, nullptr, nullptr,
         positionsThenColour, false, 0, {{"DEF_COLOR", r}, {"DEF_POSITION", r}}},
        {"exact layout with fewer names", {{"DEF_POSITION", r}}, nullptr, nullptr, positionsThenColour, true, 1,
         {{"DEF_POSITION", r}}},
        {"a name the cache lacks", {{"Intensity", r}}, nullptr, nullptr, positionsThenColour, false, 1,
         {{"Intensity", r}}},
        {"nothing at all", {}, nullptr, nullptr, empty, false, ZUBPCOPERATOR_E_NO_REQUESTED_METADATA, {{"old", r}}},
        {"no query reads anything", {}, &constant, nullptr, empty, false, ZUBPCOPERATOR_E_NO_REQUESTED_METADATA,
         {{"old", r}}},
        {"a name the cloud lacks", {{"Nowhere", r}}, nullptr, nullptr, empty, false,
         ZUBPCOPERATOR_E_UNREGISTERED_METADATA, {{"old", r}}},
        {"a query reading what the cloud lacks", {}, missing.tree, nullptr, empty, false,
         ZUBPCOPERATOR_E_UNREGISTERED_METADATA, {{"old", r}}},
        {"positions written", {{"DEF_POSITION", rw}}, nullptr, nullptr, empty, false,
         ZUBPCOPERATOR_E_METADATA_ACCESSDENIED, {{"old", r}}},
    };
    for (const Case& c : cases) {
        zubpc::TraversalConfig config;
        config.exactLayout = c.exact;
        Requested stored = {{"old", r}};
        const int32_t answer = ZubPCAcceleratorImpl::SelectRequestedMetadata(
            c.requested, c.cloudExpression, c.ownExpression, c.cacheLayout, cloud, config,
            [&stored](const Requested& list) { stored = list; });
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(stored, c.stored) << c.name;
    }
}

TEST(MakeStreamLocks, OneLockOverTheListWritingWhenAnEntryWrites) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repository(JexUnicodeString(dir.path().string()), false);
    const Requested reading = {{"DEF_POSITION", zubpc::STREAM_SHARED_READER}, {"DEF_COLOR", zubpc::STREAM_SHARED_READER}};
    const Requested writing = {{"DEF_POSITION", zubpc::STREAM_SHARED_READER}, {"DEF_COLOR", zubpc::STREAM_READ_WRITE}};
    ZubPCMultiStreamsUniqueLock reader = ZubPCAcceleratorImpl::MakeStreamLocks(&repository, reading);
    EXPECT_FALSE(reader.IsLocked());  // constructed, not taken
    // "DEF_ALL" alone stands for the list: read-only here, read and write below.
    ASSERT_EQ(reader.GetEntries().size(), 1u);
    EXPECT_EQ(reader.GetEntries()[0], (ZubPCMultiStreamsUniqueLock::Entry{"DEF_ALL", zubpc::STREAM_SHARED_READER}));
    EXPECT_EQ(reader.TryLock(false), S_FALSE);
    ZubPCMultiStreamsUniqueLock writer = ZubPCAcceleratorImpl::MakeStreamLocks(&repository, writing);
    EXPECT_EQ(writer.GetEntries()[0].second, zubpc::STREAM_READ_WRITE);
    EXPECT_EQ(writer.TryLock(false), S_OK);
    EXPECT_EQ(writer.Unlock(), S_OK);
    EXPECT_EQ(reader.Unlock(), S_OK);
}

}  // namespace
