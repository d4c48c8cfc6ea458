#pragma once
// The slicing plane of a cloud as a position query: a point passes when it lies on the positive
// side of the plane n . p = d. With block half-dimensions the point stands for a block of that size
// centred on it, which passes unless it lies wholly on the negative side.
#include "cloud/query.h"
#include "host/math_plane.h"
#include "host/math_vector.h"

class ZUBPC_API ZubBlockCloudOrientedPlaneQuery : public ZubPCIPositionQuery {
public:
    // The normal is normalised; the operator is AND. Cost 0.
    ZubBlockCloudOrientedPlaneQuery(const JexMathVector& normal, double distance);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_ORIENTED_PLANE; }
    // The node box grown by the block half-dimensions: inside when every corner is on the positive
    // side, outside when every corner is on the negative side.
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    void SetBlockHalfDims(double hx, double hy, double hz);
    // The plane through distance x normal with that normal.
    JexMathPlane GetPlane() const;
    const JexMathVector& GetNormal() const { return m_normal; }
    double GetDistance() const { return m_distance; }
    double GetBlockRadius() const { return m_radius; }

    // Side of the box centred on `centre` with the half-dimensions: -1 wholly negative, 1 wholly
    // positive, 0 when a corner lies on the plane or the corners change side.
    int CornerTest(const JexMathPoint& centre, const JexMathVector& half) const;

private:
    JexMathVector m_normal;
    double m_distance;
    JexMathVector m_half;
    double m_radius = 0.0;
};
