// Real files through the whole road: importer chosen by file name, build, and a second process
// that opens the repository and sees the same cloud.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <memory>

#include "cloud/point_cloud.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "host/math_box.h"
#include "importers/importer.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

struct Built {
    uint64_t points = 0;
    uint64_t nodes = 0;
    double lo[3] = {}, hi[3] = {};
};

HRESULT ImportFile(const std::string& fixture, const zubtest::TempDir& repo, Built& out) {
    ZubPointCloud cloud(0);
    ZUB_RETURN_IF_FAILED(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())));
    cloud.GetSettings().SetSkipPointSize(true);
    std::unique_ptr<ZubPCImporter> importer(
        cloud.CreateImporter(JexUnicodeString(zubtest::FixturePath(fixture).string()), JexUnicodeString("")));
    if (!importer) return E_FAIL;
    ZubPCImportObserver importObserver;
    ZubPCBuilderObserver builderObserver;
    ZUB_RETURN_IF_FAILED(cloud.Import(*importer, &importObserver, &builderObserver));
    out.points = cloud.GetPointCount();
    out.nodes = cloud.GetNodeCount();
    JexMathBox box;
    ZUB_RETURN_IF_FAILED(cloud.GetBoundingBox(box));
    box.GetLimits(out.lo[0], out.hi[0], out.lo[1], out.hi[1], out.lo[2], out.hi[2]);
    return S_OK;
}

// Run in a child process started by the test below: opens the repository named by the environment,
// checks what the parent built and registers a new attribute there.
TEST(ImportEndToEnd, DISABLED_ChildSeesTheBuiltCloud) {
    const char* dir = std::getenv("ZUBPC_E2E_DIR");
    const char* expected = std::getenv("ZUBPC_E2E_EXPECTED");
    ASSERT_TRUE(dir && expected);
    std::istringstream in(expected);
    Built want;
    in >> want.points >> want.nodes;
    for (int a = 0; a < 3; ++a) in >> want.lo[a] >> want.hi[a];
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    EXPECT_EQ(cloud.GetPointCount(), want.points);
    EXPECT_EQ(cloud.GetNodeCount(), want.nodes);
    JexMathBox box;
    ASSERT_EQ(cloud.GetBoundingBox(box), S_OK);
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(lo[a], want.lo[a]);
        EXPECT_DOUBLE_EQ(hi[a], want.hi[a]);
    }
    EXPECT_EQ(cloud.RegisterMetaData("ChildTag", 2), S_OK);
}

int RunChild(const zubtest::TempDir& repo, const Built& built) {
    std::ostringstream expected;
    expected.precision(17);
    expected << built.points << ' ' << built.nodes;
    for (int a = 0; a < 3; ++a) expected << ' ' << built.lo[a] << ' ' << built.hi[a];
    zubtest::ChildExit end = zubtest::ChildProcess::RunTest(
                                 "ImportEndToEnd.DISABLED_ChildSeesTheBuiltCloud",
                                 {"ZUBPC_E2E_DIR=" + repo.path().string(), "ZUBPC_E2E_EXPECTED=" + expected.str()})
                                 .Wait();
    return end.exited ? end.code : -1;
}

TEST(ImportEndToEnd, TextFixturesBuildAndReopenInAnotherProcess) {
    const char* fixtures[] = {"text/1.2-with-color.ptx", "text/1.2-with-color.obj"};
    for (const char* fixture : fixtures) {
        zubtest::TempDir repo;
        Built built;
        ASSERT_EQ(ImportFile(fixture, repo, built), S_OK) << fixture;
        EXPECT_GT(built.points, 0u) << fixture;
        EXPECT_EQ(RunChild(repo, built), 0) << fixture;
        ZubPointCloud parent(0);
        ASSERT_EQ(parent.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
        EXPECT_EQ(parent.GetMetaDataSize("ChildTag"), 2u) << fixture;
    }
}

TEST(ImportEndToEnd, AFileNoImporterReadsGivesNone) {
    ZubPointCloud cloud(0);
    zubtest::TempDir repo;
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
    std::unique_ptr<ZubPCImporter> importer(
        cloud.CreateImporter(JexUnicodeString(zubtest::FixturePath("text/badheader.txt").string()), JexUnicodeString("")));
    EXPECT_EQ(importer, nullptr);
}

}  // namespace
