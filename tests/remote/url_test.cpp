#include "remote/url.h"

#include <gtest/gtest.h>

TEST(URL, ParsesItsParts) {
    const struct {
        const char* text;
        zub::http::Scheme scheme;
        const char* authority;
        uint16_t port;
        const char* path;
        const char* query;
        const char* rendered;
    } cases[] = {
        {"https://h:8443/a/b/?x=1&y=2", zub::http::HTTPS, "h", 8443, "/a/b/", "?x=1&y=2", "https://h:8443/a/b/?x=1&y=2"},
        {"http://[::1]:8080/x", zub::http::HTTP, "[::1]", 8080, "/x", "", "http://[::1]:8080/x"},
        {"https://h", zub::http::HTTPS, "h", 443, "/", "", "https://h"},
        {"http://h/", zub::http::HTTP, "h", 80, "/", "", "http://h"},
        {"http://h/?a=1", zub::http::HTTP, "h", 80, "/", "?a=1", "http://h?a=1"},
        {"http://h:443/p", zub::http::HTTP, "h", 443, "/p", "", "http://h:443/p"},
        {"https://h:443/p", zub::http::HTTPS, "h", 443, "/p", "", "https://h/p"},
        {"h/p", zub::http::HTTP, "h", 80, "/p", "", "http://h/p"},
        {"http://h/a//b", zub::http::HTTP, "h", 80, "/a/b", "", "http://h/a/b"},
        {"http://h/a b+c", zub::http::HTTP, "h", 80, "/a b+c", "", "http://h/a%20b%2Bc"},
    };
    for (const auto& c : cases) {
        const URL url(c.text);
        EXPECT_EQ(url.GetScheme(), c.scheme) << c.text;
        EXPECT_EQ(url.GetAuthority(), c.authority) << c.text;
        EXPECT_EQ(url.GetPort(), c.port) << c.text;
        EXPECT_EQ(url.GetPath(), c.path) << c.text;
        EXPECT_EQ(url.GetQueryString(), c.query) << c.text;
        EXPECT_EQ(url.GetURLString(true), c.rendered) << c.text;
        EXPECT_TRUE(url.IsValid()) << c.text;
    }
}

TEST(URL, RefusesWhatCannotBeSentSafely) {
    for (const char* text : {"http://h:65536/x", "http://h:99999999999999999999/", "http://user@h/x",
                             "http://user:pw@h/x", "http://a b/", "http:///x", "http://[::1/x"})
        EXPECT_FALSE(URL(text).IsValid()) << text;
    EXPECT_TRUE(URL("http://h:65535/x").IsValid());
}

TEST(URL, AssignmentKeepsWhatTheTextDoesNotGive) {
    URL url("http://h:8080/p?q=1");
    url = "http://x/y";
    EXPECT_EQ(url.GetAuthority(), "x");
    EXPECT_EQ(url.GetPath(), "/y");
    EXPECT_EQ(url.GetPort(), 8080);
    EXPECT_EQ(url.GetQueryString(), "?q=1");
    url = "https://x/y";  // a default port follows the scheme
    URL plain("http://x/");
    plain = "https://x/";
    EXPECT_EQ(plain.GetPort(), 443);
}

TEST(URL, SchemesMoveDefaultPorts) {
    URL url("http://h/");
    url.SetScheme(zub::http::HTTPS);
    EXPECT_EQ(url.GetPort(), 443);
    url.SetPort(9000);
    url.SetScheme(zub::http::HTTP);
    EXPECT_EQ(url.GetPort(), 9000);
    url.SetScheme(static_cast<zub::http::Scheme>(7));
    EXPECT_EQ(url.GetScheme(), zub::http::HTTP);
}

TEST(URL, EncodesPathsAndComponents) {
    URL url("http://h/");
    url.SetPath("a:b@c/x y");
    EXPECT_EQ(url.GetURLEncodedPathRFC3986(), "/a:b@c/x%20y");
    EXPECT_EQ(url.GetURLEncodedPath(), "/a%3Ab%40c/x%20y");
    EXPECT_EQ(URL::URLEncodePath("a b/c"), "a%20b/c");
    EXPECT_EQ(URL::URLEncodePath("/a/"), "/a/");
    EXPECT_EQ(URL::URLEncodePath(""), "");
    EXPECT_EQ(URL::URLEncodePathRFC3986("a/b"), "/a/b");
    EXPECT_EQ(URL::URLEncodePathRFC3986("a;b+"), "/a%3Bb%2B");
    EXPECT_EQ(URL::EncodeComponent(std::string("\xC3\xA9/~", 4)), "%C3%A9%2F~");
    EXPECT_EQ(URL::Decode("%41+%zz%4"), "A %zz%4");
}

TEST(URL, QueryParameters) {
    URL url("http://h/p");
    url.AddQueryStringParameter("a b", "x/y");
    EXPECT_EQ(url.GetQueryString(), "?a%20b=x%2Fy");
    url.AddQueryStringParameter("c", "");
    EXPECT_EQ(url.GetFormParameters(), "a%20b=x%2Fy&c=");

    url.SetQueryString("b=2&a=1&b=1&&a=1&flag");
    const auto pairs = url.GetQueryStringParameters(false);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", ""}, {"a", "1"}, {"a", "1"}, {"b", "1"}, {"b", "2"}, {"flag", ""}};
    const std::vector<std::pair<std::string, std::string>> got(pairs.begin(), pairs.end());
    EXPECT_EQ(got, expected);
    url.SetQueryString("?n=a%20b+c");
    EXPECT_EQ(url.GetQueryStringParameters(true).begin()->second, "a b c");
    EXPECT_EQ(url.GetQueryStringParameters(false).begin()->second, "a%20b+c");

    url.SetQueryString("?b=2&a=1&b=1");
    url.CanonicalizeQueryString();
    EXPECT_EQ(url.GetQueryString(), "?a=1&b=1&b=2");
    url.SetQueryString("?abc");
    url.CanonicalizeQueryString();
    EXPECT_EQ(url.GetQueryString(), "?abc");
    url.SetQueryString("");
    EXPECT_TRUE(url.GetQueryStringParameters(true).empty());
    EXPECT_EQ(url.GetFormParameters(), "");
}

TEST(URL, ComparesWithoutThePort) {
    EXPECT_EQ(URL("http://h:1/p?q"), URL("http://h:2/p?q"));
    EXPECT_EQ(URL("http://h/p/"), "http://h/p/");
    EXPECT_NE(URL("http://h/p"), "http://h/p/");
    EXPECT_NE(URL("http://h/p"), "https://h/p");
    EXPECT_NE(URL("http://h/p?a"), URL("http://h/p?b"));
}
