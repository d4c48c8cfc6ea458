// The publication of an update's new iteration, with the merge stood in for by test phases: what a
// successful update commits, and what a failure before the commit puts back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/update_hooks.h"
#include "cloud/update_scan_importer.h"
#include "core/accelerator_container.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_iteration_cache.h"
#include "core/update_records.h"
#include "importers/importer.h"
#include "support/test_support.h"
#include "update/updater.h"

namespace {

using ScanImporter = zubtest::UpdateScanImporter;

// Single-precision values, as the cloud stores them.
std::vector<double> Cube(float x0, int side, float step) {
    // The sums are formed in float and only then widened to double, so storing them in single
    // precision loses nothing. The block has side * side * 4 points, each as three consecutive
    // values: side 20 gives 1600 points and 4800 doubles.
    std::vector<double> out;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < 4; ++k) out.insert(out.end(), {x0 + step * i, step * j, 0.05f * k});
    return out;
}

// Reads in binary so that two results compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string IndexBytes(const std::filesystem::path& repo) {
    std::ifstream in(repo / "index", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the merge phase does in each test: `merge` receives the iteration in progress.
std::function<HRESULT(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPCAcceleratorContainer&)> g_merge;
// What the merge saw of the new scan's cloud.
struct ScanFacts {
    bool seen = false;
    double seed[6] = {};
    uint64_t seedCode = 0;
    // Starts at -2 because the success test expects -1: a placement that was never written cannot
    // pass for the expected one.
    int seedDepth = -2;
    uint32_t leafPoints = 0;
    uint64_t budget = 0;
    bool skipPointSize = false;
    uint64_t points = 0;
} g_scan;

// Replaces the single-precision merge phase. It notes the scan's facts first and then hands over
// to g_merge, so the facts are there even when the test's merge fails. Each test must set g_merge
// before it updates, as calling an empty std::function throws.
HRESULT TestMerge(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration, ZubPointCloudImpl& newScan, uint64_t&,
                  ZubPCAcceleratorContainer& accelerator) {
    g_scan.seen = true;
    newScan.GetMortonSeed(g_scan.seed);
    newScan.GetSeedPlacement(g_scan.seedCode, g_scan.seedDepth);
    g_scan.leafPoints = newScan.GetSettings().GetMaxBuilderLeafPoints();
    g_scan.budget = newScan.GetSettings().GetMaxBuilderBytes();
    g_scan.skipPointSize = newScan.GetSettings().GetSkipPointSize();
    g_scan.points = newScan.GetPointCount();
    return g_merge(updater, iteration, accelerator);
}
// Reports success without touching either cloud, so all the scan's points go on to the merge;
// NoFilter does the same for the step that would remove some.
HRESULT NoOverlap(ZubPointCloudImpl&, ZubPointCloudImpl&, const zubpc::UpdateConfig&, ZubPCUpdaterObserver*) {
    return S_OK;
}
HRESULT NoFilter(ZubPointCloudImpl&, zubpc::UpdateConfig&, ZubPCUpdaterObserver*) { return S_OK; }

// Counts the observer's last calls.
class StepObserver : public ZubPCUpdaterObserver {
public:
    void Begin(uint64_t total, Step step) override {
        lastBegin = step;
        // Forwards to the base class so that its own handling of a step still runs. Each call
        // overwrites lastBegin, which therefore ends as the last step begun.
        ZubPCUpdaterObserver::Begin(total, step);
    }
    uint32_t lastBegin = 0;
};

class UpdateCommit : public ::testing::Test {
protected:
    // Hooks and phases are shared by the whole process. The current sets are saved, and copies
    // with just the overlap steps and the float merge exchanged are installed, so the other steps
    // of the update are the real ones.
    void SetUp() override {
        saved = ZubPCGetUpdateHooks();
        savedPhases = ZubPCUpdater::GetPhases();
        ZubPCUpdateHooks hooks = saved;
        hooks.classifyOverlap = &NoOverlap;
        hooks.filterOverlap = &NoFilter;
        ZubPCResetUpdateHooks(hooks);
        ZubPCUpdater::Phases phases = savedPhases;
        phases.mergeFloat = &TestMerge;
        ZubPCUpdater::ResetPhases(phases);

        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        // The cloud keeps point sizes on purpose: when the merge then sees a scan that skips them,
        // the update must have set that itself and not copied it from the cloud.
        cloud.GetSettings().SetSkipPointSize(false);
        cloud.GetSettings().SetMaxBuilderLeafPoints(100);
        cloud.GetSettings().SetMaxBuilderBytes(48ull << 20);
        { std::ofstream(src.path() / "scan.txt") << "x\n"; }
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        ScanImporter existing;
        existing.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        // 1600 points with x and y from 0 to 0.95 and z from 0 to 0.15, well above the leaf limit
        // of 100.
        existing.xyz = Cube(0, 20, 0.05f);
        ASSERT_TRUE(SUCCEEDED(cloud.Import(existing, nullptr, nullptr)));
        scan.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        // 400 points with x from 0.5 to 0.95 and y from 0 to 0.45, within the ranges of the
        // existing block. The update thus has no reason to enlarge the grid, which the seed checks
        // rely on.
        scan.xyz = Cube(0.5f, 10, 0.05f);
    }
    // Runs even if an assertion in SetUp failed, so the process-wide hooks and phases are put back
    // in any case. Clearing g_scan makes `seen` speak for the current test alone.
    void TearDown() override {
        ZubPCResetUpdateHooks(saved);
        ZubPCUpdater::ResetPhases(savedPhases);
        g_merge = nullptr;
        g_scan = ScanFacts{};
    }
    ZubPCAcceleratorImpl& Impl() { return *dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl()); }
    // A new version over the same nodes as the last one, as a merge that keeps every node would
    // describe it.
    static HRESULT SameNodes(ZubPCUpdater& updater, ZubPCUpdateIteration& iteration) {
        ZubPCUpdateIterationCache& cache = updater.GetCloud().GetUpdateIterationCache();
        ZubPCUpdateIteration last;
        // Versions count from 0, so the last one is at count - 1: with only the imported version
        // present, that is index 0.
        ZUB_RETURN_IF_FAILED(cache.GetUpdateIteration(cache.GetUpdateIterationCount() - 1, last));
        iteration.SetAcceleratorPayload(last.GetAcceleratorPayload());
        uint64_t code = 0;
        int depth = -1;
        last.GetSeedPlacement(code, depth);
        iteration.SetSeedPlacement(code, depth);
        return S_OK;
    }
    zubpc::UpdateConfig Config() const {
        zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
        // Equal to the step of both blocks. The proximity distance expected after a successful
        // update, 0.05 * 0.75 = 0.0375, derives from it.
        config.SetResolutionDistance(0.05);
        return config;
    }

    ZubPCUpdateHooks saved;
    ZubPCUpdater::Phases savedPhases;
    // Declared before the cloud and the scan: members are destroyed in reverse order, so both are
    // gone before the directories they use.
    zubtest::TempDir repo, src;
    ZubPointCloud cloud{0};
    ScanImporter scan;
};

TEST_F(UpdateCommit, ASuccessfulUpdateCommitsOneVersionAndShowsIt) {
    g_merge = [](ZubPCUpdater& u, ZubPCUpdateIteration& it, ZubPCAcceleratorContainer&) { return SameNodes(u, it); };
    StepObserver observer;
    zubpc::UpdateInput input;  // its editable area pointer must not outlive the update
    // The time point 42 is an arbitrary mark, read back below from the stored record.
    ASSERT_EQ(cloud.Update(42, scan, input, Config(), nullptr, &observer), S_OK);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), 2u);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIteration(), 1u);
    // The count has grown to 2 and the current index is 1, so nothing may still be pending in the
    // cache.
    EXPECT_FALSE(cloud.GetImpl()->GetUpdateIterationCache().HasNewIteration());
    EXPECT_EQ(observer.lastBegin, ZubPCBuilderObserver::kUpdateCommitted);
    // The scan was built with the cloud's budget and leaf limit, without point sizes, in the
    // cloud's grid: its seed is the cloud's seed box, placed inside the unchanged grid.
    ASSERT_TRUE(g_scan.seen);
    // 10 * 10 * 4 = 400 points: with the overlap steps stubbed out, none may be lost on the way to
    // the merge.
    EXPECT_EQ(g_scan.points, scan.xyz.size() / 3);
    EXPECT_EQ(g_scan.leafPoints, 100u);
    EXPECT_EQ(g_scan.budget, cloud.GetImpl()->GetSettings().GetMaxBuilderBytes());
    EXPECT_TRUE(g_scan.skipPointSize);
    double seed[6];
    ASSERT_EQ(cloud.GetImpl()->GetMortonSeed(seed), S_OK);
    // Compared exactly, since the seed must be taken over and not computed again. A box of the
    // scan's own points would start at x = 0.5 instead of 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g_scan.seed[i], seed[i]);
    EXPECT_EQ(g_scan.seedDepth, -1);
    EXPECT_EQ(g_scan.seedCode, 0u);
    ZubPCUpdateIteration stored;
    ASSERT_EQ(cloud.GetImpl()->GetUpdateIterationCache().GetUpdateIteration(1, stored), S_OK);
    EXPECT_EQ(stored.GetTimePoint(), 42u);
    EXPECT_EQ(stored.GetUpdateInput().GetEditableArea(), nullptr);
    // The stored configuration is the caller's, completed.
    EXPECT_DOUBLE_EQ(stored.GetUpdateConfig().GetInitProximityDistance(), 0.05 * 0.75);
    // Another process sees the new version; the auxiliary left no directory.
    ZubPointCloud reader{0};
    // Opened while the first cloud is still attached, so the second version must already be in the
    // repository and not just in the first cloud's memory.
    ASSERT_TRUE(SUCCEEDED(reader.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
    EXPECT_EQ(reader.GetImpl()->GetUpdateIterationCount(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(repo.path()))
        EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// Each case breaks off the update at a different point and compares memory and index file with a
// snapshot taken just before it. All cases share one cloud, so a case that left something behind
// would also disturb the next.
TEST_F(UpdateCommit, AFailureBeforeTheCommitPutsEverythingBack) {
    struct Case {
        const char* name;
        std::function<HRESULT(ZubPCUpdater&, ZubPCUpdateIteration&, ZubPCAcceleratorContainer&)> merge;
    } cases[] = {
        {"the merge fails after appending a record and counting points",
         [](ZubPCUpdater& u, ZubPCUpdateIteration&, ZubPCAcceleratorContainer& accelerator) {
             // The appended record, the two header changes and the new string each touch a
             // different piece of state, and each has its own comparison in the loop. The amounts
             // 17 and 3 are arbitrary; they only have to differ from zero.
             std::vector<char> record(160, 0);
             ZUB_RETURN_IF_FAILED(accelerator.Append(record.data(), 1));
             u.GetCloud().GetIndexHeader().pointCount += 17;
             u.GetCloud().GetIndexHeader().acceleratorChunkSize += 3;
             u.GetCloud().GetStringRepository().AddString("merge");
             return ZUBPCUPDATER_E_ABORT;
         }},
        {"the merge finds nothing to write", [](ZubPCUpdater&, ZubPCUpdateIteration&,
                                                ZubPCAcceleratorContainer&) { return S_FALSE; }},
        // The caches switch to the new version; its record cannot be committed.
        {"the new record is ill-formed",
         [](ZubPCUpdater& u, ZubPCUpdateIteration& it, ZubPCAcceleratorContainer&) {
             ZUB_RETURN_IF_FAILED(SameNodes(u, it));
             ZubPCUpdItrAcceleratorPayload payload = it.GetAcceleratorPayload();
             // Makes the byte range start behind its end: with endByte 1600, firstByte becomes
             // 1760. The merge itself still reports S_OK, so the failure can only arise later,
             // when the record is to be committed.
             payload.firstByte = payload.endByte + 160;
             it.SetAcceleratorPayload(payload);
             return S_OK;
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_merge = c.merge;
        const std::string index = IndexBytes(repo.path());
        const uint64_t points = Impl().GetIndexHeader().pointCount;
        const uint32_t chunkSize = Impl().GetIndexHeader().acceleratorChunkSize;
        // The container header's own count, taken besides the cloud's node count below: a record
        // appended by the merge shows up here even if the cloud never took it over.
        const uint64_t records = Impl().GetAcceleratorContainer()->GetHeader().nodeCount;
        const uint64_t nodes = Impl().GetNodeCount();
        const uint32_t strings = Impl().GetStringRepository().GetSize();
        // Compared with S_OK and not tested with FAILED, because S_FALSE, the result of a merge
        // with nothing to write, is a success code and must not commit either.
        EXPECT_NE(cloud.Update(1, scan, Config(), nullptr, nullptr), S_OK);
        EXPECT_EQ(Impl().GetUpdateIterationCount(), 1u);
        EXPECT_EQ(Impl().GetUpdateIteration(), 0u);
        EXPECT_EQ(Impl().GetNodeCount(), nodes);
        EXPECT_EQ(Impl().GetIndexHeader().pointCount, points);
        EXPECT_EQ(Impl().GetIndexHeader().acceleratorChunkSize, chunkSize);
        EXPECT_EQ(Impl().GetAcceleratorContainer()->GetHeader().nodeCount, records);
        EXPECT_EQ(Impl().GetStringRepository().GetSize(), strings);
        EXPECT_EQ(IndexBytes(repo.path()), index);
        EXPECT_FALSE(Impl().GetUpdateIterationCache().HasNewIteration());
    }
}

}  // namespace
