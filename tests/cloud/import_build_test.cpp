// The import road end to end: a test importer's points are built into an octree in the repository.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "builder/build_scratch.h"
#include "builder/lod_node_cache.h"
#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/overwrite_guard.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/streams.h"
#include "host/math_box.h"
#include "importers/importer.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

struct Point {
    float xyz[3];
    uint8_t rgba[4];
};

// Pushes the given points in batches of `batch`.
class PointsImporter : public ZubPCImporter {
public:
    std::vector<Point> points;
    uint32_t batch = 1000;
    std::function<void()> afterFirstBatch;  // called once the first batch is appended
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) {
        name = "test";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        for (size_t first = 0; first < points.size(); first += batch) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(batch, points.size() - first));
            std::vector<char> raw(n * 16);
            for (uint32_t i = 0; i < n; ++i) {
                std::memcpy(raw.data() + 16 * i, points[first + i].xyz, 12);
                std::memcpy(raw.data() + 16 * i + 12, points[first + i].rgba, 4);
            }
            ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), {"DEF_POSITION", "DEF_COLOR"}, n));
            ZUB_RETURN_IF_FAILED(buffer->Append());
            if (first == 0 && afterFirstBatch) afterFirstBatch();
        }
        return S_OK;
    }
};

class ImportBuild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        { std::ofstream(src.path() / "points.txt") << "x\n"; }
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    }
    bool Exists(const char* name) { return std::filesystem::exists(repo.path() / name); }
    // Builds `points` into a fresh cloud over `dir` whose leaves hold at most `leafPoints`.
    HRESULT BuildFresh(ZubPointCloud& built, const zubtest::TempDir& dir, std::vector<Point> points,
                       uint32_t leafPoints, ZubPCBuilderObserver* observer) {
        const HRESULT attached = built.AttachLocalDataRepository(JexUnicodeString(dir.path().string()));
        if (attached != S_FALSE) return FAILED(attached) ? attached : E_UNEXPECTED;
        built.GetSettings().SetSkipPointSize(true);
        built.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        PointsImporter imp;
        imp.points = std::move(points);
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        imp.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
        return built.Import(imp, nullptr, observer);
    }

    zubtest::TempDir repo, src;
    ZubPointCloud cloud{0};
    PointsImporter importer;
};

TEST_F(ImportBuild, BuildsAnOctreeAndItsIndex) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-50, 50);
    for (int i = 0; i < 20000; ++i) importer.points.push_back({{u(gen), u(gen), u(gen) * 0.1f}, {1, 2, 3, 255}});
    for (int i = 0; i < 10; ++i) importer.points.push_back({{7, 7, 7}, {9, 9, 9, 255}});  // duplicates
    cloud.GetSettings().SetMaxBuilderLeafPoints(1000);
    ZubPCBuilderObserver observer;
    ZubPCImportObserver importObserver;
    ASSERT_EQ(cloud.Import(importer, &importObserver, &observer), S_OK);

    EXPECT_EQ(cloud.GetPointCount(), 20001u);  // the ten copies became one point
    EXPECT_EQ(cloud.GetUpdateIterationCount(), 1u);
    EXPECT_GT(cloud.GetNodeCount(), 20u);
    JexMathBox box;
    ASSERT_EQ(cloud.GetBoundingBox(box), S_OK);
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    EXPECT_GE(lo[0], -50.0);
    EXPECT_LE(hi[0], 50.0);
    EXPECT_LE(hi[2], 7.0);  // the duplicated point lies highest
    EXPECT_TRUE(Exists("index"));
    EXPECT_TRUE(Exists("DEF_POSITION"));
    for (const char* t : {"T_RAWDATA", "SORTED", "SORTED_TMP", "tmp_OCTREE_NODES", "T_SORTED_0"})
        EXPECT_FALSE(Exists(t)) << t;
    EXPECT_EQ(std::filesystem::file_size(repo.path() / "DEF_POSITION"), 20001u * 12);
    // Every leaf holds at most the leaf limit; the leaves' runs cover every point once.
    uint64_t covered = 0;
    std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& n) {
        ZubPointCloudNode children[8];
        if (!n.HasChildren()) {
            EXPECT_LE(n.GetClusterPoints(), 1000u);
            covered += n.GetClusterPoints();
            return;
        }
        ASSERT_TRUE(n.GetChildren(children));
        for (auto& c : children)
            if (c.IsValid()) walk(c);
    };
    walk(cloud.GetRootNode());
    EXPECT_EQ(covered, 20001u);
    // The observer saw the phases end with the final step.
    EXPECT_EQ(observer.GetCurrentStep(), static_cast<uint32_t>(ZubPCBuilderObserver::kPublish));

    // Another cloud opening the repository sees the same octree.
    ZubPointCloud reopened(0);
    ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    EXPECT_EQ(reopened.GetPointCount(), 20001u);
    EXPECT_EQ(reopened.GetNodeCount(), cloud.GetNodeCount());
    EXPECT_EQ(reopened.GetUpdateIterationCount(), 1u);
    JexMathBox again;
    ASSERT_EQ(reopened.GetBoundingBox(again), S_OK);
    double lo2[3], hi2[3];
    again.GetLimits(lo2[0], hi2[0], lo2[1], hi2[1], lo2[2], hi2[2]);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(lo2[a], lo[a]);
        EXPECT_EQ(hi2[a], hi[a]);
    }
    EXPECT_EQ(reopened.GetRootNode().GetCode(), 0u);
    const double p[3] = {7, 7, 7};
    EXPECT_TRUE(reopened.FindNearestNode(p).IsValid());
    // A registration on the built cloud gives every point a value and reaches the index.
    EXPECT_EQ(reopened.RegisterMetaData("Class", 1), S_OK);
    EXPECT_EQ(std::filesystem::file_size(repo.path() / "Class"), 20001u);
    ZubPointCloud third(0);
    ASSERT_EQ(third.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_OK);
    EXPECT_EQ(third.GetMetaDataSize("Class"), 1u);
}

TEST_F(ImportBuild, CancellationBeforeTheBuildWritesNoIndex) {
    for (int i = 0; i < 100; ++i) importer.points.push_back({{float(i), 0, 0}, {0, 0, 0, 255}});
    ZubPCBuilderObserver observer;
    observer.ToggleInterruption();
    EXPECT_EQ(cloud.Import(importer, nullptr, &observer), ZUBPCINPUTBUFFER_E_ABORT);
    EXPECT_FALSE(Exists("index"));
    EXPECT_FALSE(Exists("T_RAWDATA"));
    EXPECT_EQ(cloud.GetPointCount(), 0u);
}

TEST_F(ImportBuild, AnEmptyImportBuildsNothing) {
    EXPECT_EQ(cloud.Import(importer, nullptr, nullptr), ZUBPCBUILDER_E_NOPOINT);
    EXPECT_FALSE(Exists("index"));
}

// Records that the build leaves out, at the intake (a position that is not finite) or in a crowded
// cell of the finest depth, make the import answer S_FALSE; the observer learns how many, and the
// saved cloud holds the others.
TEST_F(ImportBuild, LeftOutRecordsAnswerSuccessWithInformation) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int nonFinite;   // records whose position is not finite
        int crowded;     // distinct records in one cell of the finest depth, beyond the leaf limit of 20
        HRESULT result;
        const char* message;
    };
    const Case cases[] = {
        {"nothing left out", 0, 0, S_OK, ""},
        {"non-finite positions", 3, 0, S_FALSE,
         "Left out: 3 points whose position is not finite, "
         "0 points beyond the leaf limit in cells of the finest depth"},
        {"a crowded cell", 0, 10, S_FALSE,
         "Left out: 0 points whose position is not finite, "
         "10 points beyond the leaf limit in cells of the finest depth"},
        {"both", 2, 5, S_FALSE,
         "Left out: 2 points whose position is not finite, "
         "5 points beyond the leaf limit in cells of the finest depth"},
    };
    for (const Case& c : cases) {
        std::vector<Point> points;
        for (int i = 0; i < 30; ++i) points.push_back({{1000, 1000, float(i)}, {1, 1, 1, 255}});
        for (int i = 0; i < 20 + c.crowded; ++i) points.push_back({{0, 1e-6f * float(i), 0}, {2, 2, 2, 255}});
        for (int i = 0; i < c.nonFinite; ++i)
            points.push_back({{i % 2 ? nan : 5.0f, 5, i % 2 ? 5 : inf}, {3, 3, 3, 255}});
        zubtest::TempDir dir;
        ZubPointCloud built(0);
        ZubPCBuilderObserver observer;
        EXPECT_EQ(BuildFresh(built, dir, points, 20, &observer), c.result) << c.name;
        EXPECT_EQ(built.GetPointCount(), 50u) << c.name;
        EXPECT_EQ(observer.GetMessageW(ZubPCBuilderObserver::kSubdivide), JexUnicodeString(c.message)) << c.name;
        EXPECT_TRUE(observer.GetAllErrors().empty()) << c.name;
        ZubPointCloud reopened(0);
        ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_OK) << c.name;
        EXPECT_EQ(reopened.GetPointCount(), 50u) << c.name;
    }
}

}  // namespace

namespace {

struct SmallCloud {
    const char* name;
    std::vector<Point> points;
    uint64_t expectedPoints;  // after duplicate removal
};

std::vector<Point> Line(int n) {
    std::vector<Point> out;
    for (int i = 0; i < n; ++i) out.push_back({{float(i), 0, 0}, {1, 1, 1, 255}});
    return out;
}

std::vector<Point> DenseCell(int n) {
    std::vector<Point> out;
    for (int i = 0; i < n; ++i) out.push_back({{1 + (i % 10) * 1e-4f, 1 + (i / 10 % 10) * 1e-4f, 1 + (i / 100 % 10) * 1e-4f}, {2, 2, 2, 255}});  // 1000 cells, three copies each
    return out;
}

// The node queries on small built clouds: the tree covers every point exactly once, boxes contain
// their points, parents and children agree, and the nearest node of a point holds it.
TEST_F(ImportBuild, NodeQueriesOnSmallBuiltClouds) {
    const std::vector<SmallCloud> clouds = {
        {"one point", {{{3, 4, 5}, {1, 2, 3, 255}}}, 1},
        {"two coincident points", {{{3, 4, 5}, {1, 2, 3, 255}}, {{3, 4, 5}, {1, 2, 3, 255}}}, 1},
        {"a line", Line(5000), 5000},
        {"a dense cell", DenseCell(3000), 1000},
    };
    for (const auto& c : clouds) {
        zubtest::TempDir dir;
        ZubPointCloud built(0);
        ASSERT_TRUE(SUCCEEDED(BuildFresh(built, dir, c.points, 300, nullptr))) << c.name;
        EXPECT_EQ(built.GetPointCount(), c.expectedPoints) << c.name;
        const ZubPointCloudNode root = built.GetRootNode();
        ASSERT_TRUE(root.IsValid()) << c.name;
        EXPECT_EQ(root.GetDepth(), -1) << c.name;
        ZubPointCloudNode none;
        EXPECT_FALSE(root.GetParent(none)) << c.name;
        uint64_t covered = 0, leaves = 0;
        std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& n) {
            double lo[3], hi[3];
            ASSERT_TRUE(n.GetBoundingBox(lo, hi)) << c.name;
            if (!n.HasChildren()) {
                ++leaves;
                covered += n.GetClusterPoints();
                EXPECT_TRUE(n.IsLoadable()) << c.name;
                return;
            }
            ZubPointCloudNode children[8];
            ASSERT_TRUE(n.GetChildren(children));
            for (auto& child : children) {
                if (!child.IsValid()) continue;
                EXPECT_EQ(child.GetDepth(), n.GetDepth() + 1) << c.name;
                ZubPointCloudNode parent;
                ASSERT_TRUE(child.GetParent(parent)) << c.name;
                EXPECT_EQ(parent.GetId(), n.GetId()) << c.name;
                double clo[3], chi[3];
                ASSERT_TRUE(child.GetBoundingBox(clo, chi));
                for (int a = 0; a < 3; ++a) {
                    EXPECT_GE(clo[a], lo[a]) << c.name;
                    EXPECT_LE(chi[a], hi[a]) << c.name;
                }
                walk(child);
            }
        };
        walk(root);
        EXPECT_EQ(covered, c.expectedPoints) << c.name;
        EXPECT_GE(leaves, 1u) << c.name;
        // A point inside the cloud (the grid's lowest corner has no code below it to search from).
        const Point& mid = c.points[c.points.size() / 2];
        const double first[3] = {mid.xyz[0], mid.xyz[1], mid.xyz[2]};
        const ZubPointCloudNode nearest = built.FindNearestNode(first);
        ASSERT_TRUE(nearest.IsValid()) << c.name;
        double lo[3], hi[3];
        ASSERT_TRUE(nearest.GetBoundingBox(lo, hi)) << c.name;
        for (int a = 0; a < 3; ++a) {
            EXPECT_LE(lo[a], first[a]) << c.name;
            EXPECT_GE(hi[a], first[a]) << c.name;
        }
    }
}

}  // namespace

namespace {

// Acts when the given observer step begins: cancels the build, or kills the process.
class AtStep : public ZubPCBuilderObserver {
public:
    AtStep(unsigned step, std::function<void(ZubPCBuilderObserver&)> act) : m_step(step), m_act(std::move(act)) {}
    void Begin(uint64_t total, Step step) override { Begin(total, static_cast<unsigned>(step)); }
    void Begin(uint64_t total, unsigned step) override {
        ZubPCBuilderObserver::Begin(total, step);
        if (step == m_step) m_act(*this);
    }

private:
    unsigned m_step;
    std::function<void(ZubPCBuilderObserver&)> m_act;
};

void Cancel(ZubPCBuilderObserver& observer) {
    if (!observer.GetInterruption()) observer.ToggleInterruption();
}

// `maxBuilderBytes` 0 keeps the default budget, which holds the records in memory.
HRESULT ImportRandom(const std::filesystem::path& dir, const std::filesystem::path& src, int count, unsigned seed,
                     ZubPCBuilderObserver* observer, uint64_t maxBuilderBytes = 0,
                     std::function<void()> afterFirstBatch = {}) {
    ZubPointCloud cloud(0);
    const HRESULT attached = cloud.AttachLocalDataRepository(JexUnicodeString(dir.string()));
    if (FAILED(attached)) return attached;
    cloud.GetSettings().SetSkipPointSize(true);
    cloud.GetSettings().SetMaxBuilderLeafPoints(2000);
    if (maxBuilderBytes) cloud.GetSettings().SetMaxBuilderBytes(maxBuilderBytes);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-50, 50);
    PointsImporter imp;
    for (int i = 0; i < count; ++i) imp.points.push_back({{u(gen), u(gen), u(gen)}, {1, 2, 3, 255}});
    imp.afterFirstBatch = std::move(afterFirstBatch);
    { std::ofstream(src / "points.txt") << "x\n"; }
    ZubPCLocalStorage storage(JexUnicodeString(src.string()));
    imp.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
    return cloud.Import(imp, nullptr, observer);
}

std::vector<char> FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The staged and scratch streams in a repository directory: what only an unfinished build leaves.
std::vector<std::string> LeftBehind(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (ZubPCOverwriteGuard::IsStagedName(name) || zubpc::builder::IsScratchStreamName(name)) out.push_back(name);
    }
    return out;
}

// Rebuilding a built cloud in its repository: a cancelled rebuild, whatever step it reaches and
// whether its records are held in memory or go through the temporary streams (a budget of a
// quarter of them), leaves the saved cloud as it was (its index, columns, table and levels of
// detail); a finished one replaces it, columns of the new size, and nothing of the old cloud is
// left aside.
TEST_F(ImportBuild, ACancelledRebuildLeavesTheSavedCloud) {
    const unsigned kFinish = 9999;  // no such step: the rebuild runs to its end
    // One saved cloud, copied for every case, keeps the sanitizer runs short.
    zubtest::TempDir base;
    ASSERT_EQ(ImportRandom(base.path(), src.path(), 20000, 3, nullptr), S_OK);
    for (const uint64_t budget : {uint64_t{0}, uint64_t{500 * 16 / 4}})
    for (const unsigned step : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 30u, 31u, 33u, 34u, 35u, 36u, kFinish}) {
        SCOPED_TRACE(budget ? "a quarter of the records as budget" : "the default budget");
        zubtest::TempDir dir;
        std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
        std::map<std::string, std::vector<char>> saved;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            saved[e.path().filename().string()] = FileBytes(e.path());

        AtStep cancel(step, Cancel);
        const HRESULT rebuilt = ImportRandom(dir.path(), src.path(), 500, step + 1, &cancel, budget);
        ZubPointCloud reopened(0);
        ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_OK) << step;
        EXPECT_TRUE(LeftBehind(dir.path()).empty()) << step;
        if (step == kFinish) {
            EXPECT_EQ(rebuilt, S_OK);
            EXPECT_EQ(reopened.GetPointCount(), 500u);
            EXPECT_EQ(std::filesystem::file_size(dir.path() / "DEF_POSITION"), 500u * 12);
            continue;
        }
        EXPECT_EQ(rebuilt, ZUBPCBUILDER_E_ABORT) << step;
        EXPECT_EQ(reopened.GetPointCount(), 20000u) << step;
        for (const auto& [name, bytes] : saved) {
            if (name.find(".lock") != std::string::npos) continue;
            EXPECT_EQ(FileBytes(dir.path() / name), bytes) << "step " << step << ": " << name;
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_TRUE(saved.count(e.path().filename().string())) << "step " << step << ": " << e.path().filename();
    }
}

// Run in a child process by the test below: rebuilds the repository of the environment and is
// killed at the step the environment names.
TEST(ImportRebuild, DISABLED_ChildKilledDuringARebuild) {
    const char* dir = std::getenv("ZUBPC_REBUILD_DIR");
    const char* step = std::getenv("ZUBPC_REBUILD_STEP");
    ASSERT_TRUE(dir && step);
    zubtest::TempDir src;
    const char* budget = std::getenv("ZUBPC_REBUILD_BUDGET");
    AtStep kill(static_cast<unsigned>(std::atoi(step)), [](ZubPCBuilderObserver&) { raise(SIGKILL); });
    ImportRandom(dir, src.path(), 500, 7, &kill, budget ? std::strtoull(budget, nullptr, 10) : 0);
    FAIL() << "the build should have been killed";
}

// A process killed while it builds or rebuilds a cloud leaves staged and scratch streams (none of
// the latter when its records are held in memory); the next attachment (which can take the write
// lock, the killed process holding nothing any more) removes them and finds the saved cloud as it
// was, or an empty repository.
TEST(ImportRebuild, AKilledBuildLeavesNothingAfterTheNextAttachment) {
    struct Case {
        unsigned step;   // killed when this step begins
        bool rebuild;    // over a saved cloud
        bool staged;     // streams of the saved cloud's names were written already
        bool inMemory;   // the default budget holds the records; else a quarter of them
    };
    const Case cases[] = {{2, true, false, false}, {6, true, true, false}, {33, true, true, false},
                          {33, false, true, false}, {2, true, false, true}, {6, true, true, true},
                          {33, false, true, true}};
    // One saved cloud, copied for every rebuild, keeps the sanitizer runs short.
    zubtest::TempDir base, src;
    ASSERT_EQ(ImportRandom(base.path(), src.path(), 20000, 3, nullptr), S_OK);
    for (const Case& c : cases) {
        const std::string label = "step " + std::to_string(c.step) + (c.rebuild ? " of a rebuild" : " of a build") +
                                  (c.inMemory ? " in memory" : " through the temporary streams");
        zubtest::TempDir dir;
        if (c.rebuild) std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
        std::map<std::string, std::vector<char>> saved;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().find(".lock") == std::string::npos)
                saved[e.path().filename().string()] = FileBytes(e.path());

        const zubtest::ChildExit end =
            zubtest::ChildProcess::RunTest("ImportRebuild.DISABLED_ChildKilledDuringARebuild",
                                           {"ZUBPC_REBUILD_DIR=" + dir.path().string(),
                                            "ZUBPC_REBUILD_STEP=" + std::to_string(c.step),
                                            "ZUBPC_REBUILD_BUDGET=" + std::to_string(c.inMemory ? 0 : 500 * 16 / 4)})
                .Wait();
        ASSERT_TRUE(end.KilledBy(SIGKILL)) << label;
        const std::vector<std::string> left = LeftBehind(dir.path());
        EXPECT_EQ(std::any_of(left.begin(), left.end(), zubpc::builder::IsScratchStreamName), !c.inMemory) << label;
        EXPECT_EQ(std::any_of(left.begin(), left.end(), ZubPCOverwriteGuard::IsStagedName), c.staged) << label;

        ZubPointCloud reopened(0);
        ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), c.rebuild ? S_OK : S_FALSE)
            << label;
        EXPECT_EQ(reopened.GetPointCount(), c.rebuild ? 20000u : 0u) << label;
        EXPECT_TRUE(LeftBehind(dir.path()).empty()) << label;
        for (const auto& [name, bytes] : saved) EXPECT_EQ(FileBytes(dir.path() / name), bytes) << label << ": " << name;
    }
}

// ---- two processes on one repository ----

// A rendezvous of two processes through marker files in a directory: the child pauses, the parent
// acts, then lets it go on.
bool WaitForFile(const std::filesystem::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::filesystem::path g_pauseDir;

void PauseHere() {
    std::ofstream(g_pauseDir / "paused").close();
    WaitForFile(g_pauseDir / "resume");
}

// Pauses once, at the second rename that follows the publishing mark: some streams of the new
// cloud have their names then, the index is still the old one.
std::filesystem::path g_repositoryDir;
int g_renamesAfterMark = 0;
bool PauseWhilePublishing(const char* step) {
    const std::string mark = ZubPCOverwriteGuard::StagedName(ZubPCIDataRepository::INDEX_STREAM_NAME);
    const bool marked = std::filesystem::exists(g_repositoryDir / mark);
    if (std::string(step) == "rename" && marked && ++g_renamesAfterMark == 2) PauseHere();
    return false;
}

// Run in a child process by the tests below: rebuilds the repository of the environment with
// 30000 points and pauses where the environment says ("intake", "publish" or a step number).
TEST(ImportRebuild, DISABLED_ChildRebuildsAndPauses) {
    const char* dir = std::getenv("ZUBPC_REBUILD_DIR");
    const char* pause = std::getenv("ZUBPC_PAUSE_AT");
    const char* pauseDir = std::getenv("ZUBPC_PAUSE_DIR");
    ASSERT_TRUE(dir && pause && pauseDir);
    g_pauseDir = pauseDir;
    g_repositoryDir = dir;
    zubtest::TempDir src;
    const std::string at = pause;
    AtStep step(at == "intake" || at == "publish" ? 0u : static_cast<unsigned>(std::atoi(pause)),
                [](ZubPCBuilderObserver&) { PauseHere(); });
    if (at == "publish") zubpc::detail::SetMoveStepHook(&PauseWhilePublishing);
    std::function<void()> afterFirstBatch;
    if (at == "intake") afterFirstBatch = PauseHere;
    EXPECT_EQ(ImportRandom(dir, src.path(), 30000, 11, &step, 0, afterFirstBatch), S_OK);
}

// The files of a repository directory and their bytes, lock files aside.
std::map<std::string, std::vector<char>> Snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::vector<char>> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".lock") == std::string::npos)
            out[e.path().filename().string()] = FileBytes(e.path());
    return out;
}

// Every leaf of a reopened cloud, whose points together are the cloud's.
uint64_t PointsUnderLeaves(const ZubPointCloud& cloud) {
    uint64_t covered = 0;
    std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& n) {
        if (!n.HasChildren()) {
            covered += n.GetClusterPoints();
            return;
        }
        ZubPointCloudNode children[8];
        if (!n.GetChildren(children)) return;
        for (auto& c : children)
            if (c.IsValid()) walk(c);
    };
    walk(cloud.GetRootNode());
    return covered;
}

// Another attachment of the repository finds a cloud of `points` points, all under its leaves.
void ExpectWholeCloud(const std::filesystem::path& repo, uint64_t points, const std::string& label) {
    ZubPointCloud reopened(0);
    ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(repo.string())), S_OK) << label;
    EXPECT_EQ(reopened.GetPointCount(), points) << label;
    EXPECT_EQ(PointsUnderLeaves(reopened), points) << label;
}

// The rebuild of another process in the repository, paused at `pause`.
zubtest::ChildProcess StartPausedRebuild(const zubtest::TempDir& repo, const zubtest::TempDir& markers,
                                         const std::string& pause) {
    return zubtest::ChildProcess::RunTest("ImportRebuild.DISABLED_ChildRebuildsAndPauses",
                                          {"ZUBPC_REBUILD_DIR=" + repo.path().string(), "ZUBPC_PAUSE_AT=" + pause,
                                           "ZUBPC_PAUSE_DIR=" + markers.path().string()});
}

// A second import into a repository that another process is importing into fails at once with the
// lock failure and changes nothing; the first import then ends with its whole cloud.
TEST(ImportRebuild, TwoImportsAtOnceLeaveOneWholeCloudAndOneLockFailure) {
    for (const std::string pause : {"intake", "1", "6", "33"}) {
        zubtest::TempDir repo, markers, src;
        ASSERT_EQ(ImportRandom(repo.path(), src.path(), 20000, 3, nullptr), S_OK);
        zubtest::ChildProcess child = StartPausedRebuild(repo, markers, pause);
        ASSERT_TRUE(WaitForFile(markers / "paused")) << pause;
        const auto before = Snapshot(repo.path());
        EXPECT_EQ(ImportRandom(repo.path(), src.path(), 500, 5, nullptr), ZUBPCREPOSITORY_E_LOCK_FAIL) << pause;
        EXPECT_TRUE(Snapshot(repo.path()) == before) << pause << ": the refused import changed the repository";
        std::ofstream(markers / "resume").close();
        EXPECT_TRUE(child.Wait().Succeeded()) << pause;

        ExpectWholeCloud(repo.path(), 30000, pause);
        EXPECT_TRUE(LeftBehind(repo.path()).empty()) << pause;
    }
}

// A reader that attaches while another process rebuilds the cloud sees the saved cloud whole; while
// the rebuild publishes its streams it answers the lock failure, never what it made of a table that
// belongs to another index. Once the rebuild is over it sees the new cloud.
TEST(ImportRebuild, AReaderAttachingDuringARebuildSeesTheSavedCloudOrALockFailure) {
    for (const std::string pause : {"6", "33", "publish"}) {
        zubtest::TempDir repo, markers, src;
        ASSERT_EQ(ImportRandom(repo.path(), src.path(), 20000, 3, nullptr), S_OK);
        zubtest::ChildProcess child = StartPausedRebuild(repo, markers, pause);
        ASSERT_TRUE(WaitForFile(markers / "paused")) << pause;
        {
            ZubPointCloud reader(0);
            const HRESULT hr = reader.AttachLocalDataRepository(JexUnicodeString(repo.path().string()));
            if (pause == "publish") {
                EXPECT_EQ(hr, ZUBPCREPOSITORY_E_LOCK_FAIL);
            } else {
                ASSERT_EQ(hr, S_OK) << pause;
                EXPECT_EQ(reader.GetPointCount(), 20000u) << pause;
                EXPECT_EQ(PointsUnderLeaves(reader), 20000u) << pause;
                ASSERT_NE(reader.GetImpl()->GetLODNodeCache(), nullptr) << pause;
                EXPECT_EQ(reader.GetImpl()->GetLODNodeCache()->WaitUntilReady(), S_OK) << pause;
            }
        }
        std::ofstream(markers / "resume").close();
        EXPECT_TRUE(child.Wait().Succeeded()) << pause;
        ExpectWholeCloud(repo.path(), 30000, pause);
    }
}

}  // namespace
