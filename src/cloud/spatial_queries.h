#pragma once
// The library's position queries over simple regions: an axis-aligned box, an x-y rectangle, a
// sphere, a frustum, an oriented box, and the two constant queries (all points, no points). Each
// class states the precision in which it compares, because points exactly on a bound must get
// the same answer on every run.
#include "cloud/query.h"
#include "host/math_box.h"
#include "host/math_box2d.h"
#include "host/math_obb.h"

// Inside an axis-aligned box, both bounds inclusive; compared in double precision. Cost 0.
class ZUBPC_API ZubPCInsideBoxQuery : public ZubPCIPositionQuery {
public:
    ZubPCInsideBoxQuery(BitwiseOperator op, const float (&min)[3], const float (&max)[3]);
    ZubPCInsideBoxQuery(BitwiseOperator op, const double (&min)[3], const double (&max)[3]);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_INSIDE_BOX; }
    // Boxes that touch are partial, not outside.
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    JexMathBox GetBox() const;

private:
    double m_min[3];
    double m_max[3];
};

// Inside an x-y rectangle, each bound inclusive or exclusive by its flag; z is ignored. The
// double form compares in double precision, the float form in single precision against the bounds
// narrowed to float. Nodes are always partial. Cost 2.
class ZUBPC_API ZubPCInside2DBoxQuery : public ZubPCIPositionQuery {
public:
    ZubPCInside2DBoxQuery(BitwiseOperator op, const double (&min)[2], const double (&max)[2]);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_INSIDE_2D_BOX; }
    ClassifyResult ClassifyNode(const double* min, const double* max) const override { return ZUBPC_CLASS_PARTIAL; }
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ZUBPC_CLASS_PARTIAL; }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    // The x and y flags of one side (all true at construction).
    void SetMinInclusive(const bool (&inclusive)[2]);
    void SetMaxInclusive(const bool (&inclusive)[2]);
    JexMathBox2D GetBox() const;

private:
    double m_min[2];
    double m_max[2];
    float m_minF[2];
    float m_maxF[2];
    bool m_minInclusive[2] = {true, true};
    bool m_maxInclusive[2] = {true, true};
};

// Inside a sphere, inclusive. The float form computes in single precision; the double form widens
// the centre and takes radius^2 as computed in single precision. Cost 0.
class ZUBPC_API ZubPCInsideSphereQuery : public ZubPCIPositionQuery {
public:
    ZubPCInsideSphereQuery(BitwiseOperator op, const float (&centre)[3], float radius);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_INSIDE_SPHERE; }
    // Inside only when the farthest corner lies strictly within the radius.
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    void GetSphere(float (&centre)[3], float& radius) const;

private:
    float m_centre[3];
    float m_radius;
    float m_radius2;  // in single precision, as every test takes it
};

// Inside six planes (a, b, c, d): a point is on the inner side when a x + b y + c z + d > 0, so a
// point on a plane fails, and a node with a corner on a plane is partial. The float form computes
// in single precision, the double form widens the planes. Cost 0.
class ZUBPC_API ZubPCInsideFrustumQuery : public ZubPCIPositionQuery {
public:
    ZubPCInsideFrustumQuery(BitwiseOperator op, const float (&planes)[6][4]);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_INSIDE_FRUSTUM; }
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    void GetFrustum(float (&planes)[6][4]) const;

private:
    float m_planes[6][4];
};

// Inside an oriented box, by the box's own containment test without tolerance. Cost 2.
class ZUBPC_API ZubPCInsideOrientedBoxQuery : public ZubPCIPositionQuery {
public:
    ZubPCInsideOrientedBoxQuery(BitwiseOperator op, const JexMathOBB& box);

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_INSIDE_ORIENTED_BOX; }
    ClassifyResult ClassifyNode(const double* min, const double* max) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ClassifyNodeBox(node); }
    bool Satisfy(const double* position) const override;
    bool Satisfy(const float* position) const override;

    const JexMathOBB& GetBox() const { return m_box; }

private:
    JexMathOBB m_box;
};

// Every point; every node inside. Cost 2.
class ZUBPC_API ZubPCAllPointsQuery : public ZubPCIPositionQuery {
public:
    explicit ZubPCAllPointsQuery(BitwiseOperator op) : ZubPCIPositionQuery(op) {}

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_ALL_POINTS; }
    ClassifyResult ClassifyNode(const double* min, const double* max) const override { return ZUBPC_CLASS_INSIDE; }
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ZUBPC_CLASS_INSIDE; }
    bool Satisfy(const double* position) const override { return true; }
    bool Satisfy(const float* position) const override { return true; }
};

// No point; every node outside. Cost 2.
class ZUBPC_API ZubPCNoPointsQuery : public ZubPCIPositionQuery {
public:
    explicit ZubPCNoPointsQuery(BitwiseOperator op) : ZubPCIPositionQuery(op) {}

    using ZubPCIPositionQuery::ClassifyNode;
    using ZubPCIPositionQuery::Satisfy;
    Descriptor GetDescriptor() const override { return ZUBPC_NO_POINTS; }
    ClassifyResult ClassifyNode(const double* min, const double* max) const override { return ZUBPC_CLASS_OUTSIDE; }
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override { return ZUBPC_CLASS_OUTSIDE; }
    bool Satisfy(const double* position) const override { return false; }
    bool Satisfy(const float* position) const override { return false; }
};
