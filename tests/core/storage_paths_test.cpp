#include "core/storage_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/result_codes.h"
#include "storage_test_util.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubtest::ReadFile;
using zubtest::WriteFile;

TEST(StoragePaths, SafeNameTable) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"DEF_POSITION", true},
        {"index", true},
        {"DEF_ALL.lock", true},
        {"sub/stream", true},
        {"..name", true},
        {"name..", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\share\\x", false},
        {"..", false},
        {".", false},
        {"../escape", false},
        {"a/../../escape", false},
        {"a\\..\\escape", false},
        {"a//b", false},
        {"trailing/", false},
        {std::string("nul\0byte", 8), false},
        {"tab\tname", false},
        {"line\nbreak", false},
        {"del\x7f", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zubpc::IsSafeStorageName(JexUnicodeString(c.name)), c.safe) << "name: " << c.name;
    }
}

TEST(StoragePaths, CompletePathAppendsAndTextRoundTrips) {
    EXPECT_EQ(zubpc::CompletePath("x", "/root/dir"), fs::path("/root/dir/x"));
    const JexUnicodeString text("/tmp/r\xc3\xa9pertoire");
    EXPECT_EQ(zubpc::PathToString(zubpc::StringToPath(text)), text);
    const std::vector<char> utf8 = zubpc::StringToUTF8("ab");
    ASSERT_EQ(utf8.size(), 3u);
    EXPECT_EQ(utf8[2], '\0');
}

TEST(StoragePaths, CreateDirectories) {
    zubtest::TempDir dir;
    EXPECT_EQ(zubpc::CreateDirectories(dir.path()), S_FALSE);
    EXPECT_EQ(zubpc::CreateDirectories(dir / "a/b/c"), S_OK);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    WriteFile(dir / "file", "x");
    EXPECT_EQ(zubpc::CreateDirectories(dir / "file"), ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL);
}

TEST(StoragePaths, CreateDirectoriesSucceedsWhileOthersCreateTheSamePath) {
    for (int round = 0; round < 20; ++round) {
        zubtest::TempDir dir;
        const fs::path target = dir / "x/y/z";
        std::vector<HRESULT> results(8, E_FAIL);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = zubpc::CreateDirectories(target); });
        for (std::thread& t : threads) t.join();
        for (HRESULT hr : results) EXPECT_TRUE(SUCCEEDED(hr)) << round;
    }
}

TEST(StoragePaths, CheckDiskSpace) {
    zubtest::TempDir dir;
    const JexUnicodeString root = zubpc::PathToString(dir.path());
    EXPECT_EQ(zubpc::CheckDiskSpace(0, root), S_OK);
    EXPECT_EQ(zubpc::CheckDiskSpace(~uint64_t{0}, root), ZUBPCREPOSITORY_E_OUTOFDISK);
    // A root not created yet is on the volume of its existing ancestor.
    EXPECT_EQ(zubpc::CheckDiskSpace(1, zubpc::PathToString(dir / "not/yet")), S_OK);
}

namespace {
const char* g_failStep = nullptr;
bool FailChosenStep(const char* step) { return g_failStep && std::strcmp(step, g_failStep) == 0; }

// Fails one named step of the moves made while it lives.
class InjectedFailure {
public:
    explicit InjectedFailure(const char* step) {
        g_failStep = step;
        zubpc::detail::SetMoveStepHook(&FailChosenStep);
    }
    ~InjectedFailure() {
        zubpc::detail::SetMoveStepHook(nullptr);
        g_failStep = nullptr;
    }
};

size_t CountEntries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}
}  // namespace

TEST(StoragePaths, MoveKeepsTargetWhenAStepFails) {
    struct Case {
        const char* step;
        bool directories;
    };
    const Case cases[] = {{"rename", false}, {"exchange", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        zubtest::TempDir dir;
        if (c.directories) {
            fs::create_directories(dir / "from");
            fs::create_directories(dir / "to");
            WriteFile(dir / "from/0", "new");
            WriteFile(dir / "to/0", "old");
        } else {
            WriteFile(dir / "from", "new");
            WriteFile(dir / "to", "old");
        }
        {
            InjectedFailure failure(c.step);
            EXPECT_FALSE(zubpc::MovePath(dir / "from", dir / "to", true));
        }
        const fs::path target = c.directories ? dir / "to/0" : dir / "to";
        const fs::path source = c.directories ? dir / "from/0" : dir / "from";
        EXPECT_EQ(ReadFile(target), "old");
        EXPECT_EQ(ReadFile(source), "new");
        EXPECT_EQ(CountEntries(dir.path()), 2u) << "no staging debris";
    }
}

TEST(StoragePaths, MoveReplacesDirectoryWithAllItsBlocks) {
    zubtest::TempDir dir;
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    WriteFile(dir / "from/0", "new");
    WriteFile(dir / "to/0", "old");
    WriteFile(dir / "to/1", "old tail");
    ASSERT_TRUE(zubpc::MovePath(dir / "from", dir / "to", true));
    EXPECT_EQ(ReadFile(dir / "to/0"), "new");
    EXPECT_FALSE(fs::exists(dir / "to/1"));
    EXPECT_FALSE(fs::exists(dir / "from"));
    EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(StoragePaths, MoveWithoutReplaceLeavesExistingTarget) {
    zubtest::TempDir dir;
    WriteFile(dir / "from", "new");
    WriteFile(dir / "to", "old");
    EXPECT_FALSE(zubpc::MovePath(dir / "from", dir / "to", false));
    EXPECT_EQ(ReadFile(dir / "to"), "old");
    EXPECT_EQ(ReadFile(dir / "from"), "new");
    EXPECT_TRUE(zubpc::MovePath(dir / "from", dir / "fresh", false));
    EXPECT_EQ(ReadFile(dir / "fresh"), "new");
}

// Moves between two volumes copy beside the target first; a failed commit keeps both files.
TEST(StoragePaths, MoveAcrossVolumes) {
    zubtest::TempDir dir;
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a volume other than the temporary directory";
    const fs::path source = shm / ("zubpc-move-" + std::to_string(::getpid()));
    WriteFile(source, "payload");
    WriteFile(dir / "to", "old");
    {
        InjectedFailure failure("commit");
        EXPECT_FALSE(zubpc::MovePath(source, dir / "to", true));
    }
    EXPECT_EQ(ReadFile(dir / "to"), "old");
    EXPECT_EQ(ReadFile(source), "payload");
    EXPECT_EQ(CountEntries(dir.path()), 1u);
    EXPECT_TRUE(zubpc::MovePath(source, dir / "to", true));
    EXPECT_EQ(ReadFile(dir / "to"), "payload");
    EXPECT_FALSE(fs::exists(source));
}

TEST(StoragePaths, RemoveTreeCountsEntries) {
    zubtest::TempDir dir;
    EXPECT_EQ(zubpc::RemoveTree(dir / "missing"), 0);
    fs::create_directories(dir / "t/sub");
    WriteFile(dir / "t/sub/f", "x");
    EXPECT_EQ(zubpc::RemoveTree(dir / "t"), 3);
    EXPECT_FALSE(fs::exists(dir / "t"));
}
