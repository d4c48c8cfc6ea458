#include "core/stream_locks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/local_storage.h"
#include "core/lock_files.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "storage_test_util.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubpc::STREAM_READ;
using zubpc::STREAM_READ_WRITE;
using zubpc::STREAM_SHARED_READER;
using zubtest::ReadFile;
using zubtest::WriteFile;

namespace {

constexpr auto READ_SHARING_READ = static_cast<zubpc::StreamFlags>(zubpc::STREAM_READ | zubpc::STREAM_OTHERS_READ);
const char* const kAll = ZubPCIDataRepository::GLOBAL_KEYNAME;

JexUnicodeString Text(const fs::path& p) { return zubpc::PathToString(p); }

// Runs `body` on another thread and answers its result.
template <typename F>
auto OnOtherThread(F body) {
    return std::async(std::launch::async, body).get();
}

HRESULT TryLockOnOtherThread(ZubPCIDataRepository& repo, zubpc::StreamFlags flags, bool owner = false) {
    return OnOtherThread([&] {
        ZubPCStreamUniqueLock lock(&repo, kAll, flags);
        return lock.TryLock(owner);
    });
}

bool IsIdentity(const std::string& text) {
    JexUuid id;
    return text.size() == 36 && id.FromString(text);
}

}  // namespace

TEST(StreamLocks, WritersExcludeEachOtherAcrossThreads) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    ZubPCStreamUniqueLock writer(&repo, kAll, STREAM_READ_WRITE);
    ASSERT_EQ(writer.TryLock(), S_OK);
    EXPECT_TRUE(writer.IsLocked());
    EXPECT_EQ(TryLockOnOtherThread(repo, STREAM_READ_WRITE), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(TryLockOnOtherThread(repo, READ_SHARING_READ), S_OK) << "7 lets others read";
    EXPECT_EQ(TryLockOnOtherThread(repo, STREAM_SHARED_READER), S_OK);
    EXPECT_EQ(writer.Unlock(), S_OK);
    EXPECT_EQ(TryLockOnOtherThread(repo, STREAM_READ_WRITE), S_OK);
}

// Many threads racing for two names: at most one writer holds a name at any moment, and every
// lock file is gone at the end.
TEST(StreamLocks, ConcurrentWritersNeverOverlap) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    const JexUnicodeString names[2] = {kAll, "DEF_POSITION"};
    std::atomic<int> active[2] = {0, 0};
    std::atomic<int> overlaps{0}, grants{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const int which = (i + t) % 2;
                ZubPCStreamUniqueLock lock(&repo, names[which], STREAM_READ_WRITE);
                if (lock.TryLock(i % 3 == 0) != S_OK) continue;
                if (active[which].fetch_add(1) != 0) ++overlaps;
                ++grants;
                std::this_thread::yield();
                active[which].fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(grants.load(), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StreamLocks, PureReaderTakesNothing) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    ZubPCStreamUniqueLock reader(&repo, kAll, STREAM_SHARED_READER);
    EXPECT_EQ(reader.TryLock(), S_OK);
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
    ZubPCStreamUniqueLock writer(&repo, kAll, STREAM_READ_WRITE);
    EXPECT_EQ(writer.TryLock(), S_OK) << "a pure reader does not keep writers out";
    EXPECT_EQ(reader.Unlock(), S_FALSE);
}

TEST(StreamLocks, OwnerReentersOthersCannotTakeOwnership) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    ZubPCStreamUniqueLock first(&repo, kAll, STREAM_READ_WRITE);
    ASSERT_EQ(first.TryLock(true), S_OK);
    struct Case {
        uint32_t flags;
        HRESULT expected;
    };
    // The owner may take the name again sharing at least as much and accessing no more.
    const Case owner[] = {{7, S_OK}, {15, S_OK}, {5, S_OK}, {3, ZUBPCREPOSITORY_E_LOCK_FAIL}};
    for (const Case& c : owner) {
        SCOPED_TRACE(c.flags);
        ZubPCStreamUniqueLock again(&repo, kAll, static_cast<zubpc::StreamFlags>(c.flags));
        EXPECT_EQ(again.TryLock(true), c.expected);
    }
    EXPECT_EQ(TryLockOnOtherThread(repo, READ_SHARING_READ, true), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(TryLockOnOtherThread(repo, READ_SHARING_READ, false), S_OK);
    EXPECT_EQ(first.TryLock(true), S_FALSE) << "a held lock object does not count twice";
    EXPECT_EQ(first.Unlock(), S_OK);
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
}

TEST(StreamLocks, UnlockWithoutLockFailsAndCountsStay) {
    auto* handle = new ZubPCLockStreamHandle(nullptr, "X", false);
    EXPECT_EQ(handle->Unlock(), ZUBPCREPOSITORY_E_UNLOCK_FAIL);
    EXPECT_EQ(handle->GetHolderCount(), 0u);
    EXPECT_EQ(handle->Lock(STREAM_READ_WRITE, false), ZUBPCREPOSITORY_E_LOCK_FAIL) << "no repository";
    handle->Release();

    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    ZubPCStreamUniqueLock lock(&repo, kAll, STREAM_READ_WRITE);
    EXPECT_EQ(lock.Unlock(), S_FALSE);
    ASSERT_EQ(lock.TryLock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_FALSE);
    ZubPCStreamUniqueLock none(nullptr, kAll, STREAM_READ_WRITE);
    EXPECT_EQ(none.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(none.Unlock(), ZUBPCREPOSITORY_E_UNLOCK_FAIL);
}

TEST(StreamLocks, LockFileLivesWhileTheNameIsHeld) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir / "repo"), false);
    const fs::path lockFile = dir / "repo/DEF_ALL.lock";
    auto writer = std::make_unique<ZubPCStreamUniqueLock>(&repo, kAll, STREAM_READ_WRITE);
    ASSERT_EQ(writer->TryLock(), S_OK);
    ASSERT_TRUE(fs::exists(lockFile)) << "the root is created for the lock file";
    EXPECT_TRUE(IsIdentity(ReadFile(lockFile)));
    std::promise<void> locked, release;
    std::thread reader([&] {
        ZubPCStreamUniqueLock lock(&repo, kAll, READ_SHARING_READ);
        EXPECT_EQ(lock.TryLock(), S_OK);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    writer.reset();
    EXPECT_TRUE(fs::exists(lockFile)) << "the reader still holds the name";
    release.set_value();
    reader.join();
    EXPECT_FALSE(fs::exists(lockFile));

    // Every lock file of one storage carries the same identity.
    ZubPCStreamUniqueLock a(&repo, "DEF_POSITION", STREAM_READ_WRITE), b(&repo, "DEF_COLOR", STREAM_READ_WRITE);
    ASSERT_EQ(a.TryLock(), S_OK);
    ASSERT_EQ(b.TryLock(), S_OK);
    EXPECT_EQ(ReadFile(dir / "repo/DEF_POSITION.lock"), ReadFile(dir / "repo/DEF_COLOR.lock"));
}

TEST(StreamLocks, MultiStreamLockTakesDefAllOnly) {
    zubtest::TempDir dir;
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    {
        ZubPCMultiStreamsUniqueLock lock(&repo, {{"DEF_POSITION", STREAM_READ}, {"DEF_COLOR", zubpc::STREAM_WRITE}});
        ASSERT_EQ(lock.GetEntries().size(), 1u);
        EXPECT_EQ(lock.GetEntries()[0], ZubPCMultiStreamsUniqueLock::Entry(kAll, STREAM_READ_WRITE));
        EXPECT_EQ(lock.TryLock(), S_OK);
        EXPECT_TRUE(fs::exists(dir / "DEF_ALL.lock"));
        EXPECT_FALSE(fs::exists(dir / "DEF_POSITION.lock"));
        EXPECT_EQ(TryLockOnOtherThread(repo, STREAM_READ_WRITE), ZUBPCREPOSITORY_E_LOCK_FAIL);
    }
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
    ZubPCMultiStreamsUniqueLock readers(&repo, {{"DEF_POSITION", STREAM_SHARED_READER}});
    EXPECT_EQ(readers.TryLock(), S_FALSE);
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
    EXPECT_EQ(readers.Unlock(), S_OK);
    ZubPCMultiStreamsUniqueLock empty(&repo, {});
    EXPECT_EQ(empty.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL);
}

namespace {
// A local storage whose volume answers that it keeps no lock files.
class NoLockFileStorage : public ZubPCLocalStorage {
public:
    using ZubPCLocalStorage::ZubPCLocalStorage;
    HRESULT SupportsLockStream() override { return S_FALSE; }
    HRESULT TryCreateLockStream(const JexUnicodeString&) override {
        ++created;
        return S_OK;
    }
    static inline std::atomic<int> created{0};
};
}  // namespace

TEST(StreamLocks, StorageWithoutLockFilesHoldsLocksInProcess) {
    zubtest::TempDir dir;
    ZubPCDataRepository repo(new NoLockFileStorage(Text(dir.path())), false);
    ZubPCStreamUniqueLock writer(&repo, kAll, STREAM_READ_WRITE);
    EXPECT_EQ(writer.TryLock(), S_OK);
    EXPECT_EQ(TryLockOnOtherThread(repo, STREAM_READ_WRITE), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(writer.Unlock(), S_OK);
    EXPECT_EQ(NoLockFileStorage::created.load(), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StreamLocks, HandleOutlivingItsRepositoryIsHarmless) {
    zubtest::TempDir dir;
    auto repo = std::make_unique<ZubPCLocalDataRepository>(Text(dir.path()), false);
    ZubPCStreamUniqueLock held(repo.get(), kAll, STREAM_READ_WRITE);
    ZubPCStreamUniqueLock idle(repo.get(), "DEF_POSITION", STREAM_READ_WRITE);
    ASSERT_EQ(held.TryLock(), S_OK);
    repo.reset();
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock")) << "the lock file went with its storage";
    EXPECT_EQ(idle.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(held.Unlock(), S_OK);
}

TEST(StreamLocks, LockFileIsRemovedOnlyByItsCreator) {
    zubtest::TempDir dir;
    ZubPCLocalStorage storage(Text(dir.path()));
    WriteFile(dir / "DEF_ALL.lock", "someone else's");
    EXPECT_EQ(storage.RemoveLockStream(kAll), ZUBPCREPOSITORY_E_UNLOCK_FAIL);
    EXPECT_EQ(ReadFile(dir / "DEF_ALL.lock"), "someone else's");

    // Two repositories of one process on one directory: the second neither gets nor removes the file.
    fs::remove(dir / "DEF_ALL.lock");
    ZubPCLocalDataRepository first(Text(dir.path()), false), second(Text(dir.path()), false);
    ZubPCStreamUniqueLock a(&first, kAll, STREAM_READ_WRITE);
    ASSERT_EQ(a.TryLock(), S_OK);
    {
        ZubPCStreamUniqueLock b(&second, kAll, STREAM_READ_WRITE);
        EXPECT_EQ(b.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL);
    }
    EXPECT_TRUE(fs::exists(dir / "DEF_ALL.lock"));
    EXPECT_EQ(a.Unlock(), S_OK);
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
}

// A stale file on a network volume is never taken over.
TEST(StreamLocks, NetworkVolumesNeverTakeOver) {
    zubtest::TempDir dir;
    WriteFile(dir / "DEF_ALL.lock", "stale");
    zubpc::LockFileSet held;
    EXPECT_EQ(held.Create(dir / "DEF_ALL.lock", JexUuid().ToString(), false), ZUBPCREPOSITORY_E_LOCK_FAIL);
    EXPECT_EQ(ReadFile(dir / "DEF_ALL.lock"), "stale");
    EXPECT_EQ(held.Create(dir / "DEF_ALL.lock", JexUuid().ToString(), true), S_OK) << "on a local volume it is";
    EXPECT_TRUE(IsIdentity(ReadFile(dir / "DEF_ALL.lock")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no staging debris";
}

TEST(StreamLocks, LockSupportClassification) {
    struct Case {
        const char* label;
        uint64_t type;
        const char* options;
        bool opens;
        uint32_t bits;
    };
    const Case cases[] = {
        {"ext4", 0xEF53, "", true, 11},          {"xfs", 0x58465342, "", true, 11},
        {"tmpfs", 0x01021994, "", true, 11},     {"overlay", 0x794C7630, "", true, 11},
        {"nfs", 0x6969, "", true, 3},            {"nfs unopened", 0x6969, "", false, 5},
        {"cifs 3.1.1", 0xFF534D42, "rw,vers=3.1.1,cache=strict", true, 3},
        {"cifs 1.0", 0xFF534D42, "rw,vers=1.0", true, 1},
        {"cifs unknown dialect", 0xFF534D42, "rw", true, 1},
        {"smb2", 0xFE534D42, "", true, 3},       {"fuse", 0x65735546, "", true, 1},
        {"proc", 0x9FA0, "", true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zubpc::ClassifyLockSupport(c.type, c.options, c.opens), c.bits) << c.label;
    }
    zubtest::TempDir dir;
    uint32_t bits = 0;
    zubpc::CheckLockSupport(Text(dir / "not/yet/created"), bits);
    EXPECT_EQ(bits, 11u) << "the test directory is on a local volume";
    bits = 1;
    zubpc::CheckLockSupport(Text(dir.path()), bits);
    EXPECT_EQ(bits, 1u) << "probed once";
}

namespace {

// A child process that takes the write lock of "DEF_ALL" on `root`, reports 'L' (or 'F') on `report`
// and unlocks when it reads a byte from `command`, then reports 'U'.
zubtest::ChildProcess SpawnLockHolder(const fs::path& root, int report, int command) {
    return zubtest::ChildProcess::Fork([=] {
        ZubPCLocalDataRepository repo(Text(root), false);
        ZubPCStreamUniqueLock lock(&repo, kAll, STREAM_READ_WRITE);
        const char state = lock.TryLock() == S_OK ? 'L' : 'F';
        int code = state == 'L' ? 0 : 1;
        if (::write(report, &state, 1) != 1) code = 2;
        char c;
        if (::read(command, &c, 1) != 1) code = 3;
        if (lock.Unlock() != S_OK) code = 4;
        const char done = 'U';
        if (::write(report, &done, 1) != 1) code = 5;
        return code;
    });
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    char Read() const {
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : '?';
    }
    void Write(char c) const { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
};

}  // namespace

TEST(StreamLocksAcrossProcesses, SecondProcessWaitsForTheFirst) {
    zubtest::TempDir dir;
    Pipe report, command;
    zubtest::ChildProcess child = SpawnLockHolder(dir.path(), report.fd[1], command.fd[0]);
    ASSERT_EQ(report.Read(), 'L');
    {
        ZubPCLocalDataRepository repo(Text(dir.path()), false);
        ZubPCStreamUniqueLock lock(&repo, kAll, STREAM_READ_WRITE);
        EXPECT_EQ(lock.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL);
        ZubPCStreamUniqueLock reader(&repo, kAll, STREAM_SHARED_READER);
        EXPECT_EQ(reader.TryLock(), S_OK);
        command.Write('u');
        ASSERT_EQ(report.Read(), 'U');
        EXPECT_EQ(lock.TryLock(), S_OK);
    }
    EXPECT_TRUE(child.Wait().Succeeded());
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
}

// A process killed while holding the write lock leaves its lock file behind; the next writer
// recognises it as stale and takes it over.
TEST(StreamLocksAcrossProcesses, KilledHolderDoesNotBlockTheNextWriter) {
    zubtest::TempDir dir;
    Pipe report, command;
    zubtest::ChildProcess child = SpawnLockHolder(dir.path(), report.fd[1], command.fd[0]);
    ASSERT_EQ(report.Read(), 'L');
    const std::string childIdentity = ReadFile(dir / "DEF_ALL.lock");
    ASSERT_TRUE(IsIdentity(childIdentity));
    ZubPCLocalDataRepository repo(Text(dir.path()), false);
    {
        ZubPCStreamUniqueLock lock(&repo, kAll, STREAM_READ_WRITE);
        EXPECT_EQ(lock.TryLock(), ZUBPCREPOSITORY_E_LOCK_FAIL) << "the holder is alive";
    }
    child.Kill(SIGKILL);
    ASSERT_TRUE(child.Wait().KilledBy(SIGKILL));
    ASSERT_EQ(ReadFile(dir / "DEF_ALL.lock"), childIdentity) << "the dead holder's file is still there";

    ZubPCStreamUniqueLock lock(&repo, kAll, STREAM_READ_WRITE);
    ASSERT_EQ(lock.TryLock(), S_OK);
    const std::string ours = ReadFile(dir / "DEF_ALL.lock");
    EXPECT_TRUE(IsIdentity(ours));
    EXPECT_NE(ours, childIdentity);
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_FALSE(fs::exists(dir / "DEF_ALL.lock"));
}
