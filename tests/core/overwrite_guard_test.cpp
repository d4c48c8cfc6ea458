#include "core/overwrite_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/data_repository.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace {

class OverwriteGuardTest : public ::testing::Test {
protected:
    void Write(const char* name, const std::string& text) {
        std::unique_ptr<ZubPCStream> out(repository.CreateStream(JexUnicodeString(name)));
        ASSERT_TRUE(out);
        ASSERT_EQ(out->Truncate(), S_OK);
        ASSERT_EQ(out->Write(text.data(), text.size()), static_cast<int64_t>(text.size()));
        ASSERT_EQ(out->Flush(), S_OK);
    }
    std::string Read(const char* name) {
        std::ifstream in(dir.path() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(dir.path() / name); }

    zubtest::TempDir dir;
    ZubPCLocalDataRepository repository{JexUnicodeString(dir.path().string()), false};
};

TEST_F(OverwriteGuardTest, RestoreBringsBackWhatWasOverwrittenAndDropsWhatIsNew) {
    Write("column", "old column");
    Write("index", "old index");
    {
        ZubPCOverwriteGuard guard(repository);
        Write("column", "new");
        Write("column", "newer");  // written under the guard already: kept once, not again
        Write("fresh", "only new");
        Write("index", "new index");  // the index saves itself by renaming; no guard
        EXPECT_TRUE(Exists(ZubPCOverwriteGuard::KeptName("column")));
        EXPECT_EQ(Read("column"), "newer");
    }  // not committed: restored
    EXPECT_EQ(Read("column"), "old column");
    EXPECT_FALSE(Exists("fresh"));
    EXPECT_FALSE(Exists(ZubPCOverwriteGuard::KeptName("column")));
    EXPECT_EQ(Read("index"), "new index");
    // The guard is gone with its scope: later writes are plain.
    Write("column", "plain");
    EXPECT_FALSE(Exists(ZubPCOverwriteGuard::KeptName("column")));
}

TEST_F(OverwriteGuardTest, CommitKeepsTheNewStreams) {
    Write("column", "old");
    // A kept stream left by a rebuild that never ended is replaced, not an obstacle.
    Write(ZubPCOverwriteGuard::KeptName("column").c_str(), "stale");
    ZubPCOverwriteGuard guard(repository);
    Write("column", "new");
    Write("fresh", "also new");
    guard.Commit();
    EXPECT_EQ(guard.Restore(), S_OK);  // nothing to undo once committed
    EXPECT_EQ(Read("column"), "new");
    EXPECT_EQ(Read("fresh"), "also new");
    EXPECT_FALSE(Exists(ZubPCOverwriteGuard::KeptName("column")));
}

// What a process killed during a rebuild leaves behind, and what the recovery makes of it: while
// the index is the one copied, the kept streams come back; once the rebuild saved its own index
// they go.
TEST_F(OverwriteGuardTest, RecoveryAfterAnInterruptedRebuild) {
    struct Case {
        const char* name;
        bool indexSaved;     // the rebuild had saved its index before it was killed
        bool secondStarted;  // the kill came while a second stream was being moved back
    };
    for (const Case& c : {Case{"killed before its index", false, false}, Case{"killed after its index", true, false},
                          Case{"killed while restoring", false, true}}) {
        zubtest::TempDir scratch;
        ZubPCLocalDataRepository repo(JexUnicodeString(scratch.path().string()), false);
        auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream(scratch.path() / name, std::ios::binary) << text;
        };
        auto read = [&](const std::string& name) {
            std::ifstream in(scratch.path() / name, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        const std::string kept = ZubPCOverwriteGuard::KeptName("");
        write("index", c.indexSaved ? "new index" : "old index");
        write(kept + "index", "old index");
        write("column", "partly new");
        write(kept + "column", "old column");
        if (c.secondStarted) write(kept + "table", "old table");  // "table" itself already removed
        else write("table", "new table");
        EXPECT_EQ(ZubPCOverwriteGuard::Recover(repo), S_OK) << c.name;
        EXPECT_EQ(read("column"), c.indexSaved ? "partly new" : "old column") << c.name;
        if (c.secondStarted) EXPECT_EQ(read("table"), "old table") << c.name;
        for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
            EXPECT_NE(e.path().filename().string().rfind(kept, 0), 0u) << c.name << ": " << e.path().filename();
        EXPECT_EQ(ZubPCOverwriteGuard::Recover(repo), S_FALSE) << c.name;  // nothing left to do
    }
}

// A rebuild that starts where a killed one left its kept streams first puts them back, so that what
// it keeps in turn is the saved cloud's data, not the killed rebuild's.
TEST_F(OverwriteGuardTest, AGuardEndsAnInterruptedRebuildBeforeItKeepsAnything) {
    const std::string kept = ZubPCOverwriteGuard::KeptName("");
    Write("index", "saved index");
    Write((kept + "index").c_str(), "saved index");
    Write((kept + "column").c_str(), "saved column");
    Write("column", "killed rebuild's column");
    {
        ZubPCOverwriteGuard guard(repository);
        EXPECT_EQ(Read("column"), "saved column");
        Write("column", "new");
    }  // this rebuild fails too
    EXPECT_EQ(Read("column"), "saved column");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind(kept, 0), 0u) << e.path().filename();
}

}  // namespace
