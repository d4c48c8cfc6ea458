#pragma once
// Enumerations shared by the point-cloud facade, its implementation and their clients. The usage
// and the coordinate system, which the data model needs too, come from core.
#include <cstdint>

#include "core/cloud_types.h"

namespace zubpc {

// The order in which a walk produces its nodes or clusters.
enum Algorithm : uint32_t {
    DEPTH_FIRST = 0,
    BREADTH_FIRST = 1,
    NEAREST_FIRST = 2,    // breadth first, the children nearest the focus point first
    PLANAR_TILES = 3,     // dispatch only: x-y tiles with every leaf that covers them
    OPERATOR_DRIVEN = 4,  // the operator's own Pop, descent, requeue and end test
};

// How a walk treats nodes whose points are not in memory; also the point page cache's loading mode.
enum DataLoading : uint32_t {
    REJECT_VISITED = 0,      // skip nodes of pages already delivered, queue the others again
    REPORT_OUT_OF_CORE = 1,  // report nodes not in memory to OnOutOfCoreNode, once
    IN_CORE_ONLY = 2,        // neither reconfigure nor load; one pass
    LOD_NODES = 3,           // the levels-of-detail walk
    SCHEDULED = 4,           // loading planned by the page scheduler
};

// Neighbour selection mask of the dispatchers and of the node cache.
enum eNeighbours : uint16_t {
    NO_NEIGHBOURS = 0,
    FACE_NEIGHBOURS = 1,
    CORNER_NEIGHBOURS = 2,
    EDGE_NEIGHBOURS = 4,
    ALL_NEIGHBOURS = 7,
    TILE_NODES = 8,            // with planar tiles: the batch holds every node of the tile
    DISTANCE_THRESHOLD = 0x10, // pairs whose boxes lie within the threshold
    PLANAR_DISTANCE = 0x20,    // with DISTANCE_THRESHOLD: the distance in x and y only
    SPACE_BOX = 0x40,          // with DISTANCE_THRESHOLD: the first node by its cell box
};

}  // namespace zubpc

namespace zub::accelerator {
using Implementation_Algorithm = uint32_t;
}  // namespace zub::accelerator
