// The oriented box of an update's new scan: the build sums the moments of the points it places,
// the principal axes follow from them and the extent computer measures the scan in that frame.
// The sums live only for the import: no exit leaves the auxiliary pointing at them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/point_cloud.h"
#include "cloud/update_guard.h"
#include "cloud/update_scan_importer.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "host/math_obb.h"
#include "support/test_support.h"

namespace {

using PointImporter = zubtest::UpdateScanImporter;

// A tilted lattice: the centre plus i·step[0]·axis[0] + j·step[1]·axis[1] + k·step[2]·axis[2]
// for |i| <= half[0] and so on. Its principal axes are the three axes, its half-extents
// half[k]·step[k].
struct Lattice {
    JexMathVector axis[3];
    int half[3];
    double step[3];
    JexMathPoint centre;

    std::vector<double> Points() const {
        std::vector<double> out;
        for (int i = -half[0]; i <= half[0]; ++i)
            for (int j = -half[1]; j <= half[1]; ++j)
                for (int k = -half[2]; k <= half[2]; ++k) {
                    const JexMathPoint p = centre + (i * step[0]) * axis[0] + (j * step[1]) * axis[1] +
                                           (k * step[2]) * axis[2];
                    out.insert(out.end(), {p.x, p.y, p.z});
                }
        return out;
    }
    double HalfExtent(int k) const { return half[k] * step[k]; }
};

// The columns of a rotation by three angles (radians) about z, y and x.
void Rotation(double az, double ay, double ax, JexMathVector (&axis)[3]) {
    const double cz = std::cos(az), sz = std::sin(az), cy = std::cos(ay), sy = std::sin(ay);
    const double cx = std::cos(ax), sx = std::sin(ax);
    axis[0] = {cz * cy, sz * cy, -sy};
    axis[1] = {cz * sy * sx - sz * cx, sz * sy * sx + cz * cx, cy * sx};
    axis[2] = {cz * sy * cx + sz * sx, sz * sy * cx - cz * sx, cy * cx};
}

std::vector<double> FlatGrid(int side, double step) {
    std::vector<double> out;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) out.insert(out.end(), {step * i, step * j, 0.001 * ((i * 7 + j * 3) % 11)});
    return out;
}

// A cloud of a flat 40 x 40 grid over [0, 0.975]² in the given precision, and an auxiliary of it
// prepared as the update road prepares one.
class AuxiliaryScan {
public:
    void Open(bool doubles) {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(200);
        { std::ofstream(src.path() / "points.txt") << "x\n"; }
        PointImporter existing;
        AddStream(existing);
        existing.SetOption("DoublePrecision", zub::any(doubles));
        existing.xyz = FlatGrid(40, 0.025);
        ASSERT_TRUE(SUCCEEDED(cloud.Import(existing, nullptr, nullptr)));
        ASSERT_EQ(Impl().SetupUpdateUntilAuxiliaryInitialization(guard), S_OK);
        ASSERT_NE(guard.GetAuxiliary(), nullptr);
        ASSERT_EQ(guard.GetAuxiliary()->PrepAttachUpdateAuxiliaryDataRepo(guard), S_OK);
    }
    void AddStream(PointImporter& importer) {
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    }
    ZubPCAcceleratorImpl& Impl() { return *dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl()); }
    ZubPointCloudImpl& Auxiliary() { return *guard.GetAuxiliary(); }
    // Imports the points into the auxiliary; `box` null for an import without one.
    HRESULT ImportScan(const std::vector<double>& points, JexMathOBB* box, PointImporter& importer,
                       ZubPointCloudImpl* main = nullptr) {
        AddStream(importer);
        importer.xyz = points;
        return Auxiliary().ImportAsUpdateAuxiliary(main ? *main : Impl(), importer, nullptr, nullptr, box);
    }

    zubtest::TempDir repo, src;
    ZubPointCloud cloud{0};
    ZubPointCloudImpl::UpdateGuard guard;  // goes before the cloud: it holds the auxiliary and the lock
};

void ExpectUnitRightHanded(const JexMathOBB& box) {
    for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(box.GetAxis(k).Length(), 1.0, 1e-12) << "axis " << k;
    EXPECT_NEAR(box.GetAxis(0).Cross(box.GetAxis(1)).Dot(box.GetAxis(2)), 1.0, 1e-9);
}

TEST(ScanBox, AnImportedTiltedLatticeGivesItsOwnBox) {
    JexMathVector tilted[3];
    Rotation(0.52, 0.35, 0.7, tilted);
    // Axes listed from the longest half-extent to the shortest: the box lists them the other way
    // round, from the direction of least spread (the host's first eigenvector) on.
    // The build sums the points of every leaf, or those of the root when it stays the only node.
    struct Case {
        const char* name;
        bool doubles;
        Lattice lattice;
        bool rootIsLeaf;
    } cases[] = {
        // 567 points over several leaves of at most 200.
        {"float, many leaves", false,
         {{tilted[0], tilted[1], tilted[2]}, {10, 4, 1}, {0.04, 0.03, 0.03}, {0.5, 0.5, 0.5}}, false},
        {"double, many leaves", true,
         {{tilted[0], tilted[1], tilted[2]}, {10, 4, 1}, {0.04, 0.03, 0.03}, {0.5, 0.5, 0.5}}, false},
        // 63 points in one box-filling block.
        {"float, one leaf", false, {{tilted[1], tilted[2], tilted[0]}, {3, 1, 1}, {0.1, 0.08, 0.02}, {0.3, 0.6, 0.2}},
         true},
        {"double, one leaf", true, {{tilted[1], tilted[2], tilted[0]}, {3, 1, 1}, {0.1, 0.08, 0.02}, {0.3, 0.6, 0.2}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuxiliaryScan run;  // a fresh cloud and auxiliary per case
        ASSERT_NO_FATAL_FAILURE(run.Open(c.doubles));
        PointImporter scan;
        JexMathOBB box;
        const std::vector<double> points = c.lattice.Points();
        ASSERT_EQ(run.ImportScan(points, &box, scan), S_OK);
        EXPECT_TRUE(scan.sawAccumulator);
        EXPECT_EQ(run.Auxiliary().GetMomentAccumulator(), nullptr);
        EXPECT_EQ(run.Auxiliary().GetPointCount(), points.size() / 3);
        EXPECT_EQ(run.Auxiliary().GetNodeCount() == 1, c.rootIsLeaf) << run.Auxiliary().GetNodeCount();
        const double tolerance = c.doubles ? 1e-9 : 2e-6;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const int expected = 2 - k;
            EXPECT_NEAR(std::fabs(box.GetAxis(k).Dot(c.lattice.axis[expected])), 1.0, tolerance);
            EXPECT_NEAR(box.GetHalfExtents()[k], c.lattice.HalfExtent(expected), tolerance);
            EXPECT_NEAR(box.GetCenter()[k], c.lattice.centre[k], tolerance);
        }
        ExpectUnitRightHanded(box);
        for (size_t i = 0; i < points.size(); i += 3)
            ASSERT_TRUE(box.IsContaining(JexMathPoint(points[i], points[i + 1], points[i + 2]), tolerance)) << i / 3;
    }
}

TEST(ScanBox, DegenerateScansGiveAFlatBoxAroundThem) {
    // The covariance of identical or collinear points has repeated eigenvalues; the host still
    // gives three valid orthonormal eigenvectors, so the box is the tightest one, of zero size
    // across the degenerate directions.
    const JexMathVector along = JexMathVector(1, 2, 2) / 3.0;
    std::vector<double> identical, collinear;
    for (int i = 0; i < 40; ++i) identical.insert(identical.end(), {0.3, 0.6, 0.2});
    for (int i = 0; i <= 50; ++i) {
        const JexMathPoint p = JexMathPoint(0.2, 0.1, 0.05) + (0.6 * i / 50.0) * along;
        collinear.insert(collinear.end(), {p.x, p.y, p.z});
    }
    struct Case {
        const char* name;
        const std::vector<double>& points;
        double longHalfExtent;
        JexMathPoint centre;
    } cases[] = {
        {"identical points", identical, 0.0, {0.3, 0.6, 0.2}},
        {"collinear points", collinear, 0.3, JexMathPoint(0.2, 0.1, 0.05) + 0.3 * along},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuxiliaryScan run;
        ASSERT_NO_FATAL_FAILURE(run.Open(true));
        PointImporter scan;
        JexMathOBB box;
        ASSERT_EQ(run.ImportScan(c.points, &box, scan), S_OK);
        EXPECT_EQ(run.Auxiliary().GetMomentAccumulator(), nullptr);
        ExpectUnitRightHanded(box);
        EXPECT_NEAR(box.GetHalfExtents()[0], 0.0, 1e-7);
        EXPECT_NEAR(box.GetHalfExtents()[1], 0.0, 1e-7);
        EXPECT_NEAR(box.GetHalfExtents()[2], c.longHalfExtent, 1e-9);
        if (c.longHalfExtent > 0) {
            EXPECT_NEAR(std::fabs(box.GetAxis(2).Dot(along)), 1.0, 1e-9);
        }
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(box.GetCenter()[k], c.centre[k], 1e-9);
        for (size_t i = 0; i < c.points.size(); i += 3)
            EXPECT_TRUE(box.IsContaining(JexMathPoint(c.points[i], c.points[i + 1], c.points[i + 2]), 1e-7));
    }
}

TEST(ScanBox, EveryFailedExitClearsTheAccumulatorAndAPlainImportFollows) {
    zubtest::TempDir emptyRepo;
    ZubPointCloud withoutPositions{0};
    ASSERT_EQ(withoutPositions.AttachLocalDataRepository(JexUnicodeString(emptyRepo.path().string())), S_FALSE);
    const std::vector<double> scan = FlatGrid(12, 0.03);
    struct Case {
        const char* name;
        HRESULT importerFailure;
        bool noPoints;
        bool mainWithoutPositions;
        HRESULT expected;
        bool plainImportFollows;  // a failed build leaves the positions registered without a builder
    } cases[] = {
        {"failing importer", E_FAIL, false, false, E_FAIL, true},
        {"updated cloud without positions", S_OK, false, true, ZUBPCIMPL_E_NO_POS_CONT, true},
        {"scan without points", S_OK, true, false, ZUBPCBUILDER_E_NOPOINT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuxiliaryScan run;
        ASSERT_NO_FATAL_FAILURE(run.Open(false));
        PointImporter failing;
        failing.failure = c.importerFailure;
        JexMathOBB box(JexMathOBB::FromBox(JexMathBox(1, 2, 3, 4, 5, 6)));
        const JexMathOBB before = box;
        const HRESULT hr = run.ImportScan(c.noPoints ? std::vector<double>() : scan, &box, failing,
                                          c.mainWithoutPositions ? withoutPositions.GetImpl() : nullptr);
        EXPECT_EQ(hr, c.expected) << std::hex << hr;
        EXPECT_EQ(run.Auxiliary().GetMomentAccumulator(), nullptr);
        EXPECT_EQ(box.GetCenter(), before.GetCenter());
        EXPECT_EQ(box.GetHalfExtents(), before.GetHalfExtents());
        if (!c.plainImportFollows) continue;
        // The same auxiliary then imports without a box, and its build carries no accumulator.
        PointImporter plain;
        ASSERT_EQ(run.ImportScan(scan, nullptr, plain), S_OK);
        EXPECT_FALSE(plain.sawAccumulator);
        EXPECT_EQ(run.Auxiliary().GetPointCount(), scan.size() / 3);
    }
}

}  // namespace
