#include "remote/http_messages.h"

#include <gtest/gtest.h>

TEST(ZubHttpHeader, ParsesLinesAndKeepsNamesAsWritten) {
    ZubHttpHeader headers;
    headers.AddHeader("Location:  /x");
    EXPECT_EQ(headers.GetHeaderValue("Location"), "/x");
    EXPECT_EQ(headers.GetHeaderValue("location"), "");
    EXPECT_EQ(headers.GetHeaderValueIgnoringCase("location"), "/x");
    headers.AddHeader("no colon here");
    headers.AddHeader("a:");
    EXPECT_EQ(headers.GetMap().size(), 2u);
    EXPECT_EQ(headers.GetHeaderValue("a"), "");
    headers.AddHeader("b: \t");
    EXPECT_EQ(headers.GetHeaderValue("b"), " \t");  // a value of blanks only stays as it is
    headers.AddHeaders(std::unordered_map<std::string, std::string>{{"c", "  spaced"}});
    EXPECT_EQ(headers.GetHeaderValue("c"), "spaced");
    headers.AddHeaders(std::vector<std::string>{"d: 1", "d: 2"});
    EXPECT_EQ(headers.GetHeaderValue("d"), "2");
    EXPECT_TRUE(headers.RemoveHeader("d"));
    EXPECT_FALSE(headers.RemoveHeader("d"));
    headers.RemoveHeaderIgnoringCase("LOCATION");
    EXPECT_EQ(headers.GetHeaderValueIgnoringCase("location"), "");
}

TEST(ZubHttpHeader, RefusesLineBreaksAndNul) {
    ZubHttpHeader headers;
    headers.AddHeader("X-Injected", "1\r\nSet-Cookie: evil=1");
    headers.AddHeader("X-Bad\nName", "1");
    headers.AddHeader(std::string("X-Nul", 5), std::string("a\0b", 3));
    headers.AddHeader("x: \r\n");
    EXPECT_TRUE(headers.IsEmpty());
}

TEST(ZubHttpResponse, StartsEmptyAndReadsItsContentType) {
    ZubHttpResponse response(std::make_shared<ZubHttpRequest>("http://h/x", zub::http::POST));
    EXPECT_EQ(response.GetResponseCode(), -1);
    EXPECT_TRUE(response.GetContentBody().empty());
    EXPECT_EQ(response.GetContentType(), "");
    response.SetContentType("text/plain");
    EXPECT_EQ(response.GetHeaders().GetHeaderValue("content-type"), "text/plain");
    response.GetHeaders() = ZubHttpHeader();
    response.GetHeaders().AddHeader("Content-Type", "application/json");
    EXPECT_EQ(response.GetContentType(), "application/json");
    EXPECT_EQ(response.GetOriginatingRequest()->GetMethod(), zub::http::POST);
    EXPECT_EQ(response.GetOriginatingRequest()->GetURL(), "http://h/x");
}

TEST(ZubHttpRequest, DefaultsAndCopies) {
    ZubHttpRequest request;
    EXPECT_EQ(request.GetMethod(), zub::http::GET);
    EXPECT_EQ(request.GetStringContentBody(), "");
    EXPECT_FALSE(request.GetDataReceivedEventHandler());
    std::string body = "x=1";
    request.SetStringContentBody(body);
    request.GetModifiableHeaders().AddHeader("a", "1");
    const ZubHttpRequest copy = request;
    EXPECT_EQ(copy.GetStringContentBody(), "x=1");
    EXPECT_EQ(copy.GetHeaders().GetHeaderValue("a"), "1");
}

TEST(ZubHttpCookie, DefaultsAndFullConstruction) {
    const ZubHttpCookie plain;
    EXPECT_EQ(plain.GetPath(), "/");
    EXPECT_TRUE(plain.IsHttpOnly());
    EXPECT_TRUE(plain.IsSecure());
    EXPECT_FALSE(plain.HasSubdomains());
    EXPECT_EQ(plain.GetExpire(), 0);
    const ZubHttpCookie full("n", "v", "ignored", "example.test", false, false, true, 99);
    EXPECT_EQ(full.GetName(), "n");
    EXPECT_EQ(full.GetValue(), "v");
    EXPECT_EQ(full.GetDomain(), "example.test");
    EXPECT_EQ(full.GetPath(), "/");
    EXPECT_FALSE(full.IsHttpOnly());
    EXPECT_TRUE(full.HasSubdomains());
    EXPECT_EQ(full.GetExpire(), 99);
}
