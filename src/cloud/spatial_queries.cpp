#include "cloud/spatial_queries.h"

namespace {
using Result = ZubPCIQuery::ClassifyResult;

// Three coordinates widened to double.
struct Widened {
    double v[3];
};
Widened Widen(const float (&f)[3]) { return {{f[0], f[1], f[2]}}; }

template <class T>
T Dot3(const T (&n)[4], const T* p) {
    return n[0] * p[0] + n[1] * p[1] + n[2] * p[2] + n[3];
}
}  // namespace

// ---- axis-aligned box ----

ZubPCInsideBoxQuery::ZubPCInsideBoxQuery(BitwiseOperator op, const float (&min)[3], const float (&max)[3])
    : ZubPCInsideBoxQuery(op, Widen(min).v, Widen(max).v) {}

ZubPCInsideBoxQuery::ZubPCInsideBoxQuery(BitwiseOperator op, const double (&min)[3], const double (&max)[3])
    : ZubPCIPositionQuery(op) {
    for (int a = 0; a < 3; ++a) {
        m_min[a] = min[a];
        m_max[a] = max[a];
    }
    SetCost(0);
}

Result ZubPCInsideBoxQuery::ClassifyNode(const double* min, const double* max) const {
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
        if (min[a] > m_max[a] || m_min[a] > max[a]) return ZUBPC_CLASS_OUTSIDE;
        inside = inside && m_min[a] <= min[a] && max[a] <= m_max[a];
    }
    return inside ? ZUBPC_CLASS_INSIDE : ZUBPC_CLASS_PARTIAL;
}

bool ZubPCInsideBoxQuery::Satisfy(const double* p) const {
    if (!p) return false;
    // Bitwise: the six comparisons run without branches, which random points would mispredict.
    return (m_min[0] <= p[0]) & (p[0] <= m_max[0]) & (m_min[1] <= p[1]) & (p[1] <= m_max[1]) & (m_min[2] <= p[2]) &
           (p[2] <= m_max[2]);
}

bool ZubPCInsideBoxQuery::Satisfy(const float* p) const {
    if (!p) return false;
    const double d[3] = {p[0], p[1], p[2]};
    return Satisfy(d);
}

JexMathBox ZubPCInsideBoxQuery::GetBox() const {
    return JexMathBox(m_min[0], m_max[0], m_min[1], m_max[1], m_min[2], m_max[2]);
}

// ---- x-y rectangle ----

ZubPCInside2DBoxQuery::ZubPCInside2DBoxQuery(BitwiseOperator op, const double (&min)[2], const double (&max)[2])
    : ZubPCIPositionQuery(op) {
    for (int a = 0; a < 2; ++a) {
        m_min[a] = min[a];
        m_max[a] = max[a];
        m_minF[a] = static_cast<float>(min[a]);
        m_maxF[a] = static_cast<float>(max[a]);
    }
}

void ZubPCInside2DBoxQuery::SetMinInclusive(const bool (&inclusive)[2]) {
    m_minInclusive[0] = inclusive[0];
    m_minInclusive[1] = inclusive[1];
}

void ZubPCInside2DBoxQuery::SetMaxInclusive(const bool (&inclusive)[2]) {
    m_maxInclusive[0] = inclusive[0];
    m_maxInclusive[1] = inclusive[1];
}

namespace {
template <class T>
bool WithinSide(T v, T lo, T hi, bool loInclusive, bool hiInclusive) {
    const bool aboveLo = loInclusive ? v >= lo : v > lo;
    const bool belowHi = hiInclusive ? v <= hi : v < hi;
    return aboveLo && belowHi;
}
}  // namespace

bool ZubPCInside2DBoxQuery::Satisfy(const double* p) const {
    return p && WithinSide(p[0], m_min[0], m_max[0], m_minInclusive[0], m_maxInclusive[0]) &&
           WithinSide(p[1], m_min[1], m_max[1], m_minInclusive[1], m_maxInclusive[1]);
}

bool ZubPCInside2DBoxQuery::Satisfy(const float* p) const {
    return p && WithinSide(p[0], m_minF[0], m_maxF[0], m_minInclusive[0], m_maxInclusive[0]) &&
           WithinSide(p[1], m_minF[1], m_maxF[1], m_minInclusive[1], m_maxInclusive[1]);
}

JexMathBox2D ZubPCInside2DBoxQuery::GetBox() const { return JexMathBox2D(m_min[0], m_max[0], m_min[1], m_max[1]); }

// ---- sphere ----

ZubPCInsideSphereQuery::ZubPCInsideSphereQuery(BitwiseOperator op, const float (&centre)[3], float radius)
    : ZubPCIPositionQuery(op), m_centre{centre[0], centre[1], centre[2]}, m_radius(radius), m_radius2(radius * radius) {
    SetCost(0);
}

Result ZubPCInsideSphereQuery::ClassifyNode(const double* min, const double* max) const {
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    double nearest = 0.0, farthest = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double c = m_centre[a];
        double gap = 0.0;
        if (min[a] - c > gap) gap = min[a] - c;
        if (c - max[a] > gap) gap = c - max[a];
        nearest += gap * gap;
        // The corner away from the centre on this axis.
        const double mid = (min[a] + max[a]) / 2, half = (max[a] - min[a]) / 2;
        const double far = (c < mid ? mid + half : mid - half) - c;
        farthest += far * far;
    }
    const double r2 = m_radius2;
    if (nearest > r2) return ZUBPC_CLASS_OUTSIDE;
    return r2 > farthest ? ZUBPC_CLASS_INSIDE : ZUBPC_CLASS_PARTIAL;
}

bool ZubPCInsideSphereQuery::Satisfy(const double* p) const {
    if (!p) return false;
    const double dx = p[0] - m_centre[0], dy = p[1] - m_centre[1], dz = p[2] - m_centre[2];
    return static_cast<double>(m_radius2) >= dx * dx + dy * dy + dz * dz;
}

bool ZubPCInsideSphereQuery::Satisfy(const float* p) const {
    if (!p) return false;
    const float dx = p[0] - m_centre[0], dy = p[1] - m_centre[1], dz = p[2] - m_centre[2];
    return m_radius2 >= dx * dx + dy * dy + dz * dz;
}

void ZubPCInsideSphereQuery::GetSphere(float (&centre)[3], float& radius) const {
    for (int a = 0; a < 3; ++a) centre[a] = m_centre[a];
    radius = m_radius;
}

// ---- frustum ----

ZubPCInsideFrustumQuery::ZubPCInsideFrustumQuery(BitwiseOperator op, const float (&planes)[6][4])
    : ZubPCIPositionQuery(op) {
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k) m_planes[i][k] = planes[i][k];
    SetCost(0);
}

void ZubPCInsideFrustumQuery::GetFrustum(float (&planes)[6][4]) const {
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k) planes[i][k] = m_planes[i][k];
}

namespace {
void Widen(const float (&plane)[4], double (&out)[4]) {
    for (int k = 0; k < 4; ++k) out[k] = plane[k];
}
}  // namespace

Result ZubPCInsideFrustumQuery::ClassifyNode(const double* min, const double* max) const {
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    bool partial = false;
    for (const auto& plane : m_planes) {
        double n[4];
        Widen(plane, n);
        // The corner farthest along the normal and the one opposite to it.
        double far[3], near[3];
        for (int a = 0; a < 3; ++a) {
            far[a] = n[a] >= 0 ? max[a] : min[a];
            near[a] = n[a] >= 0 ? min[a] : max[a];
        }
        if (Dot3(n, far) < 0) return ZUBPC_CLASS_OUTSIDE;
        // A corner on the plane is partial, not inside: the point test rejects points on a plane.
        if (Dot3(n, near) <= 0) partial = true;
    }
    return partial ? ZUBPC_CLASS_PARTIAL : ZUBPC_CLASS_INSIDE;
}

bool ZubPCInsideFrustumQuery::Satisfy(const double* p) const {
    if (!p) return false;
    for (const auto& plane : m_planes) {
        double n[4];
        Widen(plane, n);
        if (Dot3(n, p) <= 0) return false;
    }
    return true;
}

bool ZubPCInsideFrustumQuery::Satisfy(const float* p) const {
    if (!p) return false;
    for (const auto& plane : m_planes)
        if (Dot3(plane, p) <= 0) return false;
    return true;
}

// ---- oriented box ----

ZubPCInsideOrientedBoxQuery::ZubPCInsideOrientedBoxQuery(BitwiseOperator op, const JexMathOBB& box)
    : ZubPCIPositionQuery(op), m_box(box) {}

Result ZubPCInsideOrientedBoxQuery::ClassifyNode(const double* min, const double* max) const {
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    const JexMathVector axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const JexMathVector half((max[0] - min[0]) / 2, (max[1] - min[1]) / 2, (max[2] - min[2]) / 2);
    const JexMathPoint centre((min[0] + max[0]) / 2, (min[1] + max[1]) / 2, (min[2] + max[2]) / 2);
    const JexMathOBB node(axes, half, centre);
    if (m_box.IsContaining(node, 0.0)) return ZUBPC_CLASS_INSIDE;
    return m_box.IsIntersecting(node) ? ZUBPC_CLASS_PARTIAL : ZUBPC_CLASS_OUTSIDE;
}

bool ZubPCInsideOrientedBoxQuery::Satisfy(const double* p) const {
    return p && m_box.IsContaining(JexMathPoint(p[0], p[1], p[2]), 0.0);
}

bool ZubPCInsideOrientedBoxQuery::Satisfy(const float* p) const {
    return p && m_box.IsContaining(JexMathPoint(p[0], p[1], p[2]), 0.0);
}
