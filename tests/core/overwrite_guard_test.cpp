#include "core/overwrite_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/content_index.h"
#include "core/data_repository.h"
#include "core/storage_paths.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> StagedLeft(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (ZubPCOverwriteGuard::IsStagedName(e.path().filename().string())) out.push_back(e.path().filename());
    return out;
}

class OverwriteGuardTest : public ::testing::Test {
protected:
    void Write(ZubPCIDataRepository& repo, const char* name, const std::string& text) {
        std::unique_ptr<ZubPCStream> out(repo.CreateStream(JexUnicodeString(name)));
        ASSERT_TRUE(out);
        ASSERT_EQ(out->Truncate(), S_OK);
        ASSERT_EQ(out->Write(text.data(), text.size()), static_cast<int64_t>(text.size()));
        ASSERT_EQ(out->Flush(), S_OK);
    }
    std::string Read(ZubPCIDataRepository& repo, const char* name) {
        std::unique_ptr<ZubPCInputStream> in(repo.CreateInputStream(JexUnicodeString(name)));
        if (!in || FAILED(in->Open())) return "<missing>";
        std::string text(static_cast<size_t>(in->GetSize()), '\0');
        if (!text.empty() && in->Read(text.data(), text.size()) != static_cast<int64_t>(text.size())) return "<short>";
        return text;
    }
    HRESULT SaveIndex(const std::string& text) {
        return zubpc::WriteIndexStream(repository, std::vector<uint8_t>(text.begin(), text.end()));
    }
    void SaveCloud() {
        WriteFile(dir / "column", "old column");
        WriteFile(dir / "table", "old table");
        WriteFile(dir / "index", "old index");
    }

    zubtest::TempDir dir;
    ZubPCLocalDataRepository repository{JexUnicodeString(dir.path().string()), false};
};

// While a rebuild writes, the saved cloud's streams stay as they are for every other reader; the
// rebuild itself reads what it wrote. Saving the index publishes the new streams with it.
TEST_F(OverwriteGuardTest, StagedStreamsReplaceTheSavedOnesWhenTheIndexIsSaved) {
    SaveCloud();
    ZubPCLocalDataRepository other(JexUnicodeString(dir.path().string()), false);
    {
        ZubPCOverwriteGuard guard(repository);
        Write(repository, "column", "new");
        Write(repository, "column", "newer");
        Write(repository, "fresh", "only new");
        EXPECT_EQ(Read(repository, "column"), "newer");
        EXPECT_EQ(Read(repository, "table"), "old table");  // not rewritten: the saved one is read
        EXPECT_EQ(repository.IsStream(JexUnicodeString("fresh")), 1);
        EXPECT_EQ(Read(other, "column"), "old column");
        EXPECT_EQ(other.IsStream(JexUnicodeString("fresh")), 0);
        EXPECT_FALSE(ZubPCOverwriteGuard::IsPublishing(other));
        ASSERT_EQ(SaveIndex("new index"), S_OK);
        EXPECT_TRUE(guard.IsPublished());
        EXPECT_EQ(guard.Restore(), S_OK);  // nothing to undo once published
    }
    EXPECT_EQ(ReadFile(dir / "column"), "newer");
    EXPECT_EQ(ReadFile(dir / "fresh"), "only new");
    EXPECT_EQ(ReadFile(dir / "table"), "old table");
    EXPECT_EQ(ReadFile(dir / "index"), "new index");
    EXPECT_TRUE(StagedLeft(dir.path()).empty());
    Write(repository, "column", "plain");  // the guard is gone: later writes are plain
    EXPECT_EQ(ReadFile(dir / "column"), "plain");
}

// A rebuild that ends without saving its index (failed, cancelled) leaves the saved cloud whole.
TEST_F(OverwriteGuardTest, AnUnpublishedRebuildLeavesTheSavedCloud) {
    SaveCloud();
    {
        ZubPCOverwriteGuard guard(repository);
        Write(repository, "column", "new");
        Write(repository, "fresh", "only new");
    }
    EXPECT_EQ(ReadFile(dir / "column"), "old column");
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(ReadFile(dir / "index"), "old index");
    EXPECT_TRUE(StagedLeft(dir.path()).empty());
}

// Removals and renames under the guard act on the rebuild's view; the saved streams change only
// when the rebuild is published.
TEST_F(OverwriteGuardTest, RemovalsAndRenamesWaitForThePublishing) {
    SaveCloud();
    ZubPCOverwriteGuard guard(repository);
    const JexUnicodeString table("table"), column("column");
    ASSERT_EQ(repository.RemoveStream(table), S_OK);
    EXPECT_EQ(repository.IsStream(table), 0);
    EXPECT_EQ(ReadFile(dir / "table"), "old table");
    EXPECT_EQ(repository.RemoveStream(JexUnicodeString("never")), ZUBPCREPOSITORY_E_FILE_NOT_FOUND);
    // A stream rewritten through a temporary name takes its name within the rebuild.
    Write(repository, "column_TMP", "rewritten");
    ASSERT_EQ(repository.RenameStream(JexUnicodeString("column_TMP"), column), S_OK);
    EXPECT_EQ(Read(repository, "column"), "rewritten");
    EXPECT_EQ(repository.IsStream(JexUnicodeString("column_TMP")), 0);
    EXPECT_EQ(ReadFile(dir / "column"), "old column");
    // A saved stream that the rebuild did not write is never renamed under its readers.
    EXPECT_EQ(repository.RenameStream(JexUnicodeString("never_written"), table), ZUBPCREPOSITORY_E_RENAME_FAIL);
    ASSERT_EQ(SaveIndex("new index"), S_OK);
    EXPECT_EQ(ReadFile(dir / "column"), "rewritten");
    EXPECT_FALSE(fs::exists(dir / "table"));
    EXPECT_FALSE(fs::exists(dir / "column_TMP"));
    EXPECT_TRUE(StagedLeft(dir.path()).empty());
}

std::atomic<int> g_renamesBeforeFailure{-1};
bool FailNthRename(const char* step) {
    return std::string(step) == "rename" && g_renamesBeforeFailure.fetch_sub(1) == 0;
}

// A publishing that fails half-way cannot return to the saved cloud, whose streams are partly
// replaced already: the guard finishes it, and until then readers are told that it is under way.
TEST_F(OverwriteGuardTest, APublishingThatFailsHalfWayIsFinished) {
    SaveCloud();
    {
        ZubPCOverwriteGuard guard(repository);
        Write(repository, "column", "new column");
        Write(repository, "table", "new table");
        g_renamesBeforeFailure = 2;  // the mark and the first stream, then a failure
        zubpc::detail::SetMoveStepHook(&FailNthRename);
        EXPECT_TRUE(FAILED(SaveIndex("new index")));
        zubpc::detail::SetMoveStepHook(nullptr);
        EXPECT_TRUE(ZubPCOverwriteGuard::IsPublishing(repository));
        EXPECT_EQ(ReadFile(dir / "index"), "old index");
    }
    EXPECT_EQ(ReadFile(dir / "column"), "new column");
    EXPECT_EQ(ReadFile(dir / "table"), "new table");
    EXPECT_EQ(ReadFile(dir / "index"), "new index");
    EXPECT_FALSE(ZubPCOverwriteGuard::IsPublishing(repository));
    EXPECT_TRUE(StagedLeft(dir.path()).empty());
}

// What a process killed during a rebuild leaves behind, and what the recovery makes of it: staged
// streams without a staged index are dropped; with one, the publishing is finished.
TEST_F(OverwriteGuardTest, RecoveryAfterAKilledRebuild) {
    struct Case {
        const char* name;
        bool publishing;      // the staged index was in place
        bool columnRenamed;   // the publishing had given "column" its name already
    };
    const std::string staged = ZubPCOverwriteGuard::kStagedPrefix;
    for (const Case& c : {Case{"killed while staging", false, false}, Case{"killed while publishing", true, true},
                          Case{"killed at the publishing mark", true, false}}) {
        zubtest::TempDir scratch;
        ZubPCLocalDataRepository repo(JexUnicodeString(scratch.path().string()), false);
        WriteFile(scratch / "index", "old index");
        WriteFile(scratch / "table", "old table");
        WriteFile(scratch / (staged + "table"), "new table");
        if (c.columnRenamed) {
            WriteFile(scratch / "column", "new column");
        } else {
            WriteFile(scratch / "column", "old column");
            WriteFile(scratch / (staged + "column"), "new column");
        }
        if (c.publishing) WriteFile(scratch / (staged + "index"), "new index");
        EXPECT_EQ(ZubPCOverwriteGuard::IsPublishing(repo), c.publishing) << c.name;
        EXPECT_TRUE(ZubPCOverwriteGuard::HasStagedStreams(repo)) << c.name;
        EXPECT_EQ(ZubPCOverwriteGuard::Recover(repo), S_OK) << c.name;
        EXPECT_EQ(ReadFile(scratch / "index"), c.publishing ? "new index" : "old index") << c.name;
        EXPECT_EQ(ReadFile(scratch / "table"), c.publishing ? "new table" : "old table") << c.name;
        EXPECT_EQ(ReadFile(scratch / "column"), c.publishing ? "new column" : "old column") << c.name;
        EXPECT_TRUE(StagedLeft(scratch.path()).empty()) << c.name;
        EXPECT_EQ(ZubPCOverwriteGuard::Recover(repo), S_FALSE) << c.name;  // nothing left to do
    }
}

// A rebuild that starts where a killed one left its staged streams first drops them, so that what
// it reads of the saved cloud is the saved cloud, not the killed rebuild's streams.
TEST_F(OverwriteGuardTest, AGuardEndsAKilledRebuildBeforeItStagesAnything) {
    SaveCloud();
    WriteFile(dir / ZubPCOverwriteGuard::StagedName("column"), "killed rebuild's column");
    {
        ZubPCOverwriteGuard guard(repository);
        EXPECT_TRUE(ZubPCOverwriteGuard::IsSetOn(repository));
        EXPECT_EQ(Read(repository, "column"), "old column");
    }
    EXPECT_FALSE(ZubPCOverwriteGuard::IsSetOn(repository));
    EXPECT_EQ(ReadFile(dir / "column"), "old column");
    EXPECT_TRUE(StagedLeft(dir.path()).empty());
}

}  // namespace
