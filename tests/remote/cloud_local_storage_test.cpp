// The local storage mirrored to a service: downloads on opening, uploads on flush and close, both
// sides on removal and rename, and only its own files removed with it.
#include "remote/cloud_local_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "remote/memory_service.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubtest::MemoryService;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudLocalStorage : public ::testing::Test {
protected:
    CloudLocalStorage() : service(new MemoryService) {
        storage = std::make_unique<ZubPCCloudLocalStorage>(JexUnicodeString(dir.path().string()), service);
    }
    zubtest::TempDir dir;
    MemoryService* service;  // owned by the storage
    std::unique_ptr<ZubPCCloudLocalStorage> storage;
};

}  // namespace

TEST_F(CloudLocalStorage, OpeningDownloadsAMissingFileWhole) {
    service->files["remote.bin"] = "remote bytes";
    std::unique_ptr<ZubPCInputStream> in(storage->CreateInputStream("remote.bin"));
    ASSERT_TRUE(in);
    char buffer[32] = {};
    EXPECT_EQ(in->Read(buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer), "remote bytes");
    EXPECT_EQ(service->downloads.load(), 1);
    std::unique_ptr<ZubPCInputStream> again(storage->CreateInputStream("remote.bin"));
    EXPECT_EQ(service->downloads.load(), 1);  // now local
    EXPECT_FALSE(storage->CreateInputStream("nowhere.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no partial file
}

TEST_F(CloudLocalStorage, WritesUploadUnderTheLastNameComponent) {
    std::unique_ptr<ZubPCStream> out(storage->CreateStream("a\\b.dat"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Write("abc", 3), 3);
    EXPECT_EQ(out->Flush(), S_OK);
    EXPECT_EQ(service->files["b.dat"], "abc");
    ASSERT_EQ(out->Write("d", 1), 1);
    EXPECT_EQ(out->Close(), S_OK);
    EXPECT_EQ(service->files["b.dat"], "abcd");
    EXPECT_FALSE(out->IsOpen());
}

TEST_F(CloudLocalStorage, AFailedUploadKeepsTheFileOpen) {
    service->supportsUpload = false;
    std::unique_ptr<ZubPCStream> out(storage->CreateStream("f.dat"));
    ASSERT_EQ(out->Write("x", 1), 1);
    EXPECT_EQ(out->Close(), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_TRUE(out->IsOpen());
}

TEST_F(CloudLocalStorage, RemovalsAndRenamesCombineBothSides) {
    service->files["only-remote"] = "r";
    EXPECT_EQ(storage->RemoveFile("only-remote"), S_FALSE);  // not found locally, removed remotely
    EXPECT_EQ(storage->RemoveFile("nowhere"), ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND);
    { std::ofstream(dir / "both") << "l"; }
    service->files["both"] = "r";
    EXPECT_EQ(storage->RenameFile("both", "moved"), S_OK);
    EXPECT_TRUE(fs::exists(dir / "moved"));
    EXPECT_EQ(service->files.count("moved"), 1u);
    EXPECT_EQ(storage->RemoveFile("moved"), S_OK);
    EXPECT_FALSE(fs::exists(dir / "moved"));
}

TEST_F(CloudLocalStorage, ExistenceAndSizes) {
    { std::ofstream(dir / "local-only") << "12345"; }
    service->files["remote-only"] = "123";
    EXPECT_FALSE(storage->FileExists("local-only"));
    EXPECT_TRUE(storage->FileExists("remote-only"));
    uint64_t size = 0;
    EXPECT_EQ(storage->GetSize("local-only", size), S_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(storage->GetSize("remote-only", size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_FALSE(storage->FileExists("../remote-only"));
    EXPECT_FALSE(storage->CreateStream("../escape"));
}

TEST_F(CloudLocalStorage, DestructionRemovesOnlyItsOwnFiles) {
    { std::ofstream(dir / "users-file") << "keep"; }
    service->files["downloaded"] = "d";
    std::unique_ptr<ZubPCInputStream> in(storage->CreateInputStream("downloaded"));
    {
        std::unique_ptr<ZubPCStream> out(storage->CreateStream("created"));
        ASSERT_EQ(out->Write("c", 1), 1);
    }
    in.reset();
    storage.reset();
    EXPECT_EQ(Read(dir / "users-file"), "keep");
    EXPECT_FALSE(fs::exists(dir / "downloaded"));
    EXPECT_FALSE(fs::exists(dir / "created"));
}

TEST_F(CloudLocalStorage, WithoutAServiceNothingIsMirrored) {
    storage->SetPath("ignored");
    uint64_t size = 0;
    std::vector<JexUnicodeString> names;
    EXPECT_EQ(storage->GetPath().str(), "");
    EXPECT_EQ(storage->GetSize("x", size), ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE);
    EXPECT_EQ(storage->ListFiles(names), ZUBPCREPOSITORY_E_NO_INNER_STORAGE);
    EXPECT_EQ(storage->RemoveFile("x"), ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE);
    EXPECT_FALSE(storage->CreateInputStream("x"));
    EXPECT_FALSE(storage->CreateSubStorage("x"));
    EXPECT_EQ(storage->TryCreateLockStream("x"), ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED);
    EXPECT_EQ(storage->GetCategory(), ZubPCIDataRepository::CATEGORY_SINGLE_FILE);
}
