// A save of the index killed or failing between any two of its steps leaves the previous index or
// the new one, whole and readable.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/content_index.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "index_test_util.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using zubtest::Bytes;
namespace fs = std::filesystem;

const char* const kSteps[] = {"open", "write", "flush", "sync", "close", "rename", "syncdir"};

const char* g_target = nullptr;
bool g_kill = false;

bool StepHook(const char* step) {
    if (!g_target || std::strcmp(step, g_target) != 0) return false;
    if (g_kill) ::raise(SIGKILL);
    return true;
}

struct Saves : zubtest::TempRepository {
    ZubContentManager manager;
    Bytes before, after;

    Saves() {
        zubtest::FillManager(manager, repo);
        EXPECT_EQ(manager.SerializeIndex(nullptr, before), S_OK);
        EXPECT_EQ(manager.SaveHeader(nullptr), S_OK);
        manager.GetIndexHeader().pointCount = 2000;
        EXPECT_EQ(manager.SerializeIndex(nullptr, after), S_OK);
    }
    // The index on disk, after checking that a fresh reader opens it.
    Bytes OnDisk() const {
        auto fresh = zubtest::OpenRepository(dir.path());
        ZubContentIndex index;
        EXPECT_EQ(index.ParseContentIndex(*fresh, 0), S_OK);
        return zubtest::ReadBytes(dir / "index");
    }
};

TEST(IndexSave, KilledBetweenAnyTwoStepsLeavesAReadableIndex) {
    for (const char* step : kSteps) {
        Saves s;
        zubtest::ChildProcess child = zubtest::ChildProcess::Fork([&] {
            g_target = step;
            g_kill = true;
            zubpc::detail::SetIndexSaveStepHook(&StepHook);
            s.manager.SaveHeader(nullptr);
            return 0;
        });
        ASSERT_TRUE(child.Started());
        EXPECT_TRUE(child.Wait().KilledBy(SIGKILL)) << step;
        const bool renamed = std::strcmp(step, "syncdir") == 0;
        EXPECT_EQ(s.OnDisk(), renamed ? s.after : s.before) << step;
    }
}

TEST(IndexSave, AFailingStepIsReportedAndKeepsTheOldIndex) {
    for (const char* step : kSteps) {
        Saves s;
        g_target = step;
        g_kill = false;
        zubpc::detail::SetIndexSaveStepHook(&StepHook);
        const HRESULT hr = s.manager.SaveHeader(nullptr);
        zubpc::detail::SetIndexSaveStepHook(nullptr);
        EXPECT_EQ(hr, ZUBPCIMPL_E_WRITE_FAIL) << step;
        const bool renamed = std::strcmp(step, "syncdir") == 0;
        EXPECT_EQ(s.OnDisk(), renamed ? s.after : s.before) << step;
        // The next save finds what the failed one left and replaces the index with exactly its bytes.
        s.manager.GetIndexHeader().pointCount = 3000;
        Bytes third;
        ASSERT_EQ(s.manager.SerializeIndex(nullptr, third), S_OK);
        ASSERT_EQ(s.manager.SaveHeader(nullptr), S_OK) << step;
        EXPECT_EQ(s.OnDisk(), third) << step;
        EXPECT_FALSE(fs::exists(s.dir / "index_tmp")) << step;
    }
}

// A repository whose files all go with it (an update's scratch cloud) writes its index the same way
// but does not wait for the disk: a failing sync step is never reached.
TEST(IndexSave, ARepositoryThatRemovesItsFilesDoesNotSync) {
    for (const char* step : {"sync", "syncdir"}) {
        zubtest::TempDir dir;
        const Bytes bytes(300, 0x5A);
        {
            ZubPCLocalDataRepository scratch(JexUnicodeString(dir.path().string()), true);
            g_target = step;
            g_kill = false;
            zubpc::detail::SetIndexSaveStepHook(&StepHook);
            const HRESULT hr = zubpc::WriteIndexStream(scratch, bytes);
            zubpc::detail::SetIndexSaveStepHook(nullptr);
            EXPECT_EQ(hr, S_OK) << step;
            EXPECT_EQ(zubtest::ReadBytes(dir / "index"), bytes) << step;
            EXPECT_FALSE(fs::exists(dir / "index_tmp")) << step;
        }
        EXPECT_FALSE(fs::exists(dir / "index")) << step << ": the repository's files go with it";
    }
}

TEST(IndexSave, ALongerLeftoverTemporaryStreamLeavesNoTail) {
    Saves s;
    zubtest::WriteBytes(s.dir / "index_tmp", Bytes(10000, 0xAB));
    ASSERT_EQ(s.manager.SaveHeader(nullptr), S_OK);
    EXPECT_EQ(s.OnDisk(), s.after);
}

TEST(IndexSave, KilledAtRandomMomentsLeavesOneOfTheTwoIndexes) {
    Saves s;
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        zubtest::ChildProcess child = zubtest::ChildProcess::Fork([&] {
            for (uint64_t i = 0;; ++i) {
                s.manager.GetIndexHeader().pointCount = i % 2 ? 1000 : 2000;
                if (FAILED(s.manager.SaveHeader(nullptr))) return 1;
            }
        });
        ASSERT_TRUE(child.Started());
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 5000));
        child.Kill(SIGKILL);
        ASSERT_TRUE(child.Wait().KilledBy(SIGKILL)) << "the saving child stopped by itself";
        const Bytes disk = s.OnDisk();
        EXPECT_TRUE(disk == s.before || disk == s.after) << "round " << round;
    }
}

}  // namespace
