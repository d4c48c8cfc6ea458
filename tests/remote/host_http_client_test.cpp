// The request executor over the host's client: statuses, headers, data handlers and the rules for
// following redirects.
#include "remote/host_http_client.h"

#include <gtest/gtest.h>

#include "host/loopback_server.h"

using zubtest::HttpAnswer;
using zubtest::RawHttpServer;
using Transport = RawHttpServer::Transport;

namespace {

std::shared_ptr<ZubHttpResponse> Exchange(const std::string& url, zub::http::Method method = zub::http::GET,
                                     bool follow = true, std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string* handled = nullptr) {
    ZubHttpClientConfiguration configuration;
    configuration.followRedirects = follow;
    configuration.requestTimeoutMs = 2000;
    auto client = ZubHttpClientFactory::CreateHttpClient(configuration, zub::http::HOST_HTTP_CLIENT);
    auto request = std::make_shared<ZubHttpRequest>(url.c_str(), method);
    for (const auto& [name, value] : headers) request->GetModifiableHeaders().AddHeader(name, value);
    if (method == zub::http::POST) request->SetStringContentBody(std::string("secret=1"));
    if (handled) {
        request->SetDataReceivedEventHandler([handled](const ZubHttpRequest*, ZubHttpResponse*, const char* data,
                                                       uint64_t size, uint64_t offset) {
            EXPECT_EQ(offset, handled->size());
            handled->append(data, size);
            return S_OK;
        });
    }
    return client->Execute(request);
}

// Answers /final with 200 "done" and every other target with a 302 to `location`.
RawHttpServer::Responder RedirectTo(std::string location, std::string body = {}) {
    return [location, body](const RawHttpServer::Exchange& e, RawHttpServer::Reply& reply) {
        if (e.Target().rfind("/final", 0) == 0) {
            reply.Write(HttpAnswer(200, "done"));
        } else {
            reply.Write(HttpAnswer(302, body, {"Location: " + location}));
        }
    };
}

}  // namespace

TEST(ZubHostHttpClient, FactoryOffersTheHostLibraryOnly) {
    EXPECT_TRUE(ZubHttpClientFactory::CreateHttpClient({}, zub::http::HOST_HTTP_CLIENT));
    EXPECT_FALSE(ZubHttpClientFactory::CreateHttpClient({}, static_cast<zub::http::TransferLibType>(2)));
    EXPECT_FALSE(ZubHostHttpClient().Execute(nullptr));
}

TEST(ZubHostHttpClient, ReadsStatusHeadersAndBody) {
    RawHttpServer server(Transport::Plain, [](const auto&, auto& reply) {
        reply.Write(HttpAnswer(201, "body", {"X-Mixed-Case: v", "content-TYPE: text/plain"}));
    });
    const auto response = Exchange(server.BaseURL() + "/p?q=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetResponseCode(), 201);
    EXPECT_EQ(response->GetHeaders().GetHeaderValue("X-Mixed-Case"), "v");
    EXPECT_EQ(response->GetContentType(), "text/plain");
    EXPECT_EQ(std::string(response->GetContentBody().begin(), response->GetContentBody().end()), "body");
    std::string handled;
    const auto streamed = Exchange(server.BaseURL() + "/p", zub::http::GET, true, {}, &handled);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(handled, "body");
    EXPECT_TRUE(streamed->GetContentBody().empty());
}

TEST(ZubHostHttpClient, FailsOnWhatIsNoAnswer) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"status above 599", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"no status line", ""},
    };
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, [&](const auto&, auto& reply) { reply.Write(c.answer); });
        EXPECT_FALSE(Exchange(server.BaseURL() + "/")) << c.name;
    }
    RawHttpServer failing(Transport::Plain, [](const auto&, auto& reply) { reply.Write(HttpAnswer(200, "abc")); });
    ZubHttpClientConfiguration configuration;
    auto request = std::make_shared<ZubHttpRequest>((failing.BaseURL() + "/").c_str(), zub::http::GET);
    request->SetDataReceivedEventHandler([](auto...) { return E_FAIL; });
    EXPECT_FALSE(ZubHostHttpClient(configuration).Execute(request));
    EXPECT_FALSE(Exchange("http://127.0.0.1:70000/"));
}

TEST(ZubHostHttpClient, FollowsRedirectsWithinLimits) {
    RawHttpServer other(Transport::Plain, RedirectTo("/final"));
    const std::string otherFinal = "http://localhost:" + std::to_string(other.Port()) + "/final";
    const struct {
        const char* name;
        std::string location;
        bool succeeds;
        const char* finalTarget;  // the last target the server saw
    } cases[] = {
        {"relative path", "../final?x=1", true, "/final?x=1"},
        {"absolute path", "/final", true, "/final"},
        {"dot segments", "/a/../final", true, "/final"},
        {"query only keeps the path", "?again", false, "/start/p?again"},
        {"a loop", "/loop", false, "/loop"},
        {"not http", "ftp://127.0.0.1/final", false, "/start/p"},
        {"a script", "javascript:alert(1)", false, "/start/p"},
        {"user information", "http://u:p@127.0.0.1/final", false, "/start/p"},
        {"port out of range", "http://127.0.0.1:65536/final", false, "/start/p"},
    };
    for (const auto& c : cases) {
        RawHttpServer server(Transport::Plain, RedirectTo(c.location));
        const auto response = Exchange(server.BaseURL() + "/start/p");
        EXPECT_EQ(static_cast<bool>(response), c.succeeds) << c.name;
        if (response) {
            EXPECT_EQ(response->GetResponseCode(), 200) << c.name;
            EXPECT_EQ(std::string(response->GetContentBody().begin(), response->GetContentBody().end()), "done");
        }
        const auto received = server.Received();
        ASSERT_FALSE(received.empty()) << c.name;
        EXPECT_EQ(received.back().Target(), c.finalTarget) << c.name;
        if (std::string(c.name) == "a loop") {
            EXPECT_EQ(received.size(), 1u + ZubHttpClientConfiguration::kMaxRedirects);
        }
    }
    // Another host: the request arrives there.
    RawHttpServer server(Transport::Plain, RedirectTo(otherFinal));
    ASSERT_TRUE(Exchange(server.BaseURL() + "/start"));
    EXPECT_EQ(other.Requests(), 1);
}

TEST(ZubHostHttpClient, DropsCredentialsWhenTheOriginChanges) {
    RawHttpServer target(Transport::Plain, RedirectTo("/final"));
    const std::string sameHost = "http://127.0.0.1:" + std::to_string(target.Port()) + "/final";
    const std::string otherHost = "http://localhost:" + std::to_string(target.Port()) + "/final";
    // From a server's own origin to the target: another port or another host.
    for (const std::string& location : {sameHost, otherHost}) {
        RawHttpServer server(Transport::Plain, RedirectTo(location));
        ASSERT_TRUE(Exchange(server.BaseURL() + "/start", zub::http::GET, true,
                        {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Other", "o"}}));
        const auto seen = target.Received().back();
        EXPECT_EQ(seen.Header("authorization"), "");
        EXPECT_EQ(seen.Header("cookie"), "");
        EXPECT_EQ(seen.Header("x-other"), "o");
    }
    // Within one origin they stay.
    ASSERT_TRUE(Exchange(target.BaseURL() + "/start", zub::http::GET, true, {{"Authorization", "Bearer t"}}));
    EXPECT_EQ(target.Received().back().Header("authorization"), "Bearer t");
}

TEST(ZubHostHttpClient, NeverFollowsFromHttpsToHttp) {
    RawHttpServer plain(Transport::Plain, RedirectTo("/final"));
    RawHttpServer secure(Transport::Tls, RedirectTo(plain.BaseURL() + "/final"));
    EXPECT_FALSE(Exchange(secure.BaseURL() + "/start"));
    EXPECT_EQ(plain.Requests(), 0);
}

TEST(ZubHostHttpClient, ARedirectBodyNeverReachesTheHandler) {
    RawHttpServer server(Transport::Plain, RedirectTo("/final", "redirect garbage"));
    std::string handled;
    ASSERT_TRUE(Exchange(server.BaseURL() + "/start", zub::http::GET, true, {}, &handled));
    EXPECT_EQ(handled, "done");
}

TEST(ZubHostHttpClient, APostFollowedBecomesAGetWithoutBody) {
    RawHttpServer server(Transport::Plain, RedirectTo("/final"));
    ASSERT_TRUE(Exchange(server.BaseURL() + "/start", zub::http::POST));
    const auto received = server.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, "secret=1");
    EXPECT_EQ(received[1].head.rfind("GET /final ", 0), 0u);
    EXPECT_EQ(received[1].body, "");
}

TEST(ZubHostHttpClient, WithoutFollowingARedirectIsTheAnswer) {
    RawHttpServer server(Transport::Plain, [](const auto&, auto& reply) {
        reply.Write(HttpAnswer(302, "moved", {"LOCATION: /elsewhere"}));
    });
    const auto response = Exchange(server.BaseURL() + "/", zub::http::GET, false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetResponseCode(), 302);
    EXPECT_EQ(response->GetHeaders().GetHeaderValueIgnoringCase("location"), "/elsewhere");
    EXPECT_EQ(std::string(response->GetContentBody().begin(), response->GetContentBody().end()), "moved");
    RawHttpServer bare(Transport::Plain, [](const auto&, auto& reply) { reply.Write(HttpAnswer(302, "")); });
    const auto noLocation = Exchange(bare.BaseURL() + "/");
    ASSERT_TRUE(noLocation);
    EXPECT_EQ(noLocation->GetResponseCode(), 302);
    EXPECT_EQ(bare.Requests(), 1);
}
