#include "builder/record_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Records whose every byte tells its record and place, so that a record copied to the wrong place
// or cut at a block's end shows.
std::vector<char> NumberedRecords(uint64_t count, uint32_t size, uint64_t firstNumber) {
    std::vector<char> bytes(count * size);
    for (uint64_t i = 0; i < count; ++i)
        for (uint32_t b = 0; b < size; ++b) bytes[i * size + b] = static_cast<char>((firstNumber + i) * 31 + b);
    return bytes;
}

struct Case {
    const char* what;
    uint32_t recordSize;
    std::vector<uint64_t> calls;  // records per Append, in order
};

// Appends of every size, small ones copied on the caller's thread and large ones in pieces on
// several threads, across the ends of blocks, keep every record at its arrival index.
TEST(RecordStore, AppendsKeepEveryRecordAtItsArrivalIndex) {
    const Case cases[] = {
        {"small calls only", 34, {1, 7, 1000, 3}},
        {"one large call over a block's end", 34, {300000}},
        {"large and small calls in turn", 34, {5, 262139, 9, 20000, 1, 70000}},
        {"a large call from a block's start", 32, {524288, 100000}},
        {"odd record size", 23, {13, 400000, 17}},
    };
    for (const Case& c : cases) {
        ZubPCRecordStore store(c.recordSize);
        std::vector<char> all;
        for (uint64_t n : c.calls) {
            const std::vector<char> batch = NumberedRecords(n, c.recordSize, store.Count());
            store.Append(batch.data(), n);
            all.insert(all.end(), batch.begin(), batch.end());
        }
        const uint64_t total = all.size() / c.recordSize;
        ASSERT_EQ(store.Count(), total) << c.what;
        uint64_t inBlocks = 0;
        for (size_t b = 0; b < store.BlockCount(); ++b) inBlocks += store.RecordsInBlock(b);
        EXPECT_EQ(inBlocks, total) << c.what;
        EXPECT_EQ(store.BlockCount(), (total + store.BlockRecords() - 1) / store.BlockRecords()) << c.what;
        std::vector<char> back(all.size());
        store.Read(0, total, back.data());
        EXPECT_TRUE(back == all) << c.what;
        const uint64_t probes[] = {0, total / 2, total - 1};
        for (uint64_t i : probes) EXPECT_EQ(std::memcmp(store.At(i), all.data() + i * c.recordSize, c.recordSize), 0) << c.what;
    }
}

}  // namespace
