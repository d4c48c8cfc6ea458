// Whole updates through the cloud's Update: new versions whose points are what the scan types
// promise, earlier versions untouched byte for byte, the same streams with one and with all
// threads, and failures that leave nothing behind.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatcher.h"
#include "core/data_repository.h"
#include "core/observers.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/query_expression.h"
#include "cloud/spatial_queries.h"
#include "core/local_storage.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "update/octree_iteration_comparator.h"
#include "update/updater.h"
#include "importers/importer.h"
#include "operators/operator_dispatch_config.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

// A point as the tests compare it: position and colour.
struct Point {
    std::array<float, 3> p;
    std::array<uint8_t, 4> c;
    auto operator<=>(const Point&) const = default;
};
using Points = std::multiset<Point>;

constexpr std::array<uint8_t, 4> kGrey{120, 120, 120, 0};
constexpr std::array<uint8_t, 4> kRed{220, 30, 30, 0};
constexpr std::array<uint8_t, 4> kBlue{30, 30, 220, 0};

// Imports a list of points with their colours.
class ListImporter : public ZubPCImporter {
public:
    explicit ListImporter(std::vector<Point> points, bool doubles = false)
        : m_points(std::move(points)), m_doubles(doubles) {}
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) {
        name = "list";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(
            cloud.RegisterPosition(m_doubles ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        std::vector<float> xyz;
        std::vector<double> xyzDouble;
        std::vector<uint8_t> rgb;
        for (const Point& p : m_points) {
            xyz.insert(xyz.end(), p.p.begin(), p.p.end());
            xyzDouble.insert(xyzDouble.end(), p.p.begin(), p.p.end());
            rgb.insert(rgb.end(), p.c.begin(), p.c.end());
        }
        const auto n = static_cast<uint32_t>(m_points.size());
        const char* positions = m_doubles ? reinterpret_cast<const char*>(xyzDouble.data())
                                          : reinterpret_cast<const char*>(xyz.data());
        ZUB_RETURN_IF_FAILED(buffer->FillPoints(positions, n));
        ZUB_RETURN_IF_FAILED(buffer->FillColors(reinterpret_cast<const char*>(rgb.data()), n));
        return buffer->Append();
    }

private:
    std::vector<Point> m_points;
    bool m_doubles;
};

// Reads every point of the version shown, and the size each point keeps in its colour's fourth
// byte.
class PointReader : public ZubPCDispatcher {
public:
    PointReader() {
        RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        RequestData("DEF_COLOR", zubpc::StreamFlags(13));
    }
    HRESULT Dispatch(Batch batch) override {
        const char* records = std::get<0>(batch.front());
        const uint32_t stride = GetTotalMetaDataSize(), position = GetMetaDataOffset("DEF_POSITION"),
                       colour = GetMetaDataOffset("DEF_COLOR");
        const bool doubles = GetMetaDataSize("DEF_POSITION") == 24;
        std::vector<Point> found(std::get<1>(batch.front()).GetClusterPoints());
        std::vector<uint8_t> size(found.size());
        for (size_t i = 0; i < found.size(); ++i) {
            size[i] = static_cast<uint8_t>(records[i * stride + colour + 3]);
            if (doubles) {
                double p[3];
                std::memcpy(p, records + i * stride + position, sizeof(p));
                for (int a = 0; a < 3; ++a) found[i].p[a] = static_cast<float>(p[a]);
            } else {
                std::memcpy(found[i].p.data(), records + i * stride + position, 12);
            }
            std::memcpy(found[i].c.data(), records + i * stride + colour, 3);  // the fourth byte is not the colour
        }
        std::lock_guard lock(m_mutex);
        points.insert(found.begin(), found.end());
        for (size_t i = 0; i < found.size(); ++i) sizes.emplace(found[i].p, size[i]);
        return S_FALSE;
    }
    Points points;
    std::multimap<std::array<float, 3>, uint8_t> sizes;

private:
    std::mutex m_mutex;
};

// One reading walk over the version shown.
HRESULT Walk(ZubPointCloud& cloud, ZubPCDispatcher& reader) {
    return cloud.GetImpl()->Dispatch(&reader, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f),
                                     zubpc::DEPTH_FIRST);
}

Points ReadPoints(ZubPointCloud& cloud) {
    PointReader reader;
    EXPECT_TRUE(SUCCEEDED(Walk(cloud, reader)));
    return reader.points;
}

// The node records of the accelerator stream from `from` on carry their record index as id.
void ExpectIdsAreIndices(const std::string& records, uint64_t from) {
    for (uint64_t r = from; r < records.size() / 160; ++r) {
        uint64_t id = 0;
        std::memcpy(&id, records.data() + r * 160, 8);
        EXPECT_EQ(id, r);
    }
}

// A grid on the plane z, spacing 0.25, over [x0, x1) x [y0, y1), in one colour or in the colour
// `colourAt` gives.
std::vector<Point> Grid(float x0, float x1, float y0, float y1, float z, std::array<uint8_t, 4> colour) {
    std::vector<Point> out;
    for (int i = 0; x0 + 0.25f * i < x1; ++i)
        for (int j = 0; y0 + 0.25f * j < y1; ++j) out.push_back({{x0 + 0.25f * i, y0 + 0.25f * j, z}, colour});
    return out;
}

Points AsPoints(const std::vector<Point>& list) { return Points(list.begin(), list.end()); }

bool InBox(const Point& p, float x0, float x1, float y0, float y1) {
    return p.p[0] >= x0 && p.p[0] <= x1 && p.p[1] >= y0 && p.p[1] <= y1;
}

std::map<std::string, std::string> Files(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[std::filesystem::relative(entry.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// The streams that hold points and node records: appended to, never rewritten.
bool IsAppendOnly(const std::string& name) {
    return name == "DEF_POSITION" || name == "DEF_COLOR" || name == "DEF_OCTREE_ACCEL_WSTRICTERMORTON";
}

// Files compared between two repositories: the index holds the cloud's own identity and the
// scratch column's name is made afresh in every session.
bool IsComparable(const std::string& name) { return name != "index" && name.rfind("DEF_UPD_PRUNING_", 0) != 0; }

// The streams of two repositories that must match byte for byte, each by its name.
void ExpectSameComparableFiles(const std::filesystem::path& one, const std::filesystem::path& other) {
    auto a = Files(one), b = Files(other);
    std::erase_if(a, [](const auto& e) { return !IsComparable(e.first); });
    std::erase_if(b, [](const auto& e) { return !IsComparable(e.first); });
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        ASSERT_TRUE(b.count(name)) << name;
        EXPECT_TRUE(bytes == b.at(name)) << name;
    }
}

// The three updates of the tests: what each scan holds and how it is merged.
struct UpdateStep {
    const char* what;
    std::vector<Point> scan;
    zubpc::UpdateConfig config;
    std::array<float, 4> area;  // editable box x0, x1, y0, y1; all zero: none
};

std::vector<Point> Existing() {
    std::vector<Point> out = Grid(0, 4, 0, 8, 0, kGrey);
    // Two corners give the cloud its box, so that every scan lies in its grid.
    out.push_back({{0, 0, -1}, kGrey});
    out.push_back({{8, 8, 1}, kGrey});
    return out;
}

std::vector<UpdateStep> Steps() {
    std::vector<UpdateStep> steps;
    {
        // Scan type 1: a new patch beyond a gap, and points the cloud already has.
        std::vector<Point> scan = Grid(5, 8, 0, 8, 0, kBlue);
        const std::vector<Point> known = Grid(2, 4, 0, 8, 0, kGrey);
        scan.insert(scan.end(), known.begin(), known.end());
        zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
        config.SetResolutionDistance(0.25);
        steps.push_back({"scan type 1", scan, config, {}});
    }
    {
        // Scan type 2 over a box: the points seen again, some recoloured, and new points between
        // them; the recoloured points outside the box must not enter.
        std::vector<Point> scan;
        for (Point p : Grid(0.5f, 3.9f, 0.5f, 3.9f, 0, kGrey)) {
            const int i = int(p.p[0] * 4 + 0.5f), j = int(p.p[1] * 4 + 0.5f);
            if ((i + j) % 5 == 0) p.c = kRed;
            scan.push_back(p);
            if ((i * 3 + j) % 7 == 0) scan.push_back({{p.p[0] + 0.125f, p.p[1] + 0.125f, 0}, kRed});
        }
        zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(2));
        config.SetResolutionDistance(0.05);
        config.SetMaximumDeltaE(10.0);
        steps.push_back({"scan type 2 with a box", scan, config, {1.0f, 3.0f, 1.0f, 3.0f}});
    }
    {
        // Scan type 3, every old point of the box replaced by a raised surface.
        zubpc::UpdateConfig config(zubpc::UpdateMethod(2), zubpc::UpdateScanType(3));
        config.SetResolutionDistance(0.05);
        steps.push_back({"scan type 3", Grid(5.5f, 6.6f, 5.5f, 6.6f, 0.5f, kRed), config, {5.5f, 6.5f, 5.5f, 6.5f}});
    }
    return steps;
}

// What each step leaves, from the points before it.
Points Expected(const Points& before, const UpdateStep& step, size_t index) {
    Points out = before;
    const auto& a = step.area;
    if (index == 0) {
        for (const Point& p : step.scan)
            if (p.p[0] >= 5) out.insert(p);
    } else if (index == 1) {
        std::set<std::array<float, 3>> recoloured;
        for (const Point& p : step.scan)
            if (InBox(p, a[0], a[1], a[2], a[3]) && p.c == kRed) {
                out.insert(p);
                recoloured.insert(p.p);
            }
        for (auto it = out.begin(); it != out.end();)
            it = it->c == kGrey && recoloured.count(it->p) ? out.erase(it) : std::next(it);
    } else {
        for (auto it = out.begin(); it != out.end();) it = InBox(*it, a[0], a[1], a[2], a[3]) ? out.erase(it) : std::next(it);
        for (const Point& p : step.scan)
            if (InBox(p, a[0], a[1], a[2], a[3])) out.insert(p);
    }
    return out;
}

// A local repository whose disk is full after a number of space checks.
class FillingRepository : public ZubPCLocalDataRepository {
public:
    using ZubPCLocalDataRepository::ZubPCLocalDataRepository;
    HRESULT CheckDiskSpace(uint64_t bytes) const override {
        const int made = checks.fetch_add(1);
        if (checksLeft >= 0 && made >= checksLeft) return ZUBPCREPOSITORY_E_OUTOFDISK;
        return ZubPCLocalDataRepository::CheckDiskSpace(bytes);
    }
    std::atomic<int> checksLeft{-1};
    mutable std::atomic<int> checks{0};
};

// Remembers the steps an update began.
class StepRecorder : public ZubPCUpdaterObserver {
public:
    void Begin(uint64_t total, Step step) override { Begin(total, static_cast<unsigned>(step)); }
    void Begin(uint64_t total, unsigned step) override {
        steps.insert(step);
        ZubPCUpdaterObserver::Begin(total, step);
    }
    std::set<unsigned> steps;
};

class Updates : public ::testing::Test {
protected:
    void SetUp() override { { std::ofstream(src.path() / "scan.txt") << "x\n"; } }

    void Open(ZubPointCloud& cloud, const std::filesystem::path& repo) {
        ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(repo.string()))));
        cloud.GetSettings().SetMaxBuilderLeafPoints(40);
    }
    // A cloud of the existing points over `repo`.
    HRESULT OpenExisting(ZubPointCloud& cloud, const std::filesystem::path& repo) {
        Open(cloud, repo);
        return ImportInto(cloud, Existing());
    }
    HRESULT ImportInto(ZubPointCloud& cloud, std::vector<Point> points) {
        ListImporter importer(std::move(points), doubles);
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        return cloud.Import(importer, nullptr, nullptr);
    }
    HRESULT Apply(ZubPointCloud& cloud, const UpdateStep& step, uint64_t timePoint,
                  ZubPCUpdaterObserver* observer = nullptr) {
        ListImporter importer(step.scan, doubles);
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        std::unique_ptr<ZubPCQueryReversePolishExpression> area;
        zubpc::UpdateInput input;
        if (step.area[1] > step.area[0]) {
            area = std::make_unique<ZubPCQueryReversePolishExpression>();
            const double min[3] = {step.area[0], step.area[2], -100}, max[3] = {step.area[1], step.area[3], 100};
            area->PushBackOperand(new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, min, max));
            input.SetEditableArea(area.get());
        }
        return cloud.Update(timePoint, importer, input, step.config, nullptr, observer);
    }
    // Builds the cloud and runs every step; the expected points of each version.
    std::vector<Points> RunAll(const std::filesystem::path& repo) {
        std::vector<Points> versions;
        ZubPointCloud cloud{0};
        EXPECT_TRUE(SUCCEEDED(OpenExisting(cloud, repo)));
        versions.push_back(AsPoints(Existing()));
        const std::vector<UpdateStep> steps = Steps();
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(Apply(cloud, steps[i], 100 + i), S_OK) << steps[i].what;
            versions.push_back(Expected(versions.back(), steps[i], i));
        }
        return versions;
    }

    zubtest::TempDir src;
    bool doubles = false;  // positions in double precision
};

// The child's half of ThreeUpdatesMakeFourVersions: writes the points of every version.
TEST_F(Updates, DISABLED_ReadEveryVersion) {
    const char* repo = std::getenv("ZUB_UPDATES_REPO");
    const char* out = std::getenv("ZUB_UPDATES_OUT");
    ASSERT_TRUE(repo && out);
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(repo))));
    std::ofstream file(out);
    const uint64_t count = cloud.GetImpl()->GetUpdateIterationCount();
    file << count << "\n";
    for (uint64_t v = 0; v < count; ++v) {
        ASSERT_TRUE(SUCCEEDED(cloud.SetUpdateIteration(v)));
        const Points points = ReadPoints(cloud);
        file << points.size() << "\n";
        for (const Point& p : points)
            file << p.p[0] << " " << p.p[1] << " " << p.p[2] << " " << int(p.c[0]) << " " << int(p.c[1]) << " "
                 << int(p.c[2]) << "\n";
    }
}

std::vector<std::vector<std::string>> Lines(const std::vector<Points>& versions) {
    std::vector<std::vector<std::string>> out;
    for (const Points& v : versions) {
        std::vector<std::string> lines;
        for (const Point& p : v) {
            std::ostringstream s;
            s << p.p[0] << " " << p.p[1] << " " << p.p[2] << " " << int(p.c[0]) << " " << int(p.c[1]) << " "
              << int(p.c[2]);
            lines.push_back(s.str());
        }
        out.push_back(lines);
    }
    return out;
}

TEST_F(Updates, ThreeUpdatesMakeFourVersions) {
    zubtest::TempDir repo;
    std::vector<Points> versions;
    {
        ZubPointCloud cloud{0};
        ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
        versions.push_back(ReadPoints(cloud));
        ASSERT_EQ(versions.back(), AsPoints(Existing()));
        const std::vector<UpdateStep> steps = Steps();
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].what);
            const auto before = Files(repo.path());
            const uint64_t recordsBefore = before.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON").size() / 160;
            ASSERT_EQ(Apply(cloud, steps[i], 100 + i), S_OK);
            EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), i + 2);
            const Points expected = Expected(versions.back(), steps[i], i);
            EXPECT_EQ(ReadPoints(cloud), expected);
            versions.push_back(expected);
            // Earlier points and records are where they were; every appended record's id is its index.
            const auto after = Files(repo.path());
            for (const auto& [name, bytes] : after) EXPECT_EQ(name.find("T_UPD_INTERLEAVED_"), std::string::npos);
            for (const auto& [name, bytes] : before)
                if (IsAppendOnly(name)) {
                    ASSERT_TRUE(after.count(name)) << name;
                    EXPECT_EQ(after.at(name).compare(0, bytes.size(), bytes), 0) << name;
                }
            const std::string& records = after.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON");
            EXPECT_GT(records.size() / 160, recordsBefore);
            ExpectIdsAreIndices(records, recordsBefore);
        }
        // Each earlier version still shows what it showed.
        for (uint64_t v = 0; v < versions.size(); ++v) {
            ASSERT_TRUE(SUCCEEDED(cloud.SetUpdateIteration(v)));
            EXPECT_EQ(ReadPoints(cloud), versions[v]) << "version " << v;
        }
    }
    // Another process sees the four versions.
    const std::filesystem::path out = repo.path().parent_path() / (repo.path().filename().string() + ".versions");
    auto child = zubtest::ChildProcess::RunTest(
        "Updates.DISABLED_ReadEveryVersion",
        {"ZUB_UPDATES_REPO=" + repo.path().string(), "ZUB_UPDATES_OUT=" + out.string()});
    ASSERT_TRUE(child.Wait().Succeeded());
    std::ifstream in(out);
    size_t count = 0;
    in >> count;
    ASSERT_EQ(count, versions.size());
    const auto expected = Lines(versions);
    std::string line;
    std::getline(in, line);
    for (size_t v = 0; v < count; ++v) {
        size_t n = 0;
        in >> n;
        std::getline(in, line);
        std::vector<std::string> seen(n);
        for (std::string& s : seen) std::getline(in, s);
        EXPECT_EQ(seen, expected[v]) << "version " << v;
    }
    std::filesystem::remove(out);
}

TEST_F(Updates, ADoublePrecisionCloudTakesTheSameUpdates) {
    doubles = true;
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    ASSERT_EQ(cloud.GetImpl()->GetMetaDataSize("DEF_POSITION"), 24u);
    Points expected = ReadPoints(cloud);
    ASSERT_EQ(expected, AsPoints(Existing()));
    const std::vector<UpdateStep> steps = Steps();
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        ASSERT_EQ(Apply(cloud, steps[i], 50 + i), S_OK);
        expected = Expected(expected, steps[i], i);
        EXPECT_EQ(ReadPoints(cloud), expected);
    }
}

TEST_F(Updates, OneThreadAndAllThreadsWriteTheSameStreams) {
    zubtest::TempDir serial, parallel;
    {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        RunAll(serial.path());
    }
    RunAll(parallel.path());
    ExpectSameComparableFiles(serial.path(), parallel.path());
}

TEST_F(Updates, AScanThatChangesNothingCommitsNothing) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const auto before = Files(repo.path());
    UpdateStep again = Steps()[0];
    again.scan = Grid(1, 3, 1, 3, 0, kGrey);  // points the cloud has
    EXPECT_EQ(Apply(cloud, again, 5), S_FALSE);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 1u);
    auto after = Files(repo.path());
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name;
}

TEST_F(Updates, AFailureAtAnyPointLeavesTheCloudAsItWasAndTheNextUpdateSucceeds) {
    const UpdateStep step = Steps()[0];
    // One update on a fresh cloud whose disk fills after `checks` space checks (never when
    // negative); the number of checks the update made.
    auto attempt = [&](int checks) {
        SCOPED_TRACE(checks);
        zubtest::TempDir repo;
        auto* disk = new FillingRepository(JexUnicodeString(repo.path().string()), false);
        ZubPointCloud cloud{0};
        EXPECT_TRUE(SUCCEEDED(cloud.AttachDataRepository(disk)));
        cloud.GetSettings().SetMaxBuilderLeafPoints(40);
        EXPECT_TRUE(SUCCEEDED(ImportInto(cloud, Existing())));
        const Points original = ReadPoints(cloud);
        auto names = [&] {
            std::set<std::string> out;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.path()))
                out.insert(std::filesystem::relative(entry.path(), repo.path()).string());
            return out;
        };
        const auto before = Files(repo.path());
        const auto listed = names();
        disk->checks = 0;
        disk->checksLeft = checks;
        StepRecorder recorder;
        const HRESULT hr = Apply(cloud, step, 9, &recorder);
        disk->checksLeft = -1;
        const int made = disk->checks.load();
        if (hr != S_OK) {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 1u);
            const auto after = Files(repo.path());
            EXPECT_TRUE(after.at("index") == before.at("index"));
            EXPECT_EQ(names(), listed);  // no temporary stream or directory is left
            EXPECT_EQ(ReadPoints(cloud), original);
            EXPECT_EQ(Apply(cloud, step, 10), S_OK);
        }
        EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 2u);
        EXPECT_EQ(ReadPoints(cloud), Expected(original, step, 0));
        return made;
    };
    const int all = attempt(-1);
    ASSERT_GT(all, 8);
    // Early checks belong to the scan's import and the merge, the last ones to the levels of
    // detail, the commit and the point sizes of the new version: those are all tried.
    for (int n = 0; n < 16; n = n ? 2 * n : 1) attempt(n);
    for (int n = 16; n < all - 24; n += std::max(1, all / 16)) attempt(n);
    for (int n = std::max(16, all - 24); n < all; ++n) attempt(n);
}

// A merge that appended its points and records and then fails, as a failure of the levels of
// detail would: the records are dropped and the next update succeeds.
HRESULT g_mergeThenFail = E_FAIL;
HRESULT MergeThenFail(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& scan,
                      uint64_t& total, ZubPCAcceleratorContainer& accelerator) {
    const HRESULT hr = ZubPCUpdater::DefaultPhases().mergeFloat(updater, iteration, scan, total, accelerator);
    return SUCCEEDED(hr) ? g_mergeThenFail : hr;
}

TEST_F(Updates, AFailureAfterTheMergeDropsWhatItAppended) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const Points original = ReadPoints(cloud);
    const auto before = Files(repo.path());
    const UpdateStep step = Steps()[0];
    ZubPCUpdater::Phases phases = ZubPCUpdater::DefaultPhases();
    phases.mergeFloat = &MergeThenFail;
    ZubPCUpdater::ResetPhases(phases);
    const HRESULT failed = Apply(cloud, step, 3);
    ZubPCUpdater::ResetPhases(ZubPCUpdater::DefaultPhases());
    EXPECT_EQ(failed, E_FAIL);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 1u);
    EXPECT_TRUE(Files(repo.path()).at("index") == before.at("index"));
    EXPECT_EQ(ReadPoints(cloud), original);
    ASSERT_EQ(Apply(cloud, step, 4), S_OK);
    EXPECT_EQ(ReadPoints(cloud), Expected(original, step, 0));
    // The records of the failed attempt were replaced: every record's id is its index.
    ExpectIdsAreIndices(Files(repo.path()).at("DEF_OCTREE_ACCEL_WSTRICTERMORTON"), 0);
}


// A cloud of many leaves and a scan type 1 that repeats a band of its points and adds as many
// again beyond a gap: the merge writes well over a hundred leaves, more than the threads slice at
// once.
std::vector<Point> ManyLeavesCloud() {
    std::vector<Point> out = Grid(0, 8, 0, 24, 0, kGrey);
    out.push_back({{0, 0, -1}, kGrey});
    out.push_back({{16, 24, 1}, kGrey});
    return out;
}

UpdateStep ManyLeavesStep() {
    UpdateStep step = Steps()[0];
    step.scan = Grid(9, 16, 0, 24, 0, kBlue);
    const std::vector<Point> known = Grid(2, 4.9f, 0, 24, 0, kGrey);
    step.scan.insert(step.scan.end(), known.begin(), known.end());
    return step;
}

// Records what the writing of the leaves reported, and fills the disk `after` space checks into it
// (never when negative).
class LeafWriting : public ZubPCUpdaterObserver {
public:
    LeafWriting(FillingRepository* disk, int after) : m_disk(disk), m_after(after) {}
    void Begin(uint64_t total, Step step) override { Begin(total, static_cast<unsigned>(step)); }
    void Begin(uint64_t total, unsigned step) override {
        if (step == kWritePoints && m_disk) {
            m_start = m_disk->checks.load();
            if (m_after >= 0) m_disk->checksLeft = m_start + m_after;
        }
        if (step == kWriteNodeRecords && m_disk) checks = m_disk->checks.load() - m_start;
        m_writing = step == kWritePoints;
        ZubPCUpdaterObserver::Begin(total, step);
    }
    void Update(uint64_t amount) override {
        if (m_writing) {
            std::lock_guard lock(m_mutex);
            reported.push_back(amount);
        }
        ZubPCUpdaterObserver::Update(amount);
    }
    std::vector<uint64_t> reported;  // every progress step of the leaf writing, in order
    int checks = -1;                 // space checks of the leaf writing, when it ended

private:
    FillingRepository* m_disk;
    int m_after;
    int m_start = 0;
    std::atomic<bool> m_writing{false};
    std::mutex m_mutex;
};

TEST_F(Updates, ManyLeavesAreWrittenTheSameWithOneAndWithManyThreads) {
    const UpdateStep step = ManyLeavesStep();
    struct Run {
        size_t threads;  // 0: all
        zubtest::TempDir repo;
        std::vector<uint64_t> reported;
    } runs[3] = {{1, {}, {}}, {3, {}, {}}, {0, {}, {}}};
    for (Run& run : runs) {
        SCOPED_TRACE(run.threads);
        std::optional<tbb::global_control> limit;
        if (run.threads) limit.emplace(tbb::global_control::max_allowed_parallelism, run.threads);
        ZubPointCloud cloud{0};
        ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(run.repo.path().string()))));
        cloud.GetSettings().SetMaxBuilderLeafPoints(16);
        ASSERT_TRUE(SUCCEEDED(ImportInto(cloud, ManyLeavesCloud())));
        LeafWriting observer(nullptr, -1);
        ASSERT_EQ(Apply(cloud, step, 7, &observer), S_OK);
        EXPECT_EQ(ReadPoints(cloud), Expected(AsPoints(ManyLeavesCloud()), step, 0));
        EXPECT_GT(observer.reported.size(), 100u);
        run.reported = observer.reported;
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.threads);
        EXPECT_EQ(run.reported, runs[0].reported);
        ExpectSameComparableFiles(runs[0].repo.path(), run.repo.path());
    }
}

TEST_F(Updates, ADiskThatFillsWhileLeavesAreWrittenFailsInOrderAndLeavesNothing) {
    const UpdateStep step = ManyLeavesStep();
    // One update of a fresh cloud with `threads` threads (0: all) whose disk fills `after` checks
    // into the leaf writing; what that step reported, and the code.
    auto attempt = [&](size_t threads, int after, LeafWriting*& seen) {
        std::optional<tbb::global_control> limit;
        if (threads) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
        zubtest::TempDir repo;
        auto* disk = new FillingRepository(JexUnicodeString(repo.path().string()), false);
        ZubPointCloud cloud{0};
        EXPECT_TRUE(SUCCEEDED(cloud.AttachDataRepository(disk)));
        cloud.GetSettings().SetMaxBuilderLeafPoints(16);
        EXPECT_TRUE(SUCCEEDED(ImportInto(cloud, ManyLeavesCloud())));
        const Points original = ReadPoints(cloud);
        std::set<std::string> listed;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.path()))
            listed.insert(std::filesystem::relative(entry.path(), repo.path()).string());
        const auto before = Files(repo.path());
        seen = new LeafWriting(disk, after);
        const HRESULT hr = Apply(cloud, step, 9, seen);
        disk->checksLeft = -1;
        if (hr != S_OK) {
            EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 1u);
            EXPECT_TRUE(Files(repo.path()).at("index") == before.at("index"));
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.path()))
                names.insert(std::filesystem::relative(entry.path(), repo.path()).string());
            EXPECT_EQ(names, listed);  // no temporary stream or directory is left
            EXPECT_EQ(ReadPoints(cloud), original);
            EXPECT_EQ(Apply(cloud, step, 10), S_OK);
        }
        EXPECT_EQ(ReadPoints(cloud), Expected(original, step, 0));
        return hr;
    };
    LeafWriting* whole = nullptr;
    ASSERT_EQ(attempt(1, -1, whole), S_OK);
    std::unique_ptr<LeafWriting> full(whole);
    ASSERT_GT(full->checks, 100);
    for (const int after : {0, full->checks / 3, full->checks / 2, full->checks - 1}) {
        SCOPED_TRACE(after);
        LeafWriting *one = nullptr, *many = nullptr;
        const HRESULT serial = attempt(1, after, one), parallel = attempt(0, after, many);
        std::unique_ptr<LeafWriting> keepOne(one), keepMany(many);
        EXPECT_TRUE(FAILED(serial));
        EXPECT_EQ(parallel, serial);
        // The leaves appended before the failure are the same, reported in the same steps.
        EXPECT_EQ(many->reported, one->reported);
        EXPECT_LT(one->reported.size(), full->reported.size());
    }
}

TEST_F(Updates, AScanBeyondTheCloudsBoxAddsItsPoints) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const Points original = ReadPoints(cloud);
    struct Case {
        const char* what;
        float x0, x1;
    } cases[] = {{"just beyond one face", 8.5f, 9.5f}, {"far beyond", 30.0f, 31.0f}};
    Points expected = original;
    uint64_t time = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateStep step = Steps()[0];
        step.scan = Grid(c.x0, c.x1, 0, 2, 0, kBlue);
        ASSERT_EQ(Apply(cloud, step, time++), S_OK);
        for (const Point& p : step.scan) expected.insert(p);
        EXPECT_EQ(ReadPoints(cloud), expected);

    }
    ASSERT_TRUE(SUCCEEDED(cloud.SetUpdateIteration(0)));
    EXPECT_EQ(ReadPoints(cloud), original);
}


constexpr const char* kFlagName = "CMP_FLAG";
constexpr uint8_t kFlag = 7;

// The positions whose comparison flag is set, and those whose flag is clear.
class FlagReader : public ZubPCDispatcher {
public:
    FlagReader() {
        RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        RequestData(kFlagName, zubpc::StreamFlags(13));
    }
    HRESULT Dispatch(Batch batch) override {
        const char* records = std::get<0>(batch.front());
        const uint32_t stride = GetTotalMetaDataSize(), position = GetMetaDataOffset("DEF_POSITION"),
                       flag = GetMetaDataOffset(kFlagName);
        std::lock_guard lock(m_mutex);
        for (uint64_t i = 0; i < std::get<1>(batch.front()).GetClusterPoints(); ++i) {
            std::array<float, 3> p;
            std::memcpy(p.data(), records + i * stride + position, 12);
            (records[i * stride + flag] == char(kFlag) ? flagged : matched).insert(p);
        }
        return S_FALSE;
    }
    std::multiset<std::array<float, 3>> flagged, matched;

private:
    std::mutex m_mutex;
};

std::multiset<std::array<float, 3>> Positions(const Points& points) {
    std::multiset<std::array<float, 3>> out;
    for (const Point& p : points) out.insert(p.p);
    return out;
}

TEST_F(Updates, TheComparatorFlagsExactlyTheMergedPoints) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const Points before = ReadPoints(cloud);
    const UpdateStep step = Steps()[0];
    ASSERT_EQ(Apply(cloud, step, 1), S_OK);
    const Points after = ReadPoints(cloud);
    // The version before, shown by a second cloud over the same repository.
    ZubPointCloud previous{0};
    ASSERT_TRUE(SUCCEEDED(previous.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
    ASSERT_TRUE(SUCCEEDED(previous.SetUpdateIteration(0)));
    auto* impl = dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl());
    ASSERT_NE(impl, nullptr);
    ASSERT_TRUE(SUCCEEDED(cloud.RegisterVolatileMetaData(kFlagName, 1, nullptr)));
    ZubPCOctreeIterationComparator<float> comparator(*impl, JexUnicodeString(kFlagName), kFlag);
    comparator.RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    comparator.RequestData(kFlagName, zubpc::STREAM_READ_WRITE);
    comparator.RequestOtherData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    zubpc::DoubleDispatcherConfig config;
    config.otherNeighbours = static_cast<uint16_t>(zubpc::DISTANCE_THRESHOLD | zubpc::SPACE_BOX);
    config.otherDistanceThreshold = 0.0f;
    ASSERT_TRUE(SUCCEEDED(cloud.DoubleDispatch(previous, &comparator, config, zubpc::DEPTH_FIRST)));
    FlagReader flags;
    ASSERT_TRUE(SUCCEEDED(Walk(cloud, flags)));
    Points merged = after;
    for (const Point& p : before) merged.erase(merged.find(p));
    ASSERT_FALSE(merged.empty());
    EXPECT_EQ(flags.flagged, Positions(merged));
    EXPECT_EQ(flags.matched, Positions(before));
}


// Every other old point of a box has a new point of its colour on it and stays; the others have
// none near them and go; the new points duplicate the old ones that stay. Nothing enters.
TEST_F(Updates, AnUpdateThatOnlyRemovesPointsIsANewVersion) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const Points before = ReadPoints(cloud);
    UpdateStep step = Steps()[1];
    step.area = {1.0f, 3.0f, 1.0f, 3.0f};
    step.scan.clear();
    Points expected = before;
    for (const Point& p : Grid(1.0f, 3.1f, 1.0f, 3.1f, 0, kGrey)) {
        if (int(p.p[0] * 4 + 0.5f) % 2 == 0)
            step.scan.push_back(p);
        else
            expected.erase(expected.find(p));
    }
    ASSERT_EQ(Apply(cloud, step, 1), S_OK);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 2u);
    EXPECT_EQ(ReadPoints(cloud), expected);
    EXPECT_LT(expected.size(), before.size());
    ASSERT_TRUE(SUCCEEDED(cloud.SetUpdateIteration(0)));
    EXPECT_EQ(ReadPoints(cloud), before);
}


// The box takes every old point from the row y = 2.25 on, where the leaves of the cloud's tree
// part (40 points a leaf), and holds no new point: every leaf the update rewrites is left empty and
// no point is appended, yet the root keeps the rows below. The scan's points lie outside the box,
// above the plane, where the cloud has no node.
TEST_F(Updates, AnUpdateThatEmptiesEveryRewrittenLeafIsANewVersion) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    const Points before = ReadPoints(cloud);
    const auto files = Files(repo.path());
    UpdateStep step = Steps()[1];
    step.area = {-1.0f, 9.0f, 2.1f, 9.0f};
    step.scan = Grid(0.5f, 3.5f, 0.5f, 2.0f, 5.0f, kRed);
    Points expected;
    for (const Point& p : before)
        if (p.p[1] < 2.1f) expected.insert(p);
    ASSERT_LT(expected.size(), before.size());
    ASSERT_EQ(Apply(cloud, step, 1), S_OK);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 2u);
    EXPECT_EQ(ReadPoints(cloud), expected);
    const auto after = Files(repo.path());
    ExpectIdsAreIndices(after.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON"),
                        files.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON").size() / 160);
    // No point was appended: the position and colour columns are as they were.
    EXPECT_TRUE(after.at("DEF_POSITION") == files.at("DEF_POSITION"));
    EXPECT_TRUE(after.at("DEF_COLOR") == files.at("DEF_COLOR"));
    EXPECT_GT(after.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON").size(), files.at("DEF_OCTREE_ACCEL_WSTRICTERMORTON").size());
    ASSERT_TRUE(SUCCEEDED(cloud.SetUpdateIteration(0)));
    EXPECT_EQ(ReadPoints(cloud), before);
}


TEST_F(Updates, TheNewPointsGetSizesAndTheOldOnesKeepTheirs) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_TRUE(SUCCEEDED(OpenExisting(cloud, repo.path())));
    auto sizes = [&] {
        PointReader reader;
        EXPECT_TRUE(SUCCEEDED(Walk(cloud, reader)));
        return reader.sizes;
    };
    const auto before = sizes();
    const UpdateStep step = Steps()[0];
    ASSERT_EQ(Apply(cloud, step, 1), S_OK);
    const auto after = sizes();
    size_t added = 0;
    for (const auto& [p, size] : after) {
        const auto old = before.find(p);
        if (old != before.end()) {
            EXPECT_EQ(size, old->second);
        } else {
            EXPECT_NE(size, 0) << p[0] << " " << p[1];  // a point of the grid has neighbours
            ++added;
        }
    }
    EXPECT_EQ(added, after.size() - before.size());
    EXPECT_GT(added, 0u);
}

}  // namespace
