// The host's HTTP client against loopback servers: what it sends, what it accepts, and how it ends
// transfers that go wrong.
#include "host/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/loopback_server.h"

using zubtest::HttpAnswer;
using zubtest::RawHttpServer;
using Transport = RawHttpServer::Transport;

namespace {

struct Outcome {
    HRESULT sent = E_FAIL;
    HRESULT downloaded = E_FAIL;
    std::string status;
    std::string headers;
    std::string body;
};

// One exchange through the client's call sequence; the body goes to memory (at most `maxBytes`).
Outcome Exchange(const std::string& url, const char* method = "GET", const std::string& body = {},
                 std::vector<std::string> headerLines = {}, uint64_t maxBytes = 1 << 20, uint32_t idleMs = 0,
                 const std::atomic<bool>* abort = nullptr) {
    Outcome out;
    JexHttpClient client(nullptr, 1, 1);
    client.SetTimeouts(10000, idleMs);  // a loaded machine may be slow to connect
    client.SetAbortFlag(abort);
    if (FAILED(client.OpenRequest(method, url.c_str(), JexHttpClient::FLAG_KEEP_CONNECTION, nullptr))) return out;
    for (const std::string& line : headerLines) EXPECT_EQ(client.AddRequestHeader(line.c_str(), 0), S_OK) << line;
    out.sent = client.SendRequest(body.data(), body.size());
    if (FAILED(out.sent)) return out;
    char* text = nullptr;
    uint64_t length = 0;
    if (SUCCEEDED(client.QueryInfo(JexHttpClient::QUERY_STATUS_CODE, &text, &length))) out.status.assign(text, length);
    JexHttpFree(text);
    if (SUCCEEDED(client.QueryInfo(JexHttpClient::QUERY_RAW_HEADERS, &text, &length))) out.headers.assign(text, length);
    JexHttpFree(text);
    uint64_t size = 0;
    out.downloaded = client.Download(&size, &text, maxBytes);
    if (text) out.body.assign(text, size);
    JexHttpFree(text);
    return out;
}

RawHttpServer::Responder Answer(const std::string& bytes) {
    return [bytes](const RawHttpServer::Exchange&, RawHttpServer::Reply& reply) { reply.Write(bytes); };
}

}  // namespace

TEST(HostHttpClient, ExchangesStatusHeadersAndBodyOverHttpAndTrustedTls) {
    for (const Transport transport : {Transport::Plain, Transport::Tls}) {
        RawHttpServer server(transport, Answer(HttpAnswer(200, "hello", {"X-Case: Kept"})));
        const Outcome out = Exchange(server.BaseURL() + "/a/b?q=1", "GET", {}, {"X-Test: one"});
        ASSERT_EQ(out.sent, S_OK);
        EXPECT_EQ(out.status, "200");
        EXPECT_EQ(out.headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.headers;
        EXPECT_NE(out.headers.find("X-Case: Kept\r\n"), std::string::npos);
        EXPECT_EQ(out.downloaded, S_OK);
        EXPECT_EQ(out.body, "hello");
        const auto received = server.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].Target(), "/a/b?q=1");
        EXPECT_EQ(received[0].Header("x-test"), "one");
    }
}

TEST(HostHttpClient, SendsTheBodyOfPostPutAndPatchOnly) {
    const struct {
        const char* method;
        bool carriesBody;
    } cases[] = {{"POST", true}, {"PUT", true}, {"PATCH", true}, {"GET", false}, {"DELETE", false}};
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, Answer(HttpAnswer(200, "")));
        const Outcome out = Exchange(server.BaseURL() + "/x", c.method, "a=1&b=2");
        ASSERT_EQ(out.sent, S_OK) << c.method;
        const auto received = server.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].head.rfind(std::string(c.method) + " /x ", 0), 0u) << received[0].head;
        EXPECT_EQ(received[0].body, c.carriesBody ? "a=1&b=2" : "") << c.method;
    }
}

TEST(HostHttpClient, RefusesWhatMustNotBeSent) {
    JexHttpClient client(nullptr, 1, 1);
    for (const char* url : {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://127.0.0.1/a b", "http://127.0.0.1:99999/",
                            "file:///etc/passwd", "127.0.0.1/x"})
        EXPECT_EQ(client.OpenRequest("GET", url, 0, nullptr), E_INVALIDARG) << url;
    EXPECT_EQ(client.OpenRequest("BREW", "http://127.0.0.1/", 0, nullptr), E_INVALIDARG);
    ASSERT_EQ(client.OpenRequest("GET", "http://127.0.0.1/", 0, nullptr), S_OK);
    for (const char* line : {"X-A: 1\r\nX-B: 2", "X-A: 1\n", "no colon", ": empty name"})
        EXPECT_EQ(client.AddRequestHeader(line, 0), E_INVALIDARG) << line;
}

TEST(HostHttpClient, RefusesAServerItDoesNotTrust) {
    RawHttpServer server(Transport::UntrustedTls, Answer(HttpAnswer(200, "secret")));
    const Outcome out = Exchange(server.BaseURL() + "/");
    EXPECT_TRUE(FAILED(out.sent));
    EXPECT_TRUE(out.body.empty());
}

TEST(HostHttpClient, EndsTransfersThatGoWrong) {
    const std::string big(64 * 1024, 'x');
    const struct {
        const char* name;
        RawHttpServer::Responder responder;
        uint64_t maxBytes;
        bool sent;  // the status line and headers came
    } cases[] = {
        {"closed before the status line", [](const auto&, auto&) {}, 1 << 20, false},
        {"a status that is no number", Answer("HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"), 1 << 20, false},
        {"closed in the middle of the body",
         Answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part"), 1 << 20, true},
        {"a body over the memory limit", Answer(HttpAnswer(200, big)), 1024, true},
        {"silent for longer than the idle timeout",
         [](const auto&, auto& reply) {
             if (reply.Sleep(30000)) reply.Write(HttpAnswer(200, "late"));
         },
         1 << 20, false},
    };
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, c.responder);
        const auto start = std::chrono::steady_clock::now();
        const Outcome out = Exchange(server.BaseURL() + "/", "GET", {}, {}, c.maxBytes, 300);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;  // server: 30 s
        EXPECT_EQ(SUCCEEDED(out.sent), c.sent) << c.name;
        EXPECT_TRUE(FAILED(out.downloaded)) << c.name;
    }
}

TEST(HostHttpClient, StreamsTheBodyAndStopsWhenTheSinkFails) {
    const std::string body(300 * 1024, 'z');
    RawHttpServer server(Transport::Plain, Answer(HttpAnswer(200, body)));
    for (const bool fail : {false, true}) {
        JexHttpClient client(nullptr, 1, 1);
        ASSERT_EQ(client.OpenRequest("GET", (server.BaseURL() + "/").c_str(), 0, nullptr), S_OK);
        ASSERT_EQ(client.SendRequest(nullptr, 0), S_OK);
        std::string got;
        const JexHttpClient::BodySink sink = [&](const char* data, uint64_t size) {
            got.append(data, size);
            return !fail;
        };
        const HRESULT hr = client.Download(sink);
        if (fail) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_LT(got.size(), body.size());
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(got, body);
        }
    }
}

TEST(HostHttpClient, AnAbortFlagEndsAWaitingTransfer) {
    RawHttpServer server(Transport::Plain, [](const auto&, auto& reply) { reply.Sleep(30000); });
    std::atomic<bool> abort{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = Exchange(server.BaseURL() + "/", "GET", {}, {}, 1 << 20, 0, &abort);
    raiser.join();
    EXPECT_EQ(out.sent, E_ABORT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the server takes 30 s
}

TEST(HostHttpClient, TheCookieStoreAnswersCookiesByHostPathAndScheme) {
    RawHttpServer server(Transport::Tls, Answer(HttpAnswer(200, "", {"Set-Cookie: CASTGC=TGT-42; Path=/cas; Secure",
                                                                      "Set-Cookie: plain=1; Path=/"})));
    ASSERT_EQ(Exchange(server.BaseURL() + "/cas/login").downloaded, S_OK);
    const std::string origin = server.BaseURL();
    const struct {
        std::string url;
        const char* name;
        const char* expected;  // null: no cookie
    } cases[] = {
        {origin + "/cas/login", "CASTGC", "CASTGC=TGT-42"},
        {origin + "/cas", nullptr, nullptr},  // both apply; checked below
        {origin + "/", "CASTGC", nullptr},        // outside the cookie's path
        {origin + "/cascade", "CASTGC", nullptr},  // a path prefix is not a directory
        {"http://127.0.0.1:" + std::to_string(server.Port()) + "/cas/x", "CASTGC", nullptr},  // secure cookie, http
        {"https://localhost:" + std::to_string(server.Port()) + "/cas", "CASTGC", nullptr},   // another host
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        const int answer = JexGetCookie(c.url.c_str(), c.name, &text);
        const std::string got = text ? text : "";
        JexHttpFree(text);
        if (!c.name) {
            EXPECT_EQ(answer, 0);
            EXPECT_NE(got.find("CASTGC=TGT-42"), std::string::npos);
            EXPECT_NE(got.find("plain=1"), std::string::npos);
        } else if (c.expected) {
            EXPECT_EQ(answer, 0) << c.url;
            EXPECT_EQ(got, c.expected) << c.url;
        } else {
            EXPECT_EQ(answer, -1) << c.url << " " << got;
        }
    }
}
