#include "cloud/box_relation.h"

namespace zubpc {

uint32_t BoxRelation(const double (&amin)[3], const double (&amax)[3], const double (&bmin)[3],
                     const double (&bmax)[3]) {
    int overlapping = 0, within = 0;
    for (int a = 0; a < 3; ++a) {
        // Touching faces count as contact; only a gap keeps the boxes apart.
        if (bmax[a] < amin[a] || amax[a] < bmin[a]) return 0;
        if (bmax[a] > amin[a] && amax[a] > bmin[a]) ++overlapping;
        if (bmin[a] >= amin[a] && bmax[a] <= amax[a]) ++within;
    }
    switch (overlapping) {
        case 0: return 2;                                           // at a corner
        case 1: return within > 0 ? 4 : 6;                          // along an edge
        case 2: return within >= 2 ? 1 : (within == 1 ? 5 : 7);     // across a face
        default: return within == 3 ? 0 : (within == 2 ? 1 : (within == 1 ? 5 : 7));  // volumes overlap
    }
}

double BoxSquaredGap(const double (&amin)[3], const double (&amax)[3], const double (&bmin)[3],
                     const double (&bmax)[3], bool planar) {
    double d = 0.0;
    for (int a = 0; a < (planar ? 2 : 3); ++a) {
        double gap = 0.0;
        if (bmin[a] > amax[a]) gap = bmin[a] - amax[a];
        else if (amin[a] > bmax[a]) gap = amin[a] - bmax[a];
        d += gap * gap;
    }
    return d;
}

}  // namespace zubpc
