#pragma once
// The configuration records of walks: a traversal's, a dispatch's and a double dispatch's. The
// defaults are those of the engine's own records.
#include <cstdint>

#include "cloud/point_cloud_types.h"

namespace zubpc {

struct TraversalConfig {
    double focusPoint[3] = {0.0, 0.0, 0.0};  // the focus of NEAREST_FIRST
    uint32_t reserved1 = 20;                 // copied into the traversal context, not interpreted
    uint32_t reserved2 = 50;                 // copied into the traversal context, not interpreted
    DataLoading dataLoading = REPORT_OUT_OF_CORE;
    // The cache layout lists exactly the requested metadata in request order.
    uint8_t exactLayout = 0;
    // "DEF_POSITION" laid out as three floats whatever the cloud's precision.
    uint8_t floatPositions = 0;
    uint8_t interleaved = 1;   // interleaved page records
    uint8_t asynchronous = 0;  // loading by the cache's loader thread
    uint32_t pageLevels = 3;   // 3: two cache levels, anything else one
    uint8_t translate = 0;
    uint8_t reportDirtyNodes = 0;  // OnDirtyNode for nodes the cloud holds as dirty (Traverse only)
    // Add the requested metadata to the cache's current layout instead of clearing it first.
    uint8_t keepLayout = 0;
    uint8_t filterSlicing = 0;  // filter with the cloud's slicing query too (Traverse only)
};

struct DispatcherConfig {
    uint32_t reserved = 1;                 // set to 1 by every caller, not interpreted
    uint32_t threadLimit = 0xFFFFFFFFu;    // the most threads the dispatch may use
    uint16_t neighbours = NO_NEIGHBOURS;   // eNeighbours mask of the own-cloud pair test
    uint8_t exactLayout = 0;               // copied to the traversal configuration
    uint8_t floatPositions = 0;            // copied to the traversal configuration
    float distanceThreshold = -1.0f;       // of the own-cloud pair test; negative: no pairs by distance
    uint8_t keepLayout = 0;                // copied to the traversal configuration
};

// A dispatch over two clouds: the fields of DispatcherConfig apply to this cloud's nodes.
struct DoubleDispatcherConfig : DispatcherConfig {
    uint16_t otherNeighbours = NO_NEIGHBOURS;  // main node against the other cloud's nodes
    float otherDistanceThreshold = -1.0f;
    uint32_t reservedPages = 0;       // pages per thread the page scheduler reserves in this cloud's cache
    uint32_t otherReservedPages = 0;  // and in the other cloud's cache
    uint16_t phantomNeighbours = NO_NEIGHBOURS;  // phantom cells against this cloud's nodes
    float phantomDistanceThreshold = -1.0f;
    uint16_t phantomOtherNeighbours = NO_NEIGHBOURS;  // phantom cells against the other cloud's nodes
    float phantomOtherDistanceThreshold = -1.0f;
};

}  // namespace zubpc
