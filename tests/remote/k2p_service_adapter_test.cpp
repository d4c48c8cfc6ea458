// The K2P adapter against loopback servers: login, health, sizes and downloads.
#include "remote/k2p_service_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/result_codes.h"
#include "host/loopback_server.h"
#include "remote/k2p_test_server.h"
#include "support/test_support.h"

using zubtest::HttpAnswer;
using zubtest::K2PTestServer;
using zubtest::RawHttpServer;
using Transport = RawHttpServer::Transport;
using Status = ZubCloudStorageService::TransferStatus;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Parameter(const std::string& target, const std::string& key) {
    URL url("http://h" + target);
    for (const auto& [name, value] : url.GetQueryStringParameters(true))
        if (name == key) return value;
    return "<absent>";
}

}  // namespace

TEST(K2PAdapter, LogsInWithTheCredentialsInTheFormBodyOnly) {
    K2PTestServer server({});
    ZubK2PCloudStorageServiceAdapter adapter(server.BaseURL(), server.BaseURL() + "/svc", "aux");
    JexUnicodeString ticket("stale");
    ASSERT_EQ(adapter.AuthenticateToService("surveyor", "p@ss word&=", ticket), S_OK);
    EXPECT_EQ(ticket.str(), "ST-9-xyz");
    const auto posts = server.LoginPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first.find("surveyor"), std::string::npos) << posts[0].first;
    EXPECT_EQ(posts[0].first.find("pass"), std::string::npos) << posts[0].first;
    EXPECT_EQ(Parameter(posts[0].first, "service"), server.BaseURL() + "/svc");
    EXPECT_EQ(posts[0].second, "lt=LT-7-abc&username=surveyor&password=p%40ss%20word%26%3D");
    JexUnicodeString castgc;
    EXPECT_EQ(ZubK2PCloudStorageServiceAdapter::GetCASTGC(server.BaseURL(), castgc), S_OK);
    EXPECT_EQ(castgc.str(), "TGT-1-granted");
}

TEST(K2PAdapter, LoginFailures) {
    K2PTestServer server({});
    const std::string base = server.BaseURL();
    const struct {
        const char* name;
        std::string cas, service, aux, user, password;
        HRESULT expected;
    } cases[] = {
        {"wrong password: no redirect", base, base, "aux", "surveyor", "wrong", E_FAIL},
        {"not configured", base, base, "", "surveyor", "x", MakeHResult(0x80070490u)},
        {"no service URL", base, "", "aux", "surveyor", "x", MakeHResult(0x80070490u)},
        {"no user", base, base, "aux", "", "x", E_INVALIDARG},
        {"no password", base, base, "aux", "surveyor", "", E_INVALIDARG},
        {"plain http off this machine", "http://cas.invalid", base, "aux", "surveyor", "x", E_ACCESSDENIED},
        {"no login page", "https://127.0.0.1:1", base, "aux", "surveyor", "x", ZUBPCCLOUDSTORAGE_E_NO_TICKET},
    };
    for (const auto& c : cases) {
        ZubK2PCloudStorageServiceAdapter adapter(c.cas, c.service, c.aux);
        JexUnicodeString ticket;
        EXPECT_EQ(adapter.AuthenticateToService(c.user, c.password, ticket), c.expected) << c.name;
        EXPECT_TRUE(ticket.IsEmpty()) << c.name;
    }
    RawHttpServer noTicket(Transport::Plain, [](const RawHttpServer::Exchange& e, RawHttpServer::Reply& reply) {
        if (e.head.rfind("GET", 0) == 0) {
            reply.Write(HttpAnswer(200, "{\"lt\":\"LT-1\"}"));
        } else {
            reply.Write(HttpAnswer(302, "", {"location: https://svc/?other=1"}));
        }
    });
    ZubK2PCloudStorageServiceAdapter loopback(noTicket.BaseURL(), "https://svc", "aux");
    JexUnicodeString ticket;
    EXPECT_EQ(loopback.AuthenticateToService("u", "p", ticket), ZUBPCCLOUDSTORAGE_E_NO_SERVICE_TICKET);
}

TEST(K2PAdapter, HealthCheckKeepsTheBasePath) {
    RawHttpServer server(Transport::Plain, [](const auto&, auto& reply) { reply.Write(HttpAnswer(204, "")); });
    ZubK2PCloudStorageServiceAdapter adapter("", server.BaseURL() + "/x", "");
    EXPECT_EQ(adapter.CheckServiceHealth(), S_OK);
    EXPECT_EQ(server.Received().back().Target(), "/x/talvek/resources/k2p/healthcheck");
    K2PTestServer k2p({});
    EXPECT_EQ(ZubK2PCloudStorageServiceAdapter("", k2p.BaseURL(), "").CheckServiceHealth(), S_OK);
    EXPECT_EQ(ZubK2PCloudStorageServiceAdapter("", "http://127.0.0.1:1", "").CheckServiceHealth(), E_FAIL);
}

TEST(K2PAdapter, SizesNeedAnAcceptedAnswerOfEightBytes) {
    const struct {
        const char* name;
        std::string answer;
        HRESULT expected;
        uint64_t size;
    } cases[] = {
        {"eight bytes", HttpAnswer(200, std::string("\x05\x01\0\0\0\0\0\0", 8)), S_OK, 0x105},
        {"twelve bytes: the first eight", HttpAnswer(200, std::string("\x07\0\0\0\0\0\0\0tail", 12)), S_OK, 7},
        {"five bytes", HttpAnswer(200, "\x05\0\0\0\0"), E_FAIL, 99},
        {"not found", HttpAnswer(404, std::string(8, '\x01')), E_FAIL, 99},
        {"server error", HttpAnswer(500, std::string(8, '\x01')), E_FAIL, 99},
        {"an answer far too long", HttpAnswer(200, std::string(1 << 20, '\x01')), E_FAIL, 99},
    };
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, [&](const auto&, auto& reply) { reply.Write(c.answer); });
        ZubK2PCloudStorageServiceAdapter adapter("cloud/a", "", server.BaseURL(), "");
        uint64_t size = 99;
        EXPECT_EQ(adapter.GetSize("dir\\f", size), c.expected) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        const std::string target = server.Received().back().Target();
        EXPECT_EQ(target.rfind("/api/k2p/v1/zub/filesize?", 0), 0u);
        EXPECT_EQ(Parameter(target, "zubUrl"), "cloud/a");
        EXPECT_EQ(Parameter(target, "filename"), "dir\\f");  // sizes send the name as given
    }
}

TEST(K2PAdapter, DownloadsStreamToTheFileAndLeaveNothingWhenTheyFail) {
    zubtest::TempDir dir;
    const struct {
        const char* name;
        int status;
        bool syncSucceeds;
        bool asyncSucceeds;
    } cases[] = {{"ok", 200, true, true}, {"partial content", 206, true, false}, {"not found", 404, false, false}};
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, [&](const auto&, auto& reply) { reply.Write(HttpAnswer(c.status, "payload")); });
        ZubK2PCloudStorageServiceAdapter adapter("", server.BaseURL(), "");
        const auto file = dir / (std::string(c.name) + ".bin");
        { std::ofstream(file) << "an older and longer content"; }
        int calls = 0;
        Status seen = ZubCloudStorageService::IN_PROGRESS;
        const auto callback = [&](const JexUnicodeString& name, Status status) {
            EXPECT_EQ(name.str(), "a\\b\\3");
            ++calls;
            seen = status;
        };
        EXPECT_EQ(SUCCEEDED(adapter.DownloadFile("a\\b\\3", file, callback)), c.syncSucceeds) << c.name;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen, c.syncSucceeds ? ZubCloudStorageService::SUCCEEDED : ZubCloudStorageService::FAILED);
        EXPECT_EQ(std::filesystem::exists(file), c.syncSucceeds) << c.name;
        if (c.syncSucceeds) {
            EXPECT_EQ(ReadFile(file), "payload");
        }
        EXPECT_EQ(Parameter(server.Received().back().Target(), "filename"), "a/b/3");
        EXPECT_EQ(Parameter(server.Received().back().Target(), "zubUrl"), "");

        const auto handle = adapter.DownloadFileAsync("a\\b\\3", file, callback);
        ASSERT_TRUE(handle);
        handle->Wait();
        EXPECT_EQ(handle->GetStatus(), c.asyncSucceeds ? ZubCloudStorageService::SUCCEEDED : ZubCloudStorageService::FAILED)
            << c.name;
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(std::filesystem::exists(file), c.asyncSucceeds) << c.name;
    }
}

TEST(K2PAdapter, OffersNoMoreThanTheServiceDoes) {
    ZubK2PCloudStorageServiceAdapter adapter("", "http://127.0.0.1:1", "");
    std::vector<JexUnicodeString> names;
    EXPECT_EQ(adapter.UploadFile("/x", "x"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.ListFiles(names), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.ListDirectories(names), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.RemoveFile("x"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.DeleteDirectory("x"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.RenameFile("x", "y"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.RenameDirectory("x", "y"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.CopyFile("x", "y"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    EXPECT_EQ(adapter.CopyDirectory("x", "y"), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    char buffer[4];
    EXPECT_EQ(adapter.DownloadFile("x", 0, 4, buffer, nullptr), ZUBPCCLOUDSTORAGE_E_NOTIMPL);
    const auto handle = adapter.DownloadFileAsync("x", 0, 4, buffer, nullptr);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->HasFailed());
    EXPECT_FALSE(handle->IsPending());
    EXPECT_FALSE(adapter.FileExists("x"));
    EXPECT_FALSE(adapter.DirectoryExists("x"));
    EXPECT_FALSE(adapter.DownloadFileAsync("", "/tmp/x", nullptr));
    EXPECT_FALSE(adapter.DownloadFileAsync("x", "", nullptr));
    EXPECT_EQ(adapter.CheckAndUpdateCookie(), S_FALSE);
}

TEST(K2PAdapter, DestructionEndsSlowDownloadsPromptly) {
    zubtest::TempDir dir;
    RawHttpServer server(Transport::Plain, [](const auto&, auto& reply) {
        if (reply.Sleep(60000)) reply.Write(HttpAnswer(200, "late"));
    });
    std::vector<std::shared_ptr<ZubCloudStorageService::AsyncHandle>> handles;
    std::atomic<int> failedCallbacks{0};
    auto adapter = std::make_unique<ZubK2PCloudStorageServiceAdapter>("", server.BaseURL(), "");
    for (int i = 0; i < 3 * static_cast<int>(ZubK2PCloudStorageServiceAdapter::kDownloadThreads); ++i) {
        handles.push_back(adapter->DownloadFileAsync("f/" + std::to_string(i), dir / std::to_string(i),
                                                     [&](const JexUnicodeString&, Status status) {
                                                         if (status == ZubCloudStorageService::FAILED) ++failedCallbacks;
                                                     }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    adapter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // the server takes 60 s
    for (const auto& h : handles) {
        EXPECT_FALSE(h->IsPending());
        EXPECT_TRUE(h->HasFailed());
    }
    EXPECT_EQ(failedCallbacks.load(), static_cast<int>(handles.size()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
