#pragma once
// How the point page cache cuts the loadable nodes of a cloud into pages, and how many pages each of
// its levels holds within the byte budget of the settings. Plain functions over plain values, so the
// page table's rules can be checked without a cloud.
#include <cstdint>
#include <vector>

namespace zubpc::pagecache {

// A loadable node as the page table sees it, in first-point order.
struct LoadableNode {
    uint64_t firstPoint = 0;
    uint64_t pointCount = 0;
    uint32_t leafCount = 0;
    bool hasChildren = false;
};

// One page: a run of whole loadable nodes.
struct PageCut {
    uint64_t firstPoint = 0;
    uint32_t pointCount = 0;
    uint32_t leafCount = 0;
};

enum class CutStatus {
    kDone,               // `pages` holds the table
    kLeafTooLarge,       // a leaf holds more points than a page; `largestLeaf` is the largest such leaf
    kInnerNodeTooLarge,  // a node with children holds more points than a page
};

// Cuts the nodes into pages of at most `pointsPerPage` points. A node joins the current page only
// when it starts right after it and keeps it within the page size, so a gap between two nodes
// always starts a new page. The table starts with an empty page at point 0, which the first node
// fills unless it starts later; a cloud without nodes has that one empty page.
CutStatus CutPages(const std::vector<LoadableNode>& nodes, uint32_t pointsPerPage, std::vector<PageCut>& pages,
                   uint64_t& largestLeaf);

struct LevelCounts {
    uint32_t first = 0;   // pages with a first-level buffer
    uint32_t second = 0;  // further pages with a second-level buffer (two levels only)
    bool allFit = false;  // every page has a first-level buffer
};

// The level counts of `pages` pages of `pageBytes` bytes. Two levels give the first level a quarter
// and the second level half of `maxBytes`; one level gives the first level all of it and the page
// limits of both levels. A table that fits in the first level keeps all of it there.
LevelCounts ComputeLevelCounts(uint32_t levels, uint64_t maxBytes, uint32_t maxFirstPages, uint32_t maxSecondPages,
                               uint64_t pageBytes, uint64_t pages);

// Whether the counts can serve the table within `maxBytes`: a first-level page and the spare it
// loads into must fit, and a paged two-level table needs a second-level page through which pages
// reach the first level.
bool LeavesRoomForLoading(const LevelCounts& counts, uint32_t levels, uint64_t maxBytes, uint64_t pageBytes);

// Buffers a configuration allocates: the first-level pages and their spare, and with two levels a
// second-level buffer for every page of both levels and its spare.
uint64_t BufferCount(const LevelCounts& counts, uint32_t levels);

}  // namespace zubpc::pagecache
