// The page table's rules without a cloud: how loadable nodes are cut into pages and how many pages
// each level holds.
#include "cloud/octree_cache_pages.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zubpc::pagecache;

LoadableNode Leaf(uint64_t first, uint64_t count, uint32_t leaves = 1) { return {first, count, leaves, leaves > 1}; }

struct CutCase {
    const char* name;
    std::vector<LoadableNode> nodes;
    uint32_t pointsPerPage;
    std::vector<PageCut> pages;  // {first, count, leaves}
};

TEST(PageCut, NodesJoinAPageOnlyWhenTheyFollowItAndFit) {
    const std::vector<CutCase> cases = {
        {"contiguous nodes fill pages",
         {Leaf(0, 40), Leaf(40, 40), Leaf(80, 30), Leaf(110, 50)},
         100,
         {{0, 80, 2}, {80, 80, 2}}},
        {"a gap starts a new page", {Leaf(0, 10), Leaf(20, 10), Leaf(30, 10)}, 100, {{0, 10, 1}, {20, 20, 2}}},
        {"a page holds exactly its size", {Leaf(0, 50), Leaf(50, 50), Leaf(100, 1)}, 100, {{0, 100, 2}, {100, 1, 1}}},
        {"inner nodes count their leaves", {Leaf(0, 60, 5), Leaf(60, 30, 3)}, 100, {{0, 90, 8}}},
        {"a first node after point 0 leaves an empty page 0", {Leaf(5, 10)}, 100, {{0, 0, 0}, {5, 10, 1}}},
        {"no node: one empty page", {}, 100, {{0, 0, 0}}},
        {"empty nodes join", {Leaf(0, 0), Leaf(0, 5)}, 100, {{0, 5, 2}}},
    };
    for (const CutCase& c : cases) {
        std::vector<PageCut> pages;
        uint64_t largest = 0;
        ASSERT_EQ(CutPages(c.nodes, c.pointsPerPage, pages, largest), CutStatus::kDone) << c.name;
        ASSERT_EQ(pages.size(), c.pages.size()) << c.name;
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].firstPoint, c.pages[i].firstPoint) << c.name << " page " << i;
            EXPECT_EQ(pages[i].pointCount, c.pages[i].pointCount) << c.name << " page " << i;
            EXPECT_EQ(pages[i].leafCount, c.pages[i].leafCount) << c.name << " page " << i;
        }
    }
}

TEST(PageCut, OversizedNodes) {
    std::vector<PageCut> pages;
    uint64_t largest = 0;
    // Every leaf above the page size is seen, so that one raise fits the largest of them.
    EXPECT_EQ(CutPages({Leaf(0, 70000), Leaf(70000, 10), Leaf(70010, 90000)}, 65536, pages, largest),
              CutStatus::kLeafTooLarge);
    EXPECT_EQ(largest, 90000u);
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(CutPages({Leaf(0, 70000), Leaf(70000, 90000)}, 90000, pages, largest), CutStatus::kDone);
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_EQ(CutPages({Leaf(0, 10), {10, 70000, 4, true}}, 65536, pages, largest), CutStatus::kInnerNodeTooLarge);
    // A page size of 0 never divides: every non-empty leaf is too large for it.
    EXPECT_EQ(CutPages({Leaf(0, 3), Leaf(3, 7)}, 0, pages, largest), CutStatus::kLeafTooLarge);
    EXPECT_EQ(largest, 7u);
}

struct LevelCase {
    const char* name;
    uint32_t levels;
    uint64_t maxBytes, pageBytes, pages;
    uint32_t maxFirst, maxSecond;
    uint32_t first, second;
    bool allFit, room;
};

TEST(PageLevels, CountsFromTheSettings) {
    const uint64_t GiB = 1ull << 30;
    const std::vector<LevelCase> cases = {
        // 16-byte records, 65536 points per page, 2 GiB.
        {"two levels", 2, 2 * GiB, 1 << 20, 100000, 512, 1024, 512, 1024, false, true},
        {"one level", 1, 2 * GiB, 1 << 20, 100000, 512, 1024, 1536, 0, false, true},
        {"one level by bytes", 1, 1000 << 20, 1 << 20, 100000, 512, 1024, 1000, 0, false, true},
        {"two levels by bytes", 2, 100 << 20, 1 << 20, 100000, 512, 1024, 25, 50, false, true},
        {"the second level shrinks to the pages left", 2, 2 * GiB, 1 << 20, 600, 512, 1024, 512, 88, false, true},
        {"all pages fit", 2, 2 * GiB, 1 << 20, 300, 512, 1024, 300, 0, true, true},
        {"one level: all fit", 1, 2 * GiB, 1 << 20, 1536, 512, 1024, 1536, 0, true, true},
        // A page raised for a large leaf that leaves no first-level page within the budget.
        {"no first-level page", 2, 3 << 20, 1 << 20, 10, 512, 1024, 0, 1, false, false},
        {"no room for the spare", 1, 3 << 19, 1 << 20, 10, 512, 1024, 1, 0, false, false},
        {"a page and its spare", 1, 2 << 20, 1 << 20, 10, 512, 1024, 2, 0, false, true},
        {"no first-level page by the limit", 2, 2 * GiB, 1 << 20, 10, 0, 1024, 0, 10, false, false},
        {"paging without a second level", 2, 2 * GiB, 1 << 20, 1000, 512, 0, 512, 0, false, false},
        {"all fit without a second level", 2, 2 * GiB, 1 << 20, 100, 512, 0, 100, 0, true, true},
        {"no bytes at all", 1, 0, 1 << 20, 10, 512, 1024, 0, 0, false, false},
        {"pages of no bytes", 2, 1000, 0, 10, 4, 8, 4, 6, false, true},
    };
    for (const LevelCase& c : cases) {
        const LevelCounts counts =
            ComputeLevelCounts(c.levels, c.maxBytes, c.maxFirst, c.maxSecond, c.pageBytes, c.pages);
        EXPECT_EQ(counts.first, c.first) << c.name;
        EXPECT_EQ(counts.second, c.second) << c.name;
        EXPECT_EQ(counts.allFit, c.allFit) << c.name;
        EXPECT_EQ(LeavesRoomForLoading(counts, c.levels, c.maxBytes, c.pageBytes), c.room) << c.name;
    }
}

TEST(PageLevels, BufferCountsArePagesPlusSpares) {
    EXPECT_EQ(BufferCount({4, 8, false}, 2), 8u + 2 * (4 + 1));
    EXPECT_EQ(BufferCount({16, 0, false}, 1), 17u);
    EXPECT_EQ(BufferCount({5, 0, true}, 2), 2u * (5 + 1));
}

}  // namespace
