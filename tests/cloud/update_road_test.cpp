// The update road: a failed or cancelled update leaves the cloud, its repository and its lock as
// they were; the Morton seed and the validation of the imported auxiliary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/update_guard.h"
#include "cloud/update_scan_importer.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/update_records.h"
#include "host/math_box.h"
#include "importers/importer.h"
#include "support/test_support.h"

namespace {

using ScanImporter = zubtest::UpdateScanImporter;

// Single-precision values, as the cloud stores them.
std::vector<double> Grid(float x0, float y0, float z, int side, float step) {
    // Heights ripple between 0 and 0.010 above z: i = 1, j = 2 gives 13 % 11 = 2, so 0.002. The
    // ripple keeps the box from being flat, and a flat first version gets no Morton seed.
    std::vector<double> out;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            out.push_back(x0 + step * static_cast<float>(i));
            out.push_back(y0 + step * static_cast<float>(j));
            out.push_back(z + 0.001f * static_cast<float>((i * 7 + j * 3) % 11));
        }
    return out;
}

// Every file below the repository with its bytes. The scratch column of the pruning verdicts,
// which an update of scan type 2 or 3 registers for the rest of the session, is left out on request;
// it goes when the cloud is closed.
std::map<std::string, std::string> Listing(const std::filesystem::path& root, bool withScratch = true) {
    // A sorted map, so two listings compare equal whatever order the directory iteration returns
    // the entries in.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        // rfind with position 0 matches only at the start of the name. Names are relative to the
        // root, so entries inside a directory with this prefix start with it too and are left out
        // as well.
        if (!withScratch && name.rfind("DEF_UPD_PRUNING_", 0) == 0) continue;
        if (entry.is_directory()) {
            // Directories get an entry of their own, so even an empty one left behind makes two
            // listings differ.
            out[name] = "<dir>";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

class UpdateRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(200);
        { std::ofstream(src.path() / "scan.txt") << "x\n"; }
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        existing.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        // 1600 points with x and y from 0 to 39 * 0.025 = 0.975, the box that the seed and
        // resolution tests count on.
        existing.xyz = Grid(0, 0, 0, 40, 0.025f);
        ASSERT_TRUE(SUCCEEDED(cloud.Import(existing, nullptr, nullptr)));
        scan.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        // 900 points from 0.5 to 1.225 in x and y: they partly overlap the existing grid and
        // partly reach beyond it.
        scan.xyz = Grid(0.5f, 0.5f, 0, 30, 0.025f);
    }
    ZubPCAcceleratorImpl& Impl() { return *dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl()); }
    // Another writer, on another thread (a lock is re-entrant for its owner), can take the
    // repository's write lock at once.
    HRESULT LockAsWriter() {
        // Stays E_FAIL unless the thread stores a result. The join comes before the return, so hr
        // is complete when it is read, and the probing lock, local to the thread's function, has
        // already gone out of scope.
        HRESULT hr = E_FAIL;
        std::thread([&] {
            ZubPCStreamUniqueLock lock(Impl().GetDataRepositoryPtr(), JexUnicodeString("DEF_ALL"),
                                       zubpc::STREAM_READ_WRITE);
            hr = lock.TryLock(true);
        }).join();
        return hr;
    }

    // The directories come first so that they are destroyed last, after the cloud and the
    // importers that use them.
    zubtest::TempDir repo, src;
    ZubPointCloud cloud{0};
    ScanImporter existing, scan;
};

// The observer of a cancelled update.
class CancellingObserver : public ZubPCUpdaterObserver {
public:
    // Asks to stop from the first query on, so the update ends at the first place that checks,
    // which the test expects to be the import's input buffer.
    bool GetInterruption() override { return true; }
};

// Runs several ways of failing on one cloud. After each, the version count, the files, the write
// lock and the point count must be as before, so a leftover of one case would also upset those
// after it.
TEST_F(UpdateRoad, AFailedUpdateLeavesTheCloudAsItWas) {
    CancellingObserver cancel;
    struct Case {
        const char* name;
        std::function<void(ScanImporter&, zubpc::UpdateConfig&)> prepare;
        ZubPCUpdaterObserver* observer;
        HRESULT expected;  // S_OK: any failure (it depends on the steps after the import)
    } cases[] = {
        {"failing importer", [](ScanImporter& s, zubpc::UpdateConfig&) { s.failure = E_FAIL; }, nullptr, E_FAIL},
        {"bad scan type", [](ScanImporter&, zubpc::UpdateConfig& c) { c.SetUpdateScanType(zubpc::UpdateScanType(7)); },
         nullptr, ZUBPCUPDATER_E_NOTIMPL},
        {"scan of duplicates only", [this](ScanImporter& s, zubpc::UpdateConfig&) { s.xyz = existing.xyz; }, nullptr,
         S_OK},
        {"cancelled import", [](ScanImporter&, zubpc::UpdateConfig&) {}, &cancel, ZUBPCINPUTBUFFER_E_ABORT},
        {"resolution not a number, scan type 2",
         [](ScanImporter&, zubpc::UpdateConfig& c) {
             // Scan type 2 gets the update as far as registering the scratch column, which is why
             // the listings inside the loop leave that column out.
             c.SetUpdateScanType(zubpc::UpdateScanType(2));
             c.SetResolutionDistance(std::numeric_limits<double>::quiet_NaN());
         },
         nullptr, S_OK},
    };
    // Taken before any update and with nothing left out, for the comparison after the cloud is
    // closed, when the scratch column must be gone too.
    const auto initial = Listing(repo.path());
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new importer for each case, because prepare may change its points or make it fail, and
        // that must not reach the next case.
        ScanImporter attempt;
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        attempt.AddInputStream(storage.CreateInputStream(JexUnicodeString("scan.txt")));
        attempt.xyz = scan.xyz;
        zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
        config.SetResolutionDistance(0.025);
        c.prepare(attempt, config);
        const auto before = Listing(repo.path(), false);
        const uint64_t versions = cloud.GetImpl()->GetUpdateIterationCount();
        // A scan that adds nothing ends with S_FALSE; no case may commit.
        const HRESULT hr = cloud.Update(7, attempt, config, nullptr, c.observer);
        EXPECT_NE(hr, S_OK);
        // S_OK in the table means that the exact code is left open; the check above has already
        // ruled out a commit.
        if (c.expected != S_OK) {
            EXPECT_EQ(hr, c.expected);
        }
        EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), versions);
        EXPECT_EQ(Listing(repo.path(), false), before);
        EXPECT_EQ(LockAsWriter(), S_OK);
        EXPECT_EQ(cloud.GetImpl()->GetPointCount(), existing.xyz.size() / 3);
    }
    // Once the cloud is closed, nothing of the failed updates is left.
    ASSERT_TRUE(SUCCEEDED(cloud.AttachDataRepository(nullptr)));
    EXPECT_EQ(Listing(repo.path()), initial);
}

TEST_F(UpdateRoad, AnotherWriterMakesTheUpdateFailBeforeItChangesAnything) {
    // Held by another thread, so that the update's thread does not own the name.
    std::promise<HRESULT> taken;
    // Two promises order the threads: `taken` tells the test that the lock is held, and `release`
    // keeps the writer, and with it the lock, alive until the checks are done.
    std::promise<void> release;
    std::thread writer([&] {
        ZubPCStreamUniqueLock other(Impl().GetDataRepositoryPtr(), JexUnicodeString("DEF_ALL"),
                                    zubpc::STREAM_READ_WRITE);
        taken.set_value(other.TryLock(true));
        release.get_future().wait();
    });
    ASSERT_EQ(taken.get_future().get(), S_OK);
    // Listed only once the other writer holds the lock, so anything the lock itself may put into
    // the repository is in both listings.
    const auto before = Listing(repo.path());
    const uint64_t versions = cloud.GetImpl()->GetUpdateIterationCount();
    zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
    EXPECT_TRUE(FAILED(cloud.Update(7, scan, config, nullptr, nullptr)));
    EXPECT_EQ(Listing(repo.path()), before);
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), versions);
    // Must come before the join: the writer waits for this promise, and joining first would block
    // forever.
    release.set_value();
    writer.join();
}

TEST_F(UpdateRoad, ValidationRefusesResolutionsThatAreNoPositiveNumber) {
    // NaN and infinity have rows of their own because a plain test for `<= 0` is false for both.
    // The valid value comes last and shows that earlier refusals leave nothing behind in the
    // guard.
    struct Case {
        double resolution;
        HRESULT expected;
    } cases[] = {
        {0.0, ZUBPCUPDATER_E_BAD_RESOLUTION},
        {-1.0, ZUBPCUPDATER_E_BAD_RESOLUTION},
        {std::numeric_limits<double>::quiet_NaN(), ZUBPCUPDATER_E_BAD_RESOLUTION},
        {std::numeric_limits<double>::infinity(), ZUBPCUPDATER_E_BAD_RESOLUTION},
        {0.025, S_OK},
    };
    const uint64_t versions = cloud.GetImpl()->GetUpdateIterationCount();
    {
        // Lives in a block of its own, so that its destructor has run before the checks on the
        // version count and the lock.
        ZubPointCloudImpl::UpdateGuard guard;
        ASSERT_EQ(Impl().SetupUpdateUntilAuxiliaryInitialization(guard), S_OK);
        ASSERT_NE(guard.GetNewIteration(), nullptr);
        ASSERT_NE(guard.GetAuxiliary(), nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.resolution);
            zubpc::UpdateConfig config(zubpc::UpdateMethod(0), zubpc::UpdateScanType(1));
            config.SetResolutionDistance(c.resolution);
            // Validation gets nothing but the guard, so the configuration under test has to be
            // placed in the guard's new iteration.
            guard.GetNewIteration()->SetUpdateConfig(config);
            EXPECT_EQ(Impl().ValidateUpdateAuxiliaryInitialization(guard), c.expected);
        }
    }
    // The guard's end discards the iteration and frees the lock.
    EXPECT_EQ(cloud.GetImpl()->GetUpdateIterationCount(), versions);
    EXPECT_FALSE(cloud.GetImpl()->GetUpdateIterationCache().HasNewIteration());
    EXPECT_EQ(LockAsWriter(), S_OK);
}

TEST_F(UpdateRoad, AMissingMortonSeedIsComputedFromTheFirstVersionAndSaved) {
    double seed[6];
    ASSERT_EQ(Impl().GetMortonSeed(seed), S_OK);
    // The import has already left a seed, so there is nothing to do, and S_FALSE says so.
    EXPECT_EQ(Impl().EnsureMortonSeed(nullptr), S_FALSE);
    // Without the caller's chunks it synchronises first, and the index brings the seed back.
    Impl().UnsetMortonSeed();
    EXPECT_EQ(Impl().EnsureMortonSeed(nullptr), S_FALSE);
    std::vector<ZubIndexChunk> chunks;
    // The chunks are read before the seed is unset, as synchronising would bring it back. Given
    // these chunks, the next call does not synchronise, finds no seed and has to compute it; S_OK
    // marks that.
    ASSERT_TRUE(SUCCEEDED(Impl().SyncHeader(chunks)));
    Impl().UnsetMortonSeed();
    EXPECT_EQ(Impl().EnsureMortonSeed(&chunks), S_OK);
    ASSERT_EQ(Impl().GetMortonSeed(seed), S_OK);
    // The box of the first version's positions.
    EXPECT_FLOAT_EQ(static_cast<float>(seed[0]), 0.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(seed[1]), 0.975f);
    EXPECT_FLOAT_EQ(static_cast<float>(seed[2]), 0.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(seed[3]), 0.975f);
    // Another process reads it from the index.
    ZubPointCloud reader{0};
    ASSERT_TRUE(SUCCEEDED(reader.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
    double read[6];
    ASSERT_EQ(reader.GetImpl()->GetMortonSeed(read), S_OK);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(read[i], seed[i]);
}

TEST(UpdateMortonSeed, AFlatFirstVersionHasNoSeed) {
    zubtest::TempDir repo;
    ZubPointCloud cloud{0};
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string())), S_FALSE);
    cloud.GetSettings().SetSkipPointSize(true);
    // Registered by hand because the points go in through an input buffer and not through an
    // importer.
    ASSERT_EQ(cloud.GetImpl()->RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
    std::vector<float> flat;
    // x runs from 0 to 4.9 and y from 0 to 2, but z is 2 throughout, so the box has no height.
    for (int i = 0; i < 50; ++i) flat.insert(flat.end(), {0.1f * static_cast<float>(i), 0.5f * static_cast<float>(i % 5), 2.0f});
    ZubPCInputBuffer* buffer = nullptr;
    ASSERT_EQ(cloud.GetImpl()->CreateInputBuffer(buffer), S_OK);
    ASSERT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(flat.data()), 50), S_OK);
    ASSERT_EQ(buffer->Append(), S_OK);
    ASSERT_TRUE(SUCCEEDED(cloud.GetImpl()->ReleaseInputBuffer(buffer, nullptr)));
    auto& impl = *dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl());
    // Drops any seed present, so that the final check speaks only for what ComputeMortonSeed
    // leaves.
    impl.UnsetMortonSeed();
    EXPECT_EQ(impl.ComputeMortonSeed(), ZUBPCIMPL_E_ABORT);
    EXPECT_FALSE(impl.HasMortonSeed());
}

// The estimate is the square root of the squared diagonal over the point count: 1.90135 / 1600
// gives about 0.0345, the same as the diagonal divided by 40.
TEST_F(UpdateRoad, TheQuickResolutionIsTheDiagonalPerPoint) {
    // 1600 points over a box whose diagonal is sqrt(2 * 0.975^2 + 0.01^2).
    double resolution = 0;
    ASSERT_EQ(cloud.EstimatePlanarResolution(resolution), S_OK);
    // The limits come from the cloud and not from the nominal 0.975 and 0.01, because the stored
    // floats differ slightly from these and the comparison allows only a few units in the last
    // place.
    JexMathBox box;
    ASSERT_TRUE(SUCCEEDED(cloud.GetImpl()->GetBoundingBox(box)));
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    double d2 = 0;
    for (int a = 0; a < 3; ++a) d2 += (hi[a] - lo[a]) * (hi[a] - lo[a]);
    EXPECT_DOUBLE_EQ(resolution, std::sqrt(d2 / 1600.0));
}

}  // namespace
