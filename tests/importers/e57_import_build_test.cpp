// E57 files through the cloud's whole import road: chosen by the cloud's factory, built into an
// octree, and read back from the repository by another cloud.
#include <gtest/gtest.h>

#include "cloud/point_cloud.h"
#include "e57_importer_test_support.h"

using namespace e57imptest;

namespace {

struct BuildCase {
    const char* file;
    bool doublePrecision;
    uint64_t points;
    std::array<double, 6> box;  // x, y, z minimum and maximum
};

std::ostream& operator<<(std::ostream& os, const BuildCase& c) { return os << c.file; }

class E57Build : public testing::TestWithParam<BuildCase> {};

TEST_P(E57Build, GivesACloudWithTheFilesPointsAndBox) {
    const BuildCase& c = GetParam();
    zubtest::TempDir repo;
    {
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        std::unique_ptr<ZubPCImporter> importer(
            cloud.CreateImporter(JexUnicodeString(Fixture(c.file).string()), JexUnicodeString()));
        ASSERT_NE(dynamic_cast<ZubPCE57Importer*>(importer.get()), nullptr);
        importer->SetOption("DoublePrecision", c.doublePrecision);
        ZubPCImportObserver importObserver;
        ZubPCBuilderObserver builderObserver;
        testing::internal::CaptureStdout();
        const HRESULT hr = cloud.Import(*importer, &importObserver, &builderObserver);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(hr, S_OK);
    }
    ZubPointCloud reopened(0);
    ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    EXPECT_EQ(reopened.GetPointCount(), c.points);
    JexMathBox box;
    ASSERT_EQ(reopened.GetBoundingBox(box), S_OK);
    ExpectBox(box, c.box, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    E57Fixtures, E57Build,
    testing::Values(
        BuildCase{"A4.e57", false, 4, {-44.9522018, -1.34930003, -0.60769999, -44.3000984, -0.885999978, 0.369399995}},
        BuildCase{"A_B.e57", true, 6, {-44.9522018, -1.34930003, -0.60769999, -42.6394997, 2.05780005, 0.666700006}},
        // Half of the records are marked invalid; azimuth and elevation both run over a half turn.
        BuildCase{"tiny_spherical.e57", true, 180, {0, -0.5, 0, 1, 0.5, 1}},
        BuildCase{"ColouredCubeFloat.e57", false, 7680, {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}},
        BuildCase{"bunnyInt19.e57", false, 30571, {-0.094689, 0.040011, -0.061873, 0.061009, 0.187321, 0.058799}}));

}  // namespace
