// The cached block-split storage over a service held in memory: its block table, its streams and
// the rules that combine the cache with the service.
#include "remote/cloud_splitted_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "remote/cloud_splitted_streams.h"
#include "remote/memory_service.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubtest::MemoryService;

namespace {

constexpr uint64_t B = 1000;

std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) % 251);
    return s;
}

class CloudSplittedStorage : public ::testing::Test {
protected:
    CloudSplittedStorage() : service(new MemoryService), storage(service, JexUnicodeString(cache.path().string()), B) {}

    std::string ReadAll(ZubPCInputStream& in, uint64_t n) {
        std::string out(n, '\0');
        const int64_t r = in.Read(out.data(), n);
        out.resize(r < 0 ? 0 : static_cast<size_t>(r));
        return out;
    }

    zubtest::TempDir cache;
    MemoryService* service;  // owned by the storage
    ZubPCCloudSplittedStorageWithCache storage;
};

}  // namespace

TEST_F(CloudSplittedStorage, ReadsAFileThroughItsBlocksDownloadingEachOnce) {
    const std::string bytes = Pattern(2 * B + 500, 1);
    service->AddSplitFile("F", bytes, B);
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->GetSize(), bytes.size());
    EXPECT_EQ(storage.GetBlockState("F", 0), ZubPCCloudSplittedStorageWithCache::BLOCK_ABSENT);
    EXPECT_EQ(storage.GetBlockState("F", 3), -1);
    EXPECT_EQ(ReadAll(*in, 10 * B), bytes);
    EXPECT_EQ(service->downloads.load(), 3);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(storage.GetBlockState("F", i), ZubPCCloudSplittedStorageWithCache::BLOCK_PRESENT);
    EXPECT_EQ(fs::file_size(cache / "F" / "2"), 500u);
    // Read again, from the cache.
    ASSERT_EQ(in->Seek(B - 5), S_OK);
    EXPECT_EQ(ReadAll(*in, 10), bytes.substr(B - 5, 10));
    std::unique_ptr<ZubPCInputStream> second(storage.CreateInputStream("F"));
    EXPECT_EQ(ReadAll(*second, bytes.size()), bytes);
    EXPECT_EQ(service->downloads.load(), 3);
}

TEST_F(CloudSplittedStorage, ReadsAheadTheBlocksOfAnAsynchronousRead) {
    const std::string bytes = Pattern(5 * B, 2);
    service->AddSplitFile("F", bytes, B);
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
    ASSERT_TRUE(in);
    ASSERT_EQ(in->Seek(B - 5), S_OK);  // downloads block 0
    char buffer[10];
    uint64_t count = 0;
    ASSERT_EQ(in->ReadAsync(10, buffer, &count), S_OK);
    EXPECT_EQ(storage.GetBlockState("F", 2), ZubPCCloudSplittedStorageWithCache::BLOCK_ABSENT);
    // While it is pending the stream takes no other read or move.
    EXPECT_EQ(in->Read(buffer, 1), -1);
    EXPECT_EQ(in->Seek(0), ZUBPCSTREAM_E_ASYNC_PENDING);
    EXPECT_EQ(in->ReadAsync(1, buffer, &count), ZUBPCSTREAM_E_ASYNC_PENDING);
    ASSERT_EQ(in->WaitForReadAsync(), S_OK);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(buffer, 10), bytes.substr(B - 5, 10));
    EXPECT_EQ(service->downloads.load(), 2);  // blocks 0 and 1
    EXPECT_EQ(in->WaitForReadAsync(), ZUBPCSTREAM_E_UNEXPECTED);
    EXPECT_EQ(in->ReadAsync(0, buffer, &count), S_FALSE);
    EXPECT_EQ(in->ReadAsync(1, nullptr, &count), ZUBPCSTREAM_E_READ_FAIL);
}

TEST_F(CloudSplittedStorage, AFileTheServiceDoesNotHaveOpensOnlyForWriting) {
    service->sizes["empty"] = 0;
    for (const char* name : {"missing", "empty"}) {
        ZubPCCloudSplittedInputStream probe(storage, name, cache / name, B);
        EXPECT_EQ(probe.Initialize(), ZUBPCSTREAM_E_FILE_NOT_FOUND) << name;
        EXPECT_FALSE(storage.CreateInputStream(name)) << name;
        std::unique_ptr<ZubPCStream> out(storage.CreateStream(name));
        EXPECT_TRUE(out) << name;
    }
}

TEST_F(CloudSplittedStorage, AFailedBlockIsFetchedAgainByItsNextReader) {
    const std::string bytes = Pattern(B + 10, 3);
    service->AddSplitFile("F", bytes, B);
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
    service->failNextDownloads = 1;
    EXPECT_EQ(in->Seek(0), ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE);
    EXPECT_EQ(storage.GetBlockState("F", 0), ZubPCCloudSplittedStorageWithCache::BLOCK_ABSENT);
    EXPECT_FALSE(fs::exists(cache / "F" / "0"));
    EXPECT_EQ(in->Seek(0), S_OK);
    EXPECT_EQ(ReadAll(*in, bytes.size()), bytes);
    EXPECT_EQ(service->downloads.load(), 3);
}

TEST_F(CloudSplittedStorage, ABlockOfTheWrongSizeNeverEntersTheCache) {
    service->AddSplitFile("F", Pattern(B + 10, 4), B);
    service->blocks["F/1"] += "x";  // the last block one byte long
    service->blocks["F/0"].pop_back();  // a full block one byte short
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
    EXPECT_EQ(in->Seek(0), ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE);
    EXPECT_EQ(in->Seek(B), ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE);
    EXPECT_TRUE(fs::is_empty(cache / "F"));
}

TEST_F(CloudSplittedStorage, StaleCachedBlocksAreNotPartOfTheFile) {
    const std::string bytes = Pattern(B + 10, 5);
    service->AddSplitFile("F", bytes, B);
    fs::create_directories(cache / "F");
    for (const char* stale : {"0", "1", "2", "7"}) std::ofstream(cache / "F" / stale) << std::string(B, 's');
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
    EXPECT_EQ(ReadAll(*in, 10 * B), bytes);
    EXPECT_FALSE(fs::exists(cache / "F" / "2"));
    EXPECT_FALSE(fs::exists(cache / "F" / "7"));
}

TEST_F(CloudSplittedStorage, WritesUploadOnFlushAndGrowTheFile) {
    std::unique_ptr<ZubPCStream> out(storage.CreateStream("N"));
    ASSERT_TRUE(out);
    const std::string bytes = Pattern(2 * B + 3, 6);
    ASSERT_EQ(out->Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(out->Flush(), S_OK);
    EXPECT_EQ(out->GetSize(), bytes.size());
    EXPECT_EQ(service->uploads.load(), 3);
    EXPECT_EQ(service->blocks["N/2"], bytes.substr(2 * B));
    EXPECT_EQ(storage.GetBlockState("N", 2), ZubPCCloudSplittedStorageWithCache::BLOCK_PRESENT);
    EXPECT_EQ(out->Flush(), S_OK);
    EXPECT_EQ(service->uploads.load(), 3);  // nothing new to upload
}

TEST_F(CloudSplittedStorage, UploadedBlocksMustFitTheFile) {
    std::unique_ptr<ZubPCStream> out(storage.CreateStream("G"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Write("a", 1), 1);
    ASSERT_EQ(out->Seek(2 * B), S_OK);
    ASSERT_EQ(out->Write("b", 1), 1);
    EXPECT_EQ(out->Flush(), ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE);  // blocks 0 and 2 of a new file
    EXPECT_EQ(storage.GetBlockState("G", 0), -1);
}

TEST_F(CloudSplittedStorage, RemovalsAndRenamesApplyToBothSides) {
    service->AddSplitFile("F", Pattern(B + 1, 7), B);
    {
        std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
        ASSERT_EQ(in->Seek(0), S_OK);
    }
    ASSERT_EQ(storage.RenameFile("F", "G"), S_OK);
    EXPECT_EQ(storage.GetBlockState("G", 0), ZubPCCloudSplittedStorageWithCache::BLOCK_PRESENT);
    EXPECT_EQ(storage.GetBlockState("F", 0), -1);
    EXPECT_TRUE(service->DirectoryExists("G"));
    EXPECT_EQ(storage.RemoveFile("G"), S_OK);
    EXPECT_EQ(storage.GetBlockState("G", 0), -1);
    EXPECT_FALSE(fs::exists(cache / "G"));
    EXPECT_EQ(storage.RemoveFile("G"), ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND);
    service->AddSplitFile("R", "x", B);  // only on the service
    EXPECT_EQ(storage.RemoveFile("R"), S_FALSE);
}

TEST_F(CloudSplittedStorage, NamesAreConfined) {
    service->AddSplitFile("../escape", "x", B);
    for (const char* name : {"../escape", "/abs", "a/../../b", "bad\nname", ""}) {
        EXPECT_FALSE(storage.CreateInputStream(name)) << name;
        EXPECT_FALSE(storage.CreateStream(name)) << name;
        uint64_t size = 0;
        EXPECT_TRUE(FAILED(storage.GetSize(name, size))) << name;
        EXPECT_TRUE(FAILED(storage.RemoveFile(name))) << name;
    }
    EXPECT_FALSE(fs::exists(cache.path().parent_path() / "escape"));
}

TEST_F(CloudSplittedStorage, AReadOnlyStorageWritesNothingButDownloadedBlocks) {
    storage.SetReadOnly(true);
    const std::string bytes = Pattern(B + 5, 8);
    service->AddSplitFile("F", bytes, B);
    EXPECT_FALSE(storage.CreateStream("new"));
    std::unique_ptr<ZubPCStream> out(storage.CreateStream("F"));
    ASSERT_TRUE(out);
    std::string read(bytes.size(), '\0');
    EXPECT_EQ(out->Read(read.data(), read.size()), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(out->Write("x", 1), -1);
    EXPECT_EQ(out->Truncate(), ZUBPCSTREAM_E_NOTIMPL);
    EXPECT_EQ(out->Flush(), S_OK);
    EXPECT_EQ(storage.RemoveFile("F"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(storage.RenameFile("F", "G"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_FALSE(storage.CreateSubStorage("scratch"));
    EXPECT_EQ(fs::file_size(cache / "F" / "1"), 5u);
    EXPECT_EQ(service->uploads.load(), 0);
}

TEST_F(CloudSplittedStorage, WithoutAServiceNothingIsAnswered) {
    storage.SetPath("ignored");
    uint64_t size = 0;
    std::vector<JexUnicodeString> names;
    EXPECT_EQ(storage.GetPath().str(), "");
    EXPECT_EQ(storage.GetSize("F", size), ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE);
    EXPECT_EQ(storage.RemoveFile("F"), ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE);
    EXPECT_EQ(storage.ListFiles(names), ZUBPCREPOSITORY_E_NO_CACHE_STORAGE);
    EXPECT_FALSE(storage.FileExists("F"));
    EXPECT_FALSE(storage.CreateInputStream("F"));
    EXPECT_EQ(storage.SupportsLockStream(), ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED);
    EXPECT_EQ(storage.GetCategory(), ZubPCIDataRepository::CATEGORY_BLOCK_SPLIT);
    EXPECT_EQ(storage.MakeInformation().blockSize, B);
}
