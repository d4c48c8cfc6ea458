// The library's position queries: point tests in both precisions and node classification, as
// tables of cases on and around each query's bounds.
#include "cloud/spatial_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "cloud/fake_octree_cloud.h"
#include "cloud/oriented_plane_query.h"
#include "cloud/sub_sampling_query.h"

namespace {

using Q = ZubPCIQuery;
using Make = std::function<ZubPCIPositionQuery*()>;

// Releases the creator's reference.
struct Releaser {
    void operator()(ZubPCIQuery* q) const { q->Release(); }
};
using QueryPtr = std::unique_ptr<ZubPCIPositionQuery, Releaser>;

ZubPCIPositionQuery* UnitBoxF() {
    const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
}
ZubPCIPositionQuery* TenthBoxF() {
    const float lo[3] = {0.1f, 0, 0}, hi[3] = {1, 1, 1};
    return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
}
ZubPCIPositionQuery* UnitBoxD() {
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
}
ZubPCIPositionQuery* Rect(bool minXInclusive, bool maxXInclusive, double minX = 0) {
    const double lo[2] = {minX, 0}, hi[2] = {10, 10};
    auto* q = new ZubPCInside2DBoxQuery(Q::ZUBPC_AND, lo, hi);
    const bool minFlags[2] = {minXInclusive, true}, maxFlags[2] = {maxXInclusive, true};
    q->SetMinInclusive(minFlags);
    q->SetMaxInclusive(maxFlags);
    return q;
}
ZubPCIPositionQuery* Sphere(float r) {
    const float c[3] = {0, 0, 0};
    return new ZubPCInsideSphereQuery(Q::ZUBPC_AND, c, r);
}
ZubPCIPositionQuery* UnitCubeFrustum() {
    const float planes[6][4] = {{1, 0, 0, 0}, {-1, 0, 0, 1}, {0, 1, 0, 0}, {0, -1, 0, 1}, {0, 0, 1, 0}, {0, 0, -1, 1}};
    return new ZubPCInsideFrustumQuery(Q::ZUBPC_AND, planes);
}
// A cube of half size 1 at the origin, turned 45 degrees about z.
ZubPCIPositionQuery* TurnedBox() {
    const double s = std::sqrt(0.5);
    const JexMathVector axes[3] = {{s, s, 0}, {-s, s, 0}, {0, 0, 1}};
    return new ZubPCInsideOrientedBoxQuery(Q::ZUBPC_AND, JexMathOBB(axes, JexMathVector(1, 1, 1), JexMathPoint(0, 0, 0)));
}
// The plane z = 1 (the normal is given unnormalised), with block half-height h.
ZubPCIPositionQuery* PlaneZ1(double h) {
    auto* q = new ZubBlockCloudOrientedPlaneQuery(JexMathVector(0, 0, 2), 1.0);
    if (h > 0) q->SetBlockHalfDims(0, 0, h);
    return q;
}
ZubPCIPositionQuery* SubSampling() {
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    return new ZubPCSubSamplingQuery(lo, hi, 3.0, Q::ZUBPC_AND);
}

struct PointCase {
    const char* what;
    Make make;
    double p[3];
    bool asDouble;  // Satisfy(const double*) of p
    bool asFloat;   // Satisfy(const float*) of p narrowed to float
};

const PointCase kPointCases[] = {
    {"box: max corner", UnitBoxF, {1, 1, 1}, true, true},
    {"box: min corner", UnitBoxD, {0, 0, 0}, true, true},
    {"box: just past max", UnitBoxD, {1.0000001, 0.5, 0.5}, false, false},
    {"box: float bound 0.1f widened, not rounded to 0.1", TenthBoxF, {0.1, 0.5, 0.5}, false, true},
    {"2-D box: z ignored", [] { return Rect(true, true); }, {5, 5, 1e9}, true, true},
    {"2-D box: exclusive max x rejects max x", [] { return Rect(true, false); }, {10, 5, 0}, false, false},
    {"2-D box: exclusive max x accepts just below", [] { return Rect(true, false); }, {9.999, 5, 0}, true, true},
    {"2-D box: inclusive max x accepts max x", [] { return Rect(true, true); }, {10, 10, 0}, true, true},
    // 0.1f widens to 0.10000000149: above the double bound 0.1, equal to the bound narrowed to float.
    {"2-D box: exclusive min in each precision", [] { return Rect(false, true, 0.1); }, {0.1f, 5, 0}, true, false},
    {"sphere of radius 0: its centre", [] { return Sphere(0); }, {0, 0, 0}, true, true},
    // 1e-30 squared underflows to 0 in single precision only.
    {"sphere of radius 0: just off the centre", [] { return Sphere(0); }, {1e-30, 0, 0}, false, true},
    {"sphere: on the surface", [] { return Sphere(1); }, {1, 0, 0}, true, true},
    {"sphere: just outside", [] { return Sphere(1); }, {1.001, 0, 0}, false, false},
    {"frustum: inside", UnitCubeFrustum, {0.5, 0.5, 0.5}, true, true},
    {"frustum: on a plane", UnitCubeFrustum, {0, 0.5, 0.5}, false, false},
    {"frustum: on the last plane", UnitCubeFrustum, {0.5, 0.5, 1}, false, false},
    {"oriented box: along its diagonal", TurnedBox, {1.4, 0, 0}, true, true},
    {"oriented box: on a face", TurnedBox, {0, 0, 1}, true, true},
    {"oriented box: outside the turned corner", TurnedBox, {1, 1, 0}, false, false},
    {"plane: on the plane", [] { return PlaneZ1(0); }, {7, -3, 1}, true, true},
    {"plane: just below", [] { return PlaneZ1(0); }, {0, 0, 0.999}, false, false},
    {"plane with blocks: straddling block", [] { return PlaneZ1(0.5); }, {0, 0, 0.6}, true, true},
    {"plane with blocks: block touching the plane", [] { return PlaneZ1(0.5); }, {0, 0, 0.5}, true, true},
    {"plane with blocks: block below", [] { return PlaneZ1(0.5); }, {0, 0, 0.4}, false, false},
    {"plane with blocks: well above", [] { return PlaneZ1(0.5); }, {0, 0, 3}, true, true},
    {"all points", [] { return new ZubPCAllPointsQuery(Q::ZUBPC_AND); }, {1e30, -1e30, 0}, true, true},
    {"no points", [] { return new ZubPCNoPointsQuery(Q::ZUBPC_AND); }, {0, 0, 0}, false, false},
    {"sub-sampling answers through its accelerator only", SubSampling, {1, 1, 1}, false, false},
};

TEST(SpatialQueries, PointTestsInBothPrecisions) {
    for (const PointCase& c : kPointCases) {
        SCOPED_TRACE(c.what);
        QueryPtr q(c.make());
        const float f[3] = {static_cast<float>(c.p[0]), static_cast<float>(c.p[1]), static_cast<float>(c.p[2])};
        EXPECT_EQ(q->Satisfy(c.p), c.asDouble);
        EXPECT_EQ(q->Satisfy(f), c.asFloat);
        // Through the record form: 24 bytes are doubles, 12 floats, anything else fails.
        const char* record[1] = {reinterpret_cast<const char*>(c.p)};
        const uint32_t doubles[1] = {24}, floats[1] = {12}, odd[1] = {16};
        EXPECT_EQ(q->Satisfy(record, doubles), c.asDouble);
        const char* frecord[1] = {reinterpret_cast<const char*>(f)};
        EXPECT_EQ(q->Satisfy(frecord, floats), c.asFloat);
        EXPECT_FALSE(q->Satisfy(record, odd));
        EXPECT_FALSE(q->Satisfy(static_cast<const char* const*>(nullptr), doubles));
        EXPECT_FALSE(q->Satisfy(record, nullptr));
        // The single-value form is never a position test.
        EXPECT_FALSE(q->Satisfy(record[0], 24));
    }
}

struct NodeCase {
    const char* what;
    Make make;
    double min[3];
    double max[3];
    Q::ClassifyResult expected;
};

constexpr auto kIn = Q::ZUBPC_CLASS_INSIDE, kOut = Q::ZUBPC_CLASS_OUTSIDE, kPart = Q::ZUBPC_CLASS_PARTIAL;

const NodeCase kNodeCases[] = {
    {"box: node inside", UnitBoxD, {0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}, kIn},
    {"box: node equal to the box", UnitBoxF, {0, 0, 0}, {1, 1, 1}, kIn},
    {"box: node touching at a face", UnitBoxD, {1, 0, 0}, {2, 1, 1}, kPart},
    {"box: node touching at a corner", UnitBoxD, {1, 1, 1}, {2, 2, 2}, kPart},
    {"box: node straddling", UnitBoxD, {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}, kPart},
    {"box: node just apart", UnitBoxD, {1.0001, 0, 0}, {2, 1, 1}, kOut},
    {"2-D box: always partial", [] { return Rect(true, true); }, {1, 1, 1}, {2, 2, 2}, kPart},
    {"2-D box: even far away", [] { return Rect(true, true); }, {100, 100, 0}, {200, 200, 1}, kPart},
    {"sphere: node inside", [] { return Sphere(1); }, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, kIn},
    {"sphere: farthest corner exactly on the surface", [] { return Sphere(1); }, {0, 0, 0}, {1, 0, 0}, kPart},
    {"sphere: node touching the surface", [] { return Sphere(1); }, {1, -0.1, -0.1}, {2, 0.1, 0.1}, kPart},
    {"sphere: node apart", [] { return Sphere(1); }, {2, 2, 2}, {3, 3, 3}, kOut},
    {"sphere: node around the whole sphere", [] { return Sphere(1); }, {-5, -5, -5}, {5, 5, 5}, kPart},
    {"frustum: node inside", UnitCubeFrustum, {0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}, kIn},
    // Not inside: its points on the plane fail the point test.
    {"frustum: node on a plane from inside", UnitCubeFrustum, {0, 0.25, 0.25}, {0.5, 0.75, 0.75}, kPart},
    {"frustum: node straddling", UnitCubeFrustum, {0.5, 0.5, 0.5}, {1.5, 0.75, 0.75}, kPart},
    {"frustum: node touching from outside", UnitCubeFrustum, {1, 0.25, 0.25}, {2, 0.75, 0.75}, kPart},
    {"frustum: node apart", UnitCubeFrustum, {2, 2, 2}, {3, 3, 3}, kOut},
    {"oriented box: node inside", TurnedBox, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, kIn},
    {"oriented box: node crossing", TurnedBox, {0.9, 0, 0}, {1.9, 0.1, 0.1}, kPart},
    {"oriented box: node apart", TurnedBox, {5, 5, 5}, {6, 6, 6}, kOut},
    {"plane: node above", [] { return PlaneZ1(0); }, {0, 0, 2}, {1, 1, 3}, kIn},
    {"plane: node touching the plane from below", [] { return PlaneZ1(0); }, {0, 0, 0}, {1, 1, 1}, kPart},
    {"plane: node below", [] { return PlaneZ1(0); }, {0, 0, -1}, {1, 1, 0.5}, kOut},
    {"plane with blocks: node reached by its blocks", [] { return PlaneZ1(0.5); }, {0, 0, 1.2}, {1, 1, 2}, kPart},
    {"plane with blocks: node beyond its blocks", [] { return PlaneZ1(0.5); }, {0, 0, 1.6}, {1, 1, 2}, kIn},
    {"all points", [] { return new ZubPCAllPointsQuery(Q::ZUBPC_AND); }, {0, 0, 0}, {1, 1, 1}, kIn},
    {"no points", [] { return new ZubPCNoPointsQuery(Q::ZUBPC_AND); }, {0, 0, 0}, {1, 1, 1}, kOut},
    {"sub-sampling: node within the grid is partial", SubSampling, {1, 1, 1}, {2, 2, 2}, kPart},
    {"sub-sampling: node touching the grid's end at 9", SubSampling, {9, 0, 0}, {10, 1, 1}, kPart},
    {"sub-sampling: node past the grid's end", SubSampling, {9.5, 0, 0}, {10, 1, 1}, kOut},
    {"sub-sampling: node before the grid", SubSampling, {-5, 0, 0}, {-1, 1, 1}, kOut},
};

TEST(SpatialQueries, NodeClassification) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({-100, -100, -100}, {100, 100, 100});
    for (const NodeCase& c : kNodeCases) {
        SCOPED_TRACE(c.what);
        QueryPtr q(c.make());
        EXPECT_EQ(q->ClassifyNode(c.min, c.max), c.expected);
        // The node form classifies the node's box of points.
        cloud.SetBox(root, {c.min[0], c.min[1], c.min[2]}, {c.max[0], c.max[1], c.max[2]});
        const Q::ClassifyResult byNode = q->ClassifyNode(cloud.Node(root));
        if (q->GetDescriptor() == Q::ZUBPC_INSIDE_2D_BOX)
            EXPECT_EQ(byNode, kPart);
        else
            EXPECT_EQ(byNode, c.expected);
    }
}

TEST(SpatialQueries, NodeWithoutBoxIsPartial) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {1, 1, 1});
    cloud.nodes[root].hasBox = false;
    const Make makers[] = {UnitBoxD, [] { return Sphere(1); }, UnitCubeFrustum, TurnedBox, [] { return PlaneZ1(0); },
                           SubSampling};
    for (const Make& make : makers) {
        QueryPtr q(make());
        EXPECT_EQ(q->ClassifyNode(cloud.Node(root)), kPart) << q->GetDescriptor();
        EXPECT_EQ(q->ClassifyNode(nullptr, nullptr), kPart) << q->GetDescriptor();
    }
    // The constant queries do not look at the node.
    QueryPtr all(new ZubPCAllPointsQuery(Q::ZUBPC_OR)), none(new ZubPCNoPointsQuery(Q::ZUBPC_OR));
    EXPECT_EQ(all->ClassifyNode(cloud.Node(root)), kIn);
    EXPECT_EQ(none->ClassifyNode(cloud.Node(root)), kOut);
}

TEST(SpatialQueries, DescriptorsCostsAndGetters) {
    struct Row {
        Make make;
        Q::Descriptor descriptor;
        Q::Cost cost;
    };
    const Row rows[] = {
        {UnitBoxD, Q::ZUBPC_INSIDE_BOX, 0},           {[] { return Rect(true, true); }, Q::ZUBPC_INSIDE_2D_BOX, 2},
        {[] { return Sphere(1); }, Q::ZUBPC_INSIDE_SPHERE, 0}, {UnitCubeFrustum, Q::ZUBPC_INSIDE_FRUSTUM, 0},
        {TurnedBox, Q::ZUBPC_INSIDE_ORIENTED_BOX, 2}, {[] { return PlaneZ1(0); }, Q::ZUBPC_ORIENTED_PLANE, 0},
        {SubSampling, Q::ZUBPC_SUB_SAMPLING, 1},
        {[] { return new ZubPCAllPointsQuery(Q::ZUBPC_XOR); }, Q::ZUBPC_ALL_POINTS, 2},
        {[] { return new ZubPCNoPointsQuery(Q::ZUBPC_XOR); }, Q::ZUBPC_NO_POINTS, 2},
    };
    for (const Row& r : rows) {
        QueryPtr q(r.make());
        EXPECT_EQ(q->GetDescriptor(), r.descriptor);
        EXPECT_EQ(q->GetCost(), r.cost) << r.descriptor;
        EXPECT_EQ(q->GetNumberOfMetadata(), 1u);
        EXPECT_EQ(q->GetMetaName(0).str(), "DEF_POSITION");
        EXPECT_EQ(q->Reset(), S_FALSE);
    }

    const float lo[3] = {1, 2, 3}, hi[3] = {4, 5, 6};
    QueryPtr box(new ZubPCInsideBoxQuery(Q::ZUBPC_OR, lo, hi));
    EXPECT_EQ(box->GetOperator(), Q::ZUBPC_OR);
    EXPECT_EQ(static_cast<ZubPCInsideBoxQuery*>(box.get())->GetBox(), JexMathBox(1, 4, 2, 5, 3, 6));

    const float c[3] = {1, 2, 3};
    QueryPtr sphere(new ZubPCInsideSphereQuery(Q::ZUBPC_AND, c, 4));
    float centre[3], radius = 0;
    static_cast<ZubPCInsideSphereQuery*>(sphere.get())->GetSphere(centre, radius);
    EXPECT_EQ(centre[2], 3.0f);
    EXPECT_EQ(radius, 4.0f);

    QueryPtr frustum(UnitCubeFrustum());
    float planes[6][4];
    static_cast<ZubPCInsideFrustumQuery*>(frustum.get())->GetFrustum(planes);
    EXPECT_EQ(planes[1][0], -1.0f);
    EXPECT_EQ(planes[5][3], 1.0f);

    QueryPtr rect(Rect(true, true));
    EXPECT_EQ(static_cast<ZubPCInside2DBoxQuery*>(rect.get())->GetBox(), JexMathBox2D(0, 10, 0, 10));
}

TEST(OrientedPlaneQuery, NormalisedPlaneAndBlockRadius) {
    ZubBlockCloudOrientedPlaneQuery* q = new ZubBlockCloudOrientedPlaneQuery(JexMathVector(0, 3, 4), 2.0);
    EXPECT_EQ(q->GetOperator(), Q::ZUBPC_AND);
    EXPECT_DOUBLE_EQ(q->GetNormal().y, 0.6);
    EXPECT_DOUBLE_EQ(q->GetNormal().z, 0.8);
    EXPECT_EQ(q->GetBlockRadius(), 0.0);
    q->SetBlockHalfDims(1, 2, 2);
    EXPECT_DOUBLE_EQ(q->GetBlockRadius(), 3.0);
    const JexMathPlane plane = q->GetPlane();
    EXPECT_TRUE(plane.IsValid());
    EXPECT_NEAR(plane.GetOrigin().y, 1.2, 1e-12);
    EXPECT_NEAR(plane.GetOrigin().z, 1.6, 1e-12);
    EXPECT_NEAR(plane.SignedDistance(JexMathPoint(0, 0, 0)), -2.0, 1e-12);
    // The corner test: a NaN position has no side and counts as straddling.
    EXPECT_EQ(q->CornerTest(JexMathPoint(NAN, 0, 0), JexMathVector(1, 1, 1)), 0);
    EXPECT_EQ(q->CornerTest(JexMathPoint(0, 10, 10), JexMathVector(1, 1, 1)), 1);
    EXPECT_EQ(q->CornerTest(JexMathPoint(0, -10, -10), JexMathVector(1, 1, 1)), -1);
    q->Release();
}

}  // namespace
