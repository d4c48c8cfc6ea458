// File, memory-mapped and block-split streams: reading to the end, seeking and line reads behave
// alike where the interface says they do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "core/file_streams.h"
#include "core/io_factory.h"
#include "core/mapped_file_streams.h"
#include "core/result_codes.h"
#include "core/splitted_file_streams.h"
#include "core/storage_paths.h"
#include "storage_test_util.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubtest::ReadFile;
using zubtest::WriteFile;

namespace {

constexpr uint64_t kBlock = 7;
const std::string kText = "alpha\n\nbravo-charlie-delta-echo\nlast";

enum class Kind { File, Mapped, Split };

struct StreamCase {
    const char* label;
    Kind kind;
    int64_t endAnswer;  // what Read answers at the end of the data
};

// Writes `content` in the layout of the stream kind and opens a reading stream on it.
std::unique_ptr<ZubPCInputStream> MakeReader(Kind kind, const fs::path& dir, const std::string& content) {
    if (kind == Kind::Split) {
        ZubPCSplittedFileOutputStream out(dir / "blocks", kBlock);
        fs::create_directory(dir / "blocks");
        EXPECT_EQ(out.Write(content.data(), content.size()), static_cast<int64_t>(content.size()));
        EXPECT_EQ(out.Close(), S_OK);
        return std::make_unique<ZubPCSplittedFileInputStream>(dir / "blocks", kBlock);
    }
    WriteFile(dir / "file", content);
    if (kind == Kind::Mapped) return std::make_unique<ZubPCMappedFileInputStream>(dir / "file");
    return std::make_unique<ZubPCSTLFileInputStream>(dir / "file");
}

class ReadingStreams : public ::testing::TestWithParam<StreamCase> {};

}  // namespace

TEST_P(ReadingStreams, ReadsToTheEndInPieces) {
    zubtest::TempDir dir;
    auto stream = MakeReader(GetParam().kind, dir.path(), kText);
    EXPECT_EQ(stream->GetSize(), kText.size());
    std::string got;
    char buffer[5];
    for (int64_t r; (r = stream->Read(buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(r));
    EXPECT_EQ(got, kText);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), GetParam().endAnswer);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), GetParam().endAnswer) << "the end stays the end";
    uint64_t count = 99;
    EXPECT_EQ(stream->ReadAsync(5, buffer, nullptr), ZUBPCSTREAM_E_READ_FAIL);
    EXPECT_EQ(stream->Seek(kText.size() - 2), S_OK);
    EXPECT_EQ(stream->ReadAsync(5, buffer, &count), S_OK);
    EXPECT_EQ(count, 2u) << "a short read is reported through the count";
    EXPECT_EQ(stream->WaitForReadAsync(), S_FALSE);
}

TEST_P(ReadingStreams, SeeksAbsoluteAndRelative) {
    zubtest::TempDir dir;
    auto stream = MakeReader(GetParam().kind, dir.path(), kText);
    char buffer[4] = {};
    ASSERT_EQ(stream->Seek(8), S_OK);
    ASSERT_EQ(stream->Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), kText.substr(8, 3));
    ASSERT_EQ(stream->SeekRelative(4), S_OK) << "relative to the position after the read";
    ASSERT_EQ(stream->Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), kText.substr(15, 3));
    ASSERT_EQ(stream->SeekRelative(-10), S_OK);
    ASSERT_EQ(stream->Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), kText.substr(8, 3));
    EXPECT_EQ(stream->SeekRelative(-100), ZUBPCSTREAM_E_SEEK_FAIL);
    if (GetParam().kind != Kind::Mapped) {
        EXPECT_EQ(stream->GetOffset(), 11);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadingStreams,
                         ::testing::Values(StreamCase{"File", Kind::File, 0}, StreamCase{"Mapped", Kind::Mapped, 0},
                                           StreamCase{"Split", Kind::Split, -1}),
                         [](const auto& info) { return std::string(info.param.label); });

namespace {
class LineStreams : public ::testing::TestWithParam<StreamCase> {};
}  // namespace

// Lines longer than the buffer come back in pieces, empty lines as a count of 1 (the delimiter).
TEST_P(LineStreams, LinesInPiecesAndEmptyLines) {
    zubtest::TempDir dir;
    auto stream = MakeReader(GetParam().kind, dir.path(), kText);
    struct Piece {
        int64_t count;
        std::string text;
    };
    const Piece expected[] = {{6, "alpha"},   {1, ""},        {7, "bravo-c"}, {7, "harlie-"},
                              {7, "delta-e"}, {4, "cho"},     {4, "last"}};
    char buffer[8];
    for (const Piece& piece : expected) {
        ASSERT_EQ(stream->ReadLine(buffer, sizeof buffer), piece.count) << piece.text;
        EXPECT_EQ(std::string(buffer), piece.text);
    }
    EXPECT_EQ(stream->ReadLine(buffer, sizeof buffer), GetParam().endAnswer);
}

TEST_P(LineStreams, LineFitsExactlyWithItsDelimiter) {
    zubtest::TempDir dir;
    auto stream = MakeReader(GetParam().kind, dir.path(), "1234567\nx");
    char buffer[8];
    EXPECT_EQ(stream->ReadLine(buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "1234567");
    EXPECT_EQ(stream->GetLine(buffer, sizeof buffer, '\n'), 1);
    EXPECT_EQ(std::string(buffer), "x");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineStreams,
                         ::testing::Values(StreamCase{"File", Kind::File, 0}, StreamCase{"Split", Kind::Split, -1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FileStreams, FactoryOpensInputAndCreatesOutput) {
    zubtest::TempDir dir;
    const JexUnicodeString missing = zubpc::PathToString(dir / "missing");
    EXPECT_EQ(std::unique_ptr<ZubPCInputStream>(ZubPCIOFactory::CreateFileInputStream(missing)), nullptr);
    std::unique_ptr<ZubPCOutputStream> out(ZubPCIOFactory::CreateSTLFileOutputStream(missing));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(fs::exists(dir / "missing"));
    EXPECT_EQ(out->Write("data", 4), 4);
    EXPECT_EQ(out->Flush(), S_OK);
    std::unique_ptr<ZubPCInputStream> in(ZubPCIOFactory::CreateSTLFileInputStream(missing));
    ASSERT_NE(in, nullptr);
    char buffer[8];
    EXPECT_EQ(in->Read(buffer, 8), 4);
    EXPECT_EQ(in->Open(), S_FALSE);
    EXPECT_EQ(in->Close(), S_OK);
    EXPECT_EQ(in->Close(), S_FALSE);
    EXPECT_FALSE(in->IsEditable());
    EXPECT_TRUE(out->IsEditable());
}

TEST(FileStreams, OutputKeepsExistingContentsAndTruncateStaysReadWrite) {
    zubtest::TempDir dir;
    WriteFile(dir / "f", "0123456789");
    ZubPCSTLFileOutputStream stream(dir / "f");
    ASSERT_EQ(stream.Seek(4), S_OK);
    EXPECT_EQ(stream.Write("AB", 2), 2);
    char buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 2), 2) << "reading continues after the written bytes";
    EXPECT_EQ(std::string(buffer, 2), "67");
    EXPECT_EQ(stream.Close(), S_OK);
    EXPECT_EQ(ReadFile(dir / "f"), "0123AB6789");

    EXPECT_EQ(stream.Truncate(), S_OK);
    EXPECT_EQ(fs::file_size(dir / "f"), 0u);
    EXPECT_EQ(stream.Write("xyz", 3), 3);
    ASSERT_EQ(stream.Seek(0), S_OK);
    EXPECT_EQ(stream.Read(buffer, 3), 3) << "the truncated stream is readable too";
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

// A full disk is an error at the write, the flush or the close that meets it, never success.
TEST(FileStreams, FullDiskIsReported) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    {
        ZubPCSTLFileOutputStream stream("/dev/full");
        EXPECT_EQ(stream.Write("abc", 3), 3);  // still buffered
        EXPECT_EQ(stream.Flush(), ZUBPCSTREAM_E_FLUSH_FAIL);
        EXPECT_EQ(stream.Write("abc", 3), -1) << "a failed stream stays failed";
    }
    {
        ZubPCSTLFileOutputStream stream("/dev/full");
        EXPECT_EQ(stream.Write("abc", 3), 3);
        EXPECT_EQ(stream.Close(), ZUBPCSTREAM_E_FLUSH_FAIL);
    }
    {
        ZubPCSTLFileOutputStream stream("/dev/full");
        const std::string large(256 * 1024, 'x');
        EXPECT_EQ(stream.Write(large.data(), large.size()), -1);
    }
}

namespace {
// Runs `body` in a child process without the privilege to override file permissions; answers its
// exit code.
int RunUnprivileged(const std::function<int()>& body) {
    zubtest::ChildProcess child = zubtest::ChildProcess::Fork([&] {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 90;
        return body();
    });
    const zubtest::ChildExit end = child.Wait();
    return end.exited ? end.code : 99;
}
}  // namespace

// Writes that the file system refuses (here: beyond the process's file-size limit, as a full volume
// would) fail on every kind of output stream and are never reported as written.
TEST(FileStreams, RefusedWritesFailOnEveryOutputKind) {
    zubtest::TempDir dir;
    const fs::path root = dir.path();
    const zubtest::ChildExit end = zubtest::ChildProcess::Fork([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        const std::string data(64 * 1024, 'x');
        int code = 0;
        {
            ZubPCSTLFileOutputStream file(root / "file");
            if (file.Write(data.data(), data.size()) != -1) code |= 1;
        }
        {
            // Buffered bytes that cannot be written out make the close fail.
            ZubPCSTLFileOutputStream file(root / "small");
            if (file.Write("abc", 3) != 3 || file.Seek(20000) != S_OK || file.Write("abc", 3) != 3 ||
                file.Close() != ZUBPCSTREAM_E_FLUSH_FAIL)
                code |= 2;
        }
        {
            ZubPCMappedFileOutputStream mapped(root / "mapped");
            if (mapped.Write(data.data(), data.size()) != -1) code |= 4;
        }
        {
            fs::create_directory(root / "blocks");
            ZubPCSplittedFileOutputStream split(root / "blocks", 32 * 1024);
            if (split.Write(data.data(), data.size()) == static_cast<int64_t>(data.size()) && split.Close() == S_OK)
                code |= 8;
        }
        return code;
    }).Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
}

// When an existing file cannot be opened for writing, no output stream empties or replaces it.
TEST(FileStreams, OutputNeverEmptiesFileItCannotWrite) {
    zubtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "f", "precious");
    ::chmod((dir / "f").c_str(), 0444);
    const fs::path path = dir / "f";
    const int code = RunUnprivileged([&] {
        ZubPCSTLFileOutputStream file(path);
        if (file.Open() != S_OK) return 1;         // opened read only
        if (file.Write("x", 1) != -1) return 2;    // and refuses writing
        char buffer[8];
        if (file.Read(buffer, 8) != 8) return 3;
        ZubPCMappedFileOutputStream mapped(path);
        if (mapped.Write("x", 1) != -1) return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(path), "precious");
}

TEST(MappedStreams, MissingFileFailsCleanly) {
    zubtest::TempDir dir;
    std::unique_ptr<ZubPCInputStream> in(
        ZubPCIOFactory::CreateMappedFileInputStream(zubpc::PathToString(dir / "missing")));
    ASSERT_NE(in, nullptr);
    char buffer[4];
    EXPECT_EQ(in->Read(buffer, 4), -1);
    const char* data = nullptr;
    EXPECT_EQ(in->MapView(&data, 4), -1);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MappedStreams, TwoWritesMakeOneFileInOrder) {
    zubtest::TempDir dir;
    const std::string a = zubtest::Pattern(100, 1), b = zubtest::Pattern(100, 2);
    {
        std::unique_ptr<ZubPCOutputStream> out(
            ZubPCIOFactory::CreateMappedFileOutputStream(zubpc::PathToString(dir / "m")));
        EXPECT_EQ(out->Write(a.data(), 100), 100);
        EXPECT_EQ(out->Write(b.data(), 100), 100);
        EXPECT_EQ(out->GetSize(), 0u) << "the size is recorded by Flush";
        EXPECT_EQ(out->Flush(), S_OK);
        EXPECT_EQ(out->GetSize(), 200u);
        EXPECT_EQ(out->Truncate(), ZUBPCSTREAM_E_NOTIMPL);
        ASSERT_EQ(out->SeekRelative(-150), S_OK);
        char buffer[10];
        EXPECT_EQ(out->Read(buffer, 10), 10);
        EXPECT_EQ(std::string(buffer, 10), a.substr(50, 10));
    }
    EXPECT_EQ(ReadFile(dir / "m"), a + b);
}

// Views are refused where they would reach past the end of the file (an access there would fault).
TEST(MappedStreams, ViewsStayInsideTheFile) {
    zubtest::TempDir dir;
    const std::string content = zubtest::Pattern(10000);
    WriteFile(dir / "m", content);
    ZubPCMappedFileInputStream in(dir / "m");
    const char* data = nullptr;
    ASSERT_EQ(in.MapView(&data, content.size()), static_cast<int64_t>(content.size()));
    EXPECT_EQ(std::string(data, content.size()), content);
    ASSERT_EQ(in.Seek(9000), S_OK);
    ASSERT_EQ(in.MapView(&data, 1000), 1000);
    EXPECT_EQ(std::string(data, 1000), content.substr(9000));
    EXPECT_EQ(in.MapView(&data, 1001), -1);
    EXPECT_EQ(in.Seek(10001), ZUBPCSTREAM_E_SEEK_FAIL);
}

// Sizes and positions beyond 4 GiB (a sparse file).
TEST(MappedStreams, SizesAreSixtyFourBit) {
    zubtest::TempDir dir;
    const uint64_t size = (5ull << 30) + 3;
    {
        const int fd = ::open((dir / "big").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - 3)), 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
        ::close(fd);
    }
    ZubPCMappedFileInputStream mapped(dir / "big");
    EXPECT_EQ(mapped.GetSize(), size);
    ASSERT_EQ(mapped.Seek(size - 3), S_OK);
    const char* data = nullptr;
    ASSERT_EQ(mapped.MapView(&data, 3), 3);
    EXPECT_EQ(std::string(data, 3), "end");
    ZubPCSTLFileInputStream file(dir / "big");
    EXPECT_EQ(file.GetSize(), size);
    ASSERT_EQ(file.Seek(size - 3), S_OK);
    char buffer[3];
    EXPECT_EQ(file.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "end");
    EXPECT_EQ(file.Tell(), static_cast<int64_t>(size));
}
