#include "cloud/octree_cache_pages.h"

#include <algorithm>
#include <limits>

namespace zubpc::pagecache {

CutStatus CutPages(const std::vector<LoadableNode>& nodes, uint32_t pointsPerPage, std::vector<PageCut>& pages,
                   uint64_t& largestLeaf) {
    pages.clear();
    largestLeaf = 0;
    PageCut current;
    for (const LoadableNode& node : nodes) {
        if (node.pointCount > pointsPerPage) {
            if (node.hasChildren) return CutStatus::kInnerNodeTooLarge;
            // Every oversized leaf is looked at, so that one raise of the page size fits them all.
            largestLeaf = std::max(largestLeaf, node.pointCount);
            continue;
        }
        if (largestLeaf > 0) continue;
        const bool follows = current.firstPoint + current.pointCount == node.firstPoint;
        if (!follows || current.pointCount + node.pointCount > pointsPerPage) {
            pages.push_back(current);
            current = PageCut{node.firstPoint, static_cast<uint32_t>(node.pointCount), node.leafCount};
        } else {
            current.pointCount += static_cast<uint32_t>(node.pointCount);
            current.leafCount += node.leafCount;
        }
    }
    if (largestLeaf > 0) {
        pages.clear();
        return CutStatus::kLeafTooLarge;
    }
    pages.push_back(current);
    return CutStatus::kDone;
}

LevelCounts ComputeLevelCounts(uint32_t levels, uint64_t maxBytes, uint32_t maxFirstPages, uint32_t maxSecondPages,
                               uint64_t pageBytes, uint64_t pages) {
    // Pages of no bytes (a cloud of empty pages) are bounded by the page limits alone.
    const uint64_t divisor = std::max<uint64_t>(pageBytes, 1);
    uint64_t first = 0;
    uint64_t second = 0;
    if (levels == 2) {
        const auto quarter = static_cast<uint64_t>(static_cast<double>(maxBytes) * 0.25);
        const auto half = static_cast<uint64_t>(static_cast<double>(maxBytes) * 0.5);
        first = std::min<uint64_t>(maxFirstPages, quarter / divisor);
        second = std::min<uint64_t>(maxSecondPages, half / divisor);
    } else {
        first = std::min<uint64_t>(uint64_t{maxFirstPages} + maxSecondPages, maxBytes / divisor);
    }
    LevelCounts counts;
    if (first < pages) {
        if (first + second > pages) second = pages - first;
        counts.allFit = false;
    } else {
        first = pages;
        second = 0;
        counts.allFit = true;
    }
    counts.first = static_cast<uint32_t>(std::min<uint64_t>(first, std::numeric_limits<uint32_t>::max()));
    counts.second = static_cast<uint32_t>(std::min<uint64_t>(second, std::numeric_limits<uint32_t>::max()));
    return counts;
}

bool LeavesRoomForLoading(const LevelCounts& counts, uint32_t levels, uint64_t maxBytes, uint64_t pageBytes) {
    if (counts.first == 0) return false;
    if (pageBytes > maxBytes / 2) return false;
    return counts.allFit || levels != 2 || counts.second > 0;
}

uint64_t BufferCount(const LevelCounts& counts, uint32_t levels) {
    if (levels == 2) return uint64_t{counts.second} + 2 * (uint64_t{counts.first} + 1);
    return uint64_t{counts.first} + counts.second + 1;
}

}  // namespace zubpc::pagecache
