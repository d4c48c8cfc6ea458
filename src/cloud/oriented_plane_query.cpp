#include "cloud/oriented_plane_query.h"

#include <cmath>

ZubBlockCloudOrientedPlaneQuery::ZubBlockCloudOrientedPlaneQuery(const JexMathVector& normal, double distance)
    : ZubPCIPositionQuery(ZUBPC_AND), m_normal(normal.Normalized()), m_distance(distance) {
    SetCost(0);
}

void ZubBlockCloudOrientedPlaneQuery::SetBlockHalfDims(double hx, double hy, double hz) {
    m_half = JexMathVector(hx, hy, hz);
    m_radius = std::sqrt(hx * hx + hy * hy + hz * hz);
}

JexMathPlane ZubBlockCloudOrientedPlaneQuery::GetPlane() const {
    return JexMathPlane(JexMathPoint(m_normal * m_distance), m_normal);
}

int ZubBlockCloudOrientedPlaneQuery::CornerTest(const JexMathPoint& centre, const JexMathVector& half) const {
    double previous = 0.0;
    for (unsigned i = 0; i < 8; ++i) {
        const JexMathVector offset((i & 1) ? half.x : -half.x, (i & 2) ? half.y : -half.y, (i & 4) ? half.z : -half.z);
        const double s = m_normal.Dot((centre + offset).ToVector()) - m_distance;
        // A corner on the plane, or a NaN that has no side, counts as straddling.
        if (!(s < 0) && !(s > 0)) return 0;
        if (i > 0 && (s < 0) != (previous < 0)) return 0;
        previous = s;
    }
    return previous < 0 ? -1 : 1;
}

ZubPCIQuery::ClassifyResult ZubBlockCloudOrientedPlaneQuery::ClassifyNode(const double* min, const double* max) const {
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    const JexMathPoint centre((min[0] + max[0]) / 2, (min[1] + max[1]) / 2, (min[2] + max[2]) / 2);
    const JexMathVector half =
        JexMathVector((max[0] - min[0]) / 2, (max[1] - min[1]) / 2, (max[2] - min[2]) / 2) + m_half;
    switch (CornerTest(centre, half)) {
        case 1: return ZUBPC_CLASS_INSIDE;
        case -1: return ZUBPC_CLASS_OUTSIDE;
        default: return ZUBPC_CLASS_PARTIAL;
    }
}

bool ZubBlockCloudOrientedPlaneQuery::Satisfy(const double* p) const {
    if (!p) return false;
    const JexMathPoint point(p[0], p[1], p[2]);
    const double s = m_normal.Dot(point.ToVector()) - m_distance;
    if (m_radius == 0.0) return s >= 0;
    if (s > m_radius) return true;
    if (s < -m_radius) return false;
    return CornerTest(point, m_half) != -1;
}

bool ZubBlockCloudOrientedPlaneQuery::Satisfy(const float* p) const {
    if (!p) return false;
    const double d[3] = {p[0], p[1], p[2]};
    return Satisfy(d);
}
