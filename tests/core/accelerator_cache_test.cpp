#include "core/accelerator_container_with_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "container_test_support.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace {

using zubtest::MemoryRepository;

constexpr uint16_t kRecord = 160;
constexpr uint64_t kDefaultCacheBytes = 8ull << 20;

std::vector<uint8_t> Records(uint64_t first, uint64_t count, uint8_t salt = 0) {
    return zubtest::NodeRecords(first, count, kRecord, salt);
}

std::unique_ptr<ZubPCAcceleratorContainerWithCache> MakeTable(ZubPCIDataRepository* repo, uint64_t nodes,
                                                              uint64_t cacheBytes) {
    auto c = std::make_unique<ZubPCAcceleratorContainerWithCache>(zubpc::CHUNK_ACCEL_V6, repo, cacheBytes);
    ZubPCAcceleratorContainerUniversalHeader h;
    h.recordSize = kRecord;
    h.nodeType = 5;
    h.nodeCount = nodes;
    EXPECT_EQ(c->Load(h, ZubPCAcceleratorContainer::CURRENT_NAME), S_OK);
    return c;
}

TEST(AcceleratorCache, OneBatchReadServesTheRecordsBelowTheRequestedOne) {
    MemoryRepository repo;
    auto table = MakeTable(&repo, 3000, kDefaultCacheBytes);
    repo.Put(table->GetName(), Records(0, 3000));
    std::vector<uint8_t> record(kRecord);
    ASSERT_EQ(table->ReadNode(2000, record.data()), S_OK);
    EXPECT_EQ(record, Records(2000, 1));
    EXPECT_EQ(repo.inputStreamsOpened.load(), 1);
    EXPECT_EQ(table->GetCacheLimit(), 49806u);  // floor(0.95 * 52428)

    // Records 0 to 2000 came in that one batch: with the stream gone they are still served.
    repo.Remove(table->GetName());
    for (uint64_t index : {1500u, 0u, 1999u, 2000u}) {
        ASSERT_EQ(table->ReadNode(index, record.data()), S_OK) << index;
        EXPECT_EQ(record, Records(index, 1)) << index;
    }
    EXPECT_EQ(repo.inputStreamsOpened.load(), 1);
    EXPECT_EQ(table->ReadNode(2001, record.data()), E_FAIL);  // not cached, and nothing to read
}

TEST(AcceleratorCache, BatchIsCutAtTheTargetReadSize) {
    MemoryRepository repo;
    auto table = MakeTable(&repo, 10000, kDefaultCacheBytes);
    repo.Put(table->GetName(), Records(0, 10000));
    std::vector<uint8_t> record(kRecord);
    ASSERT_EQ(table->ReadNode(9999, record.data()), S_OK);
    repo.Remove(table->GetName());
    // 1 MiB holds 6553 records: 3447 .. 9999.
    EXPECT_EQ(table->ReadNode(3447, record.data()), S_OK);
    EXPECT_EQ(record, Records(3447, 1));
    EXPECT_EQ(table->ReadNode(3446, record.data()), E_FAIL);
}

TEST(AcceleratorCache, RefusalsAndCachesTooSmallToHoldRecords) {
    MemoryRepository repo;
    auto table = MakeTable(&repo, 10, kDefaultCacheBytes);
    repo.Put(table->GetName(), Records(0, 10));
    std::vector<uint8_t> record(kRecord);
    EXPECT_EQ(table->ReadNode(10, record.data()), E_INVALIDARG);
    EXPECT_EQ(table->ReadNode(0, nullptr), E_INVALIDARG);
    for (uint64_t bytes : {0ull, 100ull, 2ull * kRecord}) {
        auto tiny = MakeTable(&repo, 10, bytes);
        EXPECT_EQ(tiny->ReadNode(3, record.data()), E_FAIL) << bytes;
    }
    auto noRepository = MakeTable(nullptr, 10, kDefaultCacheBytes);
    EXPECT_EQ(noRepository->ReadNode(3, record.data()), E_FAIL);
}

TEST(AcceleratorCache, SmallCacheEvictsAndStaysCorrect) {
    MemoryRepository repo;
    auto table = MakeTable(&repo, 500, 20 * kRecord);  // 20 blocks, at most 18 unused entries kept
    repo.Put(table->GetName(), Records(0, 500));
    std::vector<uint8_t> record(kRecord);
    std::mt19937 gen(7);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t index = gen() % 500;
        ASSERT_EQ(table->ReadNode(index, record.data()), S_OK) << index;
        ASSERT_EQ(record, Records(index, 1)) << index;
    }
    EXPECT_EQ(table->GetCacheLimit(), 18u);
}

TEST(AcceleratorCache, TruncationForgetsTheCachedRecordsBehindIt) {
    MemoryRepository repo;
    auto table = MakeTable(&repo, 13, kDefaultCacheBytes);
    repo.Put(table->GetName(), Records(0, 13));
    std::vector<uint8_t> record(kRecord);
    ASSERT_EQ(table->ReadNode(12, record.data()), S_OK);  // caches 0 .. 12
    ASSERT_EQ(table->Truncate(3), S_OK);
    EXPECT_EQ(table->ReadNode(11, record.data()), E_INVALIDARG);
    const auto replaced = Records(10, 3, 0x55);
    ASSERT_EQ(table->Append(replaced.data(), 3), S_OK);
    ASSERT_EQ(table->ReadNode(11, record.data()), S_OK);
    EXPECT_EQ(record, Records(11, 1, 0x55));
}

// Small enough for the thread sanitizer to check it in seconds: the cache holds a quarter of the
// table, so misses evict while other threads hit the entries they share (and it keeps room for the
// two entries each of the four readers holds).
TEST(AcceleratorCache, ConcurrentReadersGetTheirRecords) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(zubtest::Text(dir.path()), false);
    constexpr uint64_t kNodes = 800;
    auto table = MakeTable(&repo, kNodes, 200 * kRecord);  // evictions happen while threads read
    ASSERT_TRUE(zubtest::WriteStream(repo, table->GetName(), Records(0, kNodes)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 gen(t);
            std::vector<uint8_t> record(kRecord);
            for (int i = 0; i < 100; ++i) {
                // Most reads revisit a narrow range, so entries are shared between threads.
                const uint64_t index = i % 4 == 0 ? gen() % kNodes : 300 + gen() % 32;
                if (table->ReadNode(index, record.data()) != S_OK || record != Records(index, 1)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
