#include "update/interleaved_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/data_repository.h"
#include "core/file_streams.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/streams.h"
#include "support/test_support.h"

namespace {

// A local repository whose disk has room for `room` more bytes.
class Repository : public ZubPCLocalDataRepository {
public:
    explicit Repository(const std::filesystem::path& dir) : ZubPCLocalDataRepository(zubpc::PathToString(dir), false) {}
    HRESULT CheckDiskSpace(uint64_t bytes) const override {
        return bytes <= room ? S_OK : ZUBPCREPOSITORY_E_OUTOFDISK;
    }
    bool Exists(const std::string& name) { return IsTemporaryStream(JexUnicodeString(name)) == S_FALSE; }
    std::vector<char> Contents(const std::string& name) {
        std::unique_ptr<ZubPCInputStream> in(CreateTemporaryInputStream(JexUnicodeString(name)));
        std::vector<char> out;
        if (!in) return out;
        out.resize(in->GetSize());
        if (!out.empty()) in->Read(out.data(), out.size());
        return out;
    }
    uint64_t room = ~uint64_t{0};
};

// A stream whose file exists but that cannot be positioned.
class UnseekableStream : public ZubPCSTLFileOutputStream {
public:
    using ZubPCSTLFileOutputStream::ZubPCSTLFileOutputStream;
    HRESULT Seek(uint64_t) override { return ZUBPCSTREAM_E_SEEK_FAIL; }
};

// Temporary streams are made as files that cannot be positioned.
class UnseekableRepository : public Repository {
public:
    explicit UnseekableRepository(const std::filesystem::path& dir) : Repository(dir), m_dir(dir) {}
    ZubPCStream* CreateTemporaryStream(const JexUnicodeString& name) override {
        const std::filesystem::path path = m_dir / name.CastToCharPtr();
        std::ofstream(path).put('x');
        madeFile = Exists(name.CastToCharPtr());
        return new UnseekableStream(path);
    }
    bool madeFile = false;

private:
    std::filesystem::path m_dir;
};

std::vector<char> Record(uint32_t stride, char fill) { return std::vector<char>(stride, fill); }

}  // namespace

TEST(UpdInterleavedWriter, FlushesEachFullBufferAtItsLastRecord) {
    struct Case {
        uint64_t capacity;
        uint64_t records;
        uint64_t flushed;  // after the last Advance
    };
    const Case cases[] = {{4, 4, 4}, {4, 3, 0}, {3, 7, 6}, {1, 2, 2}, {0, 3, 3}};
    const uint32_t stride = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.records);
        zubtest::TempDir dir;
        Repository repo(dir.path());
        std::string name;
        {
            ZubPCUpdInterleavedWriter w(stride, c.capacity, &repo);
            ASSERT_TRUE(w.HasStream());
            EXPECT_EQ(w.GetCapacity(), std::max<uint64_t>(c.capacity, 1));
            name = w.GetName();
            EXPECT_EQ(name.rfind(ZubPCUpdInterleavedWriter::kStreamPrefix, 0), 0u);
            for (uint64_t i = 0; i < c.records; ++i) {
                EXPECT_EQ(w.GetNextRecord(), i);
                w.CopyRecord(Record(stride, static_cast<char>('a' + i)).data());
                ASSERT_TRUE(w.Advance());
            }
            EXPECT_EQ(w.GetFlushed(), c.flushed);
            EXPECT_EQ(w.GetBuffered(), c.records - c.flushed);
        }
        // The rest is flushed when the writer goes; the stream stays for the merge.
        const std::vector<char> bytes = repo.Contents(name);
        ASSERT_EQ(bytes.size(), c.records * stride);
        for (uint64_t i = 0; i < c.records; ++i) EXPECT_EQ(bytes[i * stride + stride - 1], static_cast<char>('a' + i));
    }
}

TEST(UpdInterleavedWriter, AWriterThatWroteNothingLeavesNoStream) {
    zubtest::TempDir dir;
    Repository repo(dir.path());
    std::string name;
    {
        ZubPCUpdInterleavedWriter w(8, 16, &repo);
        name = w.GetName();
        EXPECT_TRUE(repo.Exists(name));
    }
    EXPECT_FALSE(repo.Exists(name));
}

TEST(UpdInterleavedWriter, AStreamThatCannotBePreparedIsRemovedAtOnce) {
    zubtest::TempDir dir;
    UnseekableRepository repo(dir.path());
    ZubPCUpdInterleavedWriter w(8, 16, &repo);
    ASSERT_TRUE(repo.madeFile);
    EXPECT_FALSE(w.HasStream());
    EXPECT_FALSE(repo.Exists(w.GetName()));
    EXPECT_FALSE(w.Flush());
}

TEST(UpdInterleavedWriter, AFullBufferThatCannotBeFlushedStopsTheWriter) {
    zubtest::TempDir dir;
    Repository repo(dir.path());
    repo.room = 0;
    ZubPCUpdInterleavedWriter w(4, 2, &repo);
    w.CopyRecord("abcd");
    EXPECT_TRUE(w.Advance());
    w.CopyRecord("efgh");
    EXPECT_FALSE(w.Advance());  // the flush of the full buffer fails
    EXPECT_FALSE(w.Advance());  // and the buffer stays full
    EXPECT_EQ(w.GetFlushed(), 0u);
    repo.room = ~uint64_t{0};
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(w.GetFlushed(), 2u);
    EXPECT_FALSE(w.Flush());  // nothing buffered
}

TEST(UpdInterleavedWriter, WithoutRepositoryThereIsNoStream) {
    ZubPCUpdInterleavedWriter w(4, 2, nullptr);
    EXPECT_FALSE(w.HasStream());
    w.CopyRecord("abcd");
    EXPECT_TRUE(w.Advance());
    EXPECT_FALSE(w.Advance());  // the full buffer has nowhere to go
}

TEST(UpdInterleavedWriter, MapRecordFillsWhatTheNewScanLacksWithZeros) {
    using Field = ZubPCUpdInterleavedWriter::Field;
    // The existing layout: 4 bytes, 2 bytes (absent from the new scan), 1 byte.
    const char scan[] = {'x', 'y', 'p', 'q', 'r', 's', 't'};
    const std::vector<Field> fields = {{true, 3, 4}, {false, 0, 2}, {true, 0, 1}};
    zubtest::TempDir dir;
    Repository repo(dir.path());
    ZubPCUpdInterleavedWriter w(7, 4, &repo);
    const char* full = w.MapRecord(scan, fields);
    ASSERT_NE(full, nullptr);
    const char expected[] = {'q', 'r', 's', 't', 0, 0, 'x'};
    EXPECT_EQ(std::memcmp(full, expected, 7), 0);
    // Sizes that do not add up to the record are refused.
    EXPECT_EQ(w.MapRecord(scan, {{true, 0, 4}, {true, 0, 1}}), nullptr);
    EXPECT_EQ(w.MapRecord(scan, {{true, 0, 4}, {true, 0, 4}}), nullptr);
}

TEST(UpdInterleavedWriters, EveryStreamTheWritersMadeIsRemoved) {
    zubtest::TempDir dir;
    Repository repo(dir.path());
    const uint32_t stride = 6;
    ZubPCUpdInterleavedWriters writers(&repo, 3, stride);
    const int threads = 4;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            bool created = false;
            ZubPCUpdInterleavedWriter& w = writers.Local(created);
            EXPECT_TRUE(created);
            // Even threads write records, odd threads nothing.
            for (int i = 0; t % 2 == 0 && i < 5; ++i) {
                w.CopyRecord(Record(stride, 'k').data());
                EXPECT_TRUE(w.Advance());
            }
            writers.Local(created);
            EXPECT_FALSE(created);
        });
    for (auto& th : pool) th.join();
    const std::vector<std::string> names = writers.GetStreamNames();
    ASSERT_EQ(names.size(), size_t(threads));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    writers.DestroyWriters();
    int kept = 0;
    for (const std::string& n : names) kept += repo.Exists(n) ? 1 : 0;
    EXPECT_EQ(kept, threads / 2);  // only the streams that hold records stay
    EXPECT_EQ(writers.RemoveStreams(), S_OK);
    for (const std::string& n : names) EXPECT_FALSE(repo.Exists(n)) << n;
}

TEST(UpdInterleavedWriters, CapacityIsTheSmallerBudgetAndNeverZero) {
    struct Case {
        uint32_t leafPoints;
        uint64_t bytes;
        uint32_t stride;
        uint64_t capacity;
    };
    const Case cases[] = {{1000, 1 << 20, 32, 1000}, {1000, 3200, 32, 100}, {0, 1 << 20, 32, 1}, {1000, 10, 32, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(ZubPCUpdInterleavedWriters::CapacityFor(c.leafPoints, c.bytes, c.stride), c.capacity);
}
