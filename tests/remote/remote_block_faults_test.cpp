// The cached block-split storage over the K2P adapter against loopback servers that misbehave, one
// fault a row; then many readers of one block, and a storage destroyed while slow downloads run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/loopback_server.h"
#include "remote/cloud_splitted_streams.h"
#include "remote/k2p_service_adapter.h"
#include "remote/k2p_test_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using zubtest::HttpAnswer;
using zubtest::RawHttpServer;
using Transport = RawHttpServer::Transport;

namespace {

constexpr uint64_t B = 1000;
constexpr uint64_t kFileSize = 2 * B + 500;  // blocks of 1000, 1000 and 500 bytes
constexpr uint32_t kTimeoutMs = 400;

std::string Bytes(uint64_t block) { return std::string(block < 2 ? B : kFileSize - 2 * B, static_cast<char>('a' + block)); }

std::string SizeAnswer(uint64_t size) {
    std::string le(8, '\0');
    for (int i = 0; i < 8; ++i) le[static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
    return HttpAnswer(200, le);
}

uint64_t BlockOf(const std::string& target) {
    URL url("http://h" + target);
    const auto params = url.GetQueryStringParameters(true);
    const auto it = params.find("filename");
    return it == params.end() ? 99 : std::stoull(it->second.substr(it->second.rfind('/') + 1));
}

bool IsSizeRequest(const RawHttpServer::Exchange& e) { return e.Target().find("/filesize") != std::string::npos; }

ZubPCCloudSplittedStorageWithCache MakeStorage(const std::string& baseURL, const fs::path& cache) {
    auto* adapter = new ZubK2PCloudStorageServiceAdapter("", baseURL, "");
    ZubHttpClientConfiguration configuration;
    configuration.requestTimeoutMs = kTimeoutMs;
    configuration.connectTimeoutMs = 10000;  // a loaded machine may be slow to connect
    adapter->SetHttpConfiguration(configuration);
    return ZubPCCloudSplittedStorageWithCache(adapter, JexUnicodeString(cache.string()), B);
}

// Every file left in the cache directory is a complete block.
void ExpectOnlyCompleteBlocks(const fs::path& directory, const std::string& row) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(zubpc::IsBlockFileName(name)) << row << ": " << name;
        EXPECT_EQ(fs::file_size(entry.path()), Bytes(std::stoull(name)).size()) << row << ": " << name;
    }
}

}  // namespace

TEST(RemoteBlockFaults, EachFaultEndsAsItShould) {
    // Good blocks from elsewhere: the target of the cross-host and https-to-http redirects.
    RawHttpServer elsewhere(Transport::Plain, [](const RawHttpServer::Exchange& e, RawHttpServer::Reply& r) {
        r.Write(HttpAnswer(200, Bytes(BlockOf(e.Target()))));
    });
    const std::string elsewhereURL = "http://localhost:" + std::to_string(elsewhere.Port());
    using Block = std::function<void(const RawHttpServer::Exchange&, RawHttpServer::Reply&)>;
    const Block good = [](const auto& e, auto& r) { r.Write(HttpAnswer(200, Bytes(BlockOf(e.Target())))); };
    struct Row {
        const char* name;
        Transport transport = Transport::Plain;
        std::string size = SizeAnswer(kFileSize);  // the size answer
        Block block;                               // the answer to block requests (first try)
        bool refuseAfterSize = false;              // the port closes once the size is known
        HRESULT opened = S_OK;                     // the stream's initialisation
        HRESULT read = S_OK;                       // opening block 0
        int requests = 2;                          // requests the server saw
        int elsewhereRequests = 0;
    };
    const auto redirect = [](std::string location, std::string body = {}) -> Block {
        return [location, body](const auto& e, auto& r) {
            const bool moved = e.Target().find("moved=1") != std::string::npos;
            if (moved) {
                r.Write(HttpAnswer(200, Bytes(BlockOf(e.Target()))));
            } else {
                r.Write(HttpAnswer(302, body, {"Location: " + (location.empty() ? e.Target() : location)}));
            }
        };
    };
    const std::vector<Row> rows = {
        {"a good block", Transport::Plain, SizeAnswer(kFileSize), good},
        {"a good block over TLS", Transport::Tls, SizeAnswer(kFileSize), good},
        {"connection refused for the block", Transport::Plain, SizeAnswer(kFileSize), good, true, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE, 1},
        {"dropped before the status line", Transport::Plain, SizeAnswer(kFileSize), [](auto&, auto&) {}, false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"dropped in the middle of the body", Transport::Plain, SizeAnswer(kFileSize),
         [](auto&, auto& r) { r.Write(HttpAnswer(200, std::string(B, 'a')).substr(0, 150)); }, false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"block not found", Transport::Plain, SizeAnswer(kFileSize), [](auto&, auto& r) { r.Write(HttpAnswer(404, "no")); },
         false, S_OK, ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"block server error", Transport::Plain, SizeAnswer(kFileSize),
         [](auto&, auto& r) { r.Write(HttpAnswer(500, std::string(B, 'e'))); }, false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"a block slower than the timeout", Transport::Plain, SizeAnswer(kFileSize),
         [](const auto& e, auto& r) {
             if (r.Sleep(30000)) r.Write(HttpAnswer(200, Bytes(BlockOf(e.Target()))));
         },
         false, S_OK, ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"a redirect loop", Transport::Plain, SizeAnswer(kFileSize), redirect(""), false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE, 2 + ZubHttpClientConfiguration::kMaxRedirects},
        {"a relative redirect", Transport::Plain, SizeAnswer(kFileSize), redirect("readdata?moved=1&filename=F%2F0"),
         false, S_OK, S_OK, 3},
        {"a redirect with a body", Transport::Plain, SizeAnswer(kFileSize),
         redirect("/api/k2p/v1/zub/readdata?moved=1&filename=F%2F0", std::string(B, 'g')), false, S_OK, S_OK, 3},
        {"a cross-host redirect", Transport::Plain, SizeAnswer(kFileSize), redirect(elsewhereURL + "/b?filename=F%2F0"),
         false, S_OK, S_OK, 2, 1},
        {"https to http", Transport::Tls, SizeAnswer(kFileSize), redirect(elsewhereURL + "/b?filename=F%2F0"), false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"a block one byte short", Transport::Plain, SizeAnswer(kFileSize),
         [](auto&, auto& r) { r.Write(HttpAnswer(200, std::string(B - 1, 'a'))); }, false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"a block one byte long", Transport::Plain, SizeAnswer(kFileSize),
         [](auto&, auto& r) { r.Write(HttpAnswer(200, std::string(B + 1, 'a'))); }, false, S_OK,
         ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"a status that is no number", Transport::Plain, SizeAnswer(kFileSize),
         [](auto&, auto& r) { r.Write("HTTP/1.1 2OO OK\r\nContent-Length: 1000\r\n\r\n" + std::string(B, 'a')); }, false,
         S_OK, ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE},
        {"size not found", Transport::Plain, HttpAnswer(404, ""), good, false, E_FAIL, S_OK, 1},
        {"size server error", Transport::Plain, HttpAnswer(500, std::string(8, '\x10')), good, false, E_FAIL, S_OK, 1},
        {"a size of five bytes", Transport::Plain, HttpAnswer(200, "\x10\0\0\0\0"), good, false, E_FAIL, S_OK, 1},
        {"a size slower than the timeout", Transport::Plain, "", good, false, E_FAIL, S_OK, 1},
        {"an absurd size", Transport::Plain, SizeAnswer(~uint64_t{0}), good, false, ZUBPCREPOSITORY_E_FILE_SIZE_FAIL, S_OK, 1},
        {"a size of 2^62 bytes", Transport::Plain, SizeAnswer(uint64_t{1} << 62), good, false,
         ZUBPCREPOSITORY_E_FILE_SIZE_FAIL, S_OK, 1},
        {"a size of zero", Transport::Plain, SizeAnswer(0), good, false, ZUBPCSTREAM_E_FILE_NOT_FOUND, S_OK, 1},
    };
    for (const Row& row : rows) {
        zubtest::TempDir cache;
        RawHttpServer server(row.transport, [&](const RawHttpServer::Exchange& e, RawHttpServer::Reply& r) {
            if (!IsSizeRequest(e)) {
                row.block(e, r);
            } else if (row.size.empty()) {
                r.Sleep(30000);
            } else {
                r.Write(row.size);
            }
        });
        const int before = elsewhere.Requests();
        ZubPCCloudSplittedStorageWithCache storage = MakeStorage(server.BaseURL(), cache.path());
        ZubPCCloudSplittedInputStream stream(storage, "F", cache / "F", B);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(stream.Initialize(), row.opened) << row.name;
        if (SUCCEEDED(row.opened)) {
            if (row.refuseAfterSize) server.StopListening();
            EXPECT_EQ(stream.Seek(0), row.read) << row.name;
            EXPECT_EQ(storage.GetBlockState("F", 0), SUCCEEDED(row.read) ? 1 : 0) << row.name;
            if (SUCCEEDED(row.read)) {
                std::string first(B, '\0');
                EXPECT_EQ(stream.Read(first.data(), B), static_cast<int64_t>(B));
                EXPECT_EQ(first, Bytes(0)) << row.name;
            }
        } else {
            EXPECT_EQ(storage.GetBlockState("F", 0), -1) << row.name;
        }
        // Well below the slow server's 30 s, with room for a loaded machine under a sanitizer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << row.name;
        EXPECT_EQ(server.Requests(), row.requests) << row.name;
        EXPECT_EQ(elsewhere.Requests() - before, row.elsewhereRequests) << row.name;
        ExpectOnlyCompleteBlocks(cache / "F", row.name);
    }
}

TEST(RemoteBlockFaults, SixteenReadersOfOneBlockCauseOneDownload) {
    zubtest::TempDir root, cache;
    zubtest::K2PTestServer server({});
    const auto data = std::make_shared<const std::string>(std::string(3 * B, 'q'));
    server.AddMemoryFile("F", data, B);
    server.SetBlockDelay(200);
    ZubPCCloudSplittedStorageWithCache storage(new ZubK2PCloudStorageServiceAdapter("", server.BaseURL(), ""),
                                               JexUnicodeString(cache.path().string()), B);
    std::vector<std::thread> readers;
    std::atomic<int> opened{0}, good{0};
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream("F"));
            if (!in) return;
            ++opened;
            std::string bytes(B, '\0');
            if (in->Read(bytes.data(), B) == static_cast<int64_t>(B) && bytes == data->substr(0, B)) ++good;
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(opened.load(), 16);
    EXPECT_EQ(good.load(), 16);
    EXPECT_EQ(server.BlockRequests("F/0"), 1u);
    EXPECT_EQ(server.BlockRequests(), 1u);
}

TEST(RemoteBlockFaults, DestroyingAStorageWithSlowDownloadsReturnsPromptly) {
    zubtest::TempDir cache;
    zubtest::K2PTestServer server({});
    server.AddMemoryFile("F", std::make_shared<const std::string>(std::string(40 * B, 'w')), B);
    server.SetBlockDelay(60000);
    auto storage = std::make_unique<ZubPCCloudSplittedStorageWithCache>(
        new ZubK2PCloudStorageServiceAdapter("", server.BaseURL(), ""), JexUnicodeString(cache.path().string()), B);
    std::vector<char> buffer(40 * B);
    uint64_t count = 0;
    {
        std::unique_ptr<ZubPCInputStream> in(storage->CreateInputStream("F"));
        ASSERT_TRUE(in);
        ASSERT_EQ(in->ReadAsync(buffer.size(), buffer.data(), &count), S_OK);
        EXPECT_EQ(storage->GetBlockState("F", 39), ZubPCCloudSplittedStorageWithCache::BLOCK_DOWNLOADING);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    storage.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // the server takes 60 s
    ExpectOnlyCompleteBlocks(cache / "F", "destroyed");
}
