#pragma once
// What travels over HTTP: header sets, requests, responses and cookie records. The request executor
// (host_http_client.h) reads requests and fills responses.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "remote/url.h"

namespace zub::http {
enum Method : uint32_t {
    GET = 0,
    POST = 1,
    DELETE = 2,
    PUT = 3,
    HEAD = 4,
    PATCH = 5,
};
// The numeric status of an answer; -1 while none was received.
using ResponseCode = int32_t;
}  // namespace zub::http

// Header fields by name. Names are kept as written and matched exactly, except by
// GetHeaderValueIgnoringCase. A name or value holding CR, LF or NUL is refused (not stored): it
// would let a value start a header line of its own.
class ZUBPC_API ZubHttpHeader {
public:
    static constexpr const char* ACCEPT = "accept";
    static constexpr const char* ACCEPT_CHAR_SET = "accept-charset";
    static constexpr const char* ACCEPT_ENCODING = "accept-encoding";
    static constexpr const char* AUTHORIZATION = "authorization";
    static constexpr const char* AWS_AUTHORIZATION = "authorization";
    static constexpr const char* COOKIE = "cookie";
    static constexpr const char* CONTENT_ENCODING = "content-encoding";
    static constexpr const char* CONTENT_LENGTH = "content-length";
    static constexpr const char* CONTENT_TYPE = "content-type";
    static constexpr const char* DATE = "date";
    static constexpr const char* HOST = "host";
    static constexpr const char* TRANSFER_ENCODING = "transfer-encoding";
    static constexpr const char* USER_AGENT = "user-agent";
    static constexpr const char* VIA = "via";

    ZubHttpHeader() = default;
    ZubHttpHeader(const ZubHttpHeader&) = default;
    ZubHttpHeader(ZubHttpHeader&&) = default;
    ZubHttpHeader& operator=(const ZubHttpHeader&) = default;
    ZubHttpHeader& operator=(ZubHttpHeader&&) = default;
    virtual ~ZubHttpHeader() = default;

    // Replaces an earlier value of the name.
    virtual void AddHeader(const std::string& name, const std::string& value);
    // "name:value": the name before the first ":" as it stands, the value without its leading
    // blanks, tabs, CR and LF. A line without ":" adds nothing.
    virtual void AddHeader(const std::string& line);
    virtual void AddHeaders(const std::unordered_map<std::string, std::string>& headers);
    virtual void AddHeaders(const std::vector<std::string>& lines);
    virtual bool RemoveHeader(const std::string& name);
    virtual const std::unordered_map<std::string, std::string>& GetMap() const { return m_headers; }
    // "" when the name is absent.
    virtual std::string GetHeaderValue(const std::string& name) const;
    virtual bool IsEmpty() const { return m_headers.empty(); }

    // The value of the first field whose name equals `name` without regard to ASCII case.
    std::string GetHeaderValueIgnoringCase(const std::string& name) const;
    // Removes every field whose name equals `name` without regard to ASCII case.
    void RemoveHeaderIgnoringCase(const std::string& name);

private:
    std::unordered_map<std::string, std::string> m_headers;
};

class ZubHttpResponse;

class ZUBPC_API ZubHttpRequest {
public:
    // Receives the downloaded body in pieces, in order: (request, response, data, size, offset of
    // the piece in the body). A failure ends the transfer as failed.
    using DataReceivedEventHandler =
        std::function<HRESULT(const ZubHttpRequest*, ZubHttpResponse*, const char*, uint64_t, uint64_t)>;

    ZubHttpRequest() = default;  // GET of the default URL
    ZubHttpRequest(URL&& url, zub::http::Method method) : m_url(std::move(url)), m_method(method) {}
    ZubHttpRequest(const URL& url, zub::http::Method method) : m_url(url), m_method(method) {}
    ZubHttpRequest(const char* url, zub::http::Method method) : m_url(url), m_method(method) {}

    virtual const ZubHttpHeader& GetHeaders() const { return m_headers; }
    virtual void SetStringContentBody(std::string&& body) { m_body = std::move(body); }
    virtual void SetStringContentBody(std::string& body) { m_body = body; }
    virtual std::string GetStringContentBody() const { return m_body; }
    virtual URL GetURL() const { return m_url; }
    virtual void SetURL(const URL& url) { m_url = url; }
    virtual zub::http::Method GetMethod() const { return m_method; }
    virtual void SetMethod(zub::http::Method method) { m_method = method; }
    virtual void SetDataReceivedEventHandler(DataReceivedEventHandler&& handler) { m_handler = std::move(handler); }
    virtual void SetDataReceivedEventHandler(const DataReceivedEventHandler& handler) { m_handler = handler; }
    virtual const DataReceivedEventHandler& GetDataReceivedEventHandler() const { return m_handler; }

    virtual ~ZubHttpRequest() = default;

    // The headers to change before the request is sent.
    ZubHttpHeader& GetModifiableHeaders() { return m_headers; }

private:
    URL m_url;
    ZubHttpHeader m_headers;
    zub::http::Method m_method = zub::http::GET;
    std::string m_body;
    DataReceivedEventHandler m_handler;
};

class ZUBPC_API ZubHttpResponse {
public:
    explicit ZubHttpResponse(std::shared_ptr<const ZubHttpRequest> request) : m_request(std::move(request)) {}
    virtual ~ZubHttpResponse() = default;

    virtual const std::shared_ptr<const ZubHttpRequest>& GetOriginatingRequest() const { return m_request; }
    virtual void SetOriginatingRequest(std::shared_ptr<const ZubHttpRequest> request) { m_request = std::move(request); }
    virtual ZubHttpHeader& GetHeaders() { return m_headers; }
    virtual zub::http::ResponseCode GetResponseCode() const { return m_code; }
    virtual void SetResponseCode(zub::http::ResponseCode code) { m_code = code; }
    // The "content-type" field, its name matched without regard to case.
    virtual std::string GetContentType() const { return m_headers.GetHeaderValueIgnoringCase(ZubHttpHeader::CONTENT_TYPE); }
    virtual const std::vector<uint8_t>& GetContentBody() const { return m_body; }
    virtual void SetContentType(const std::string& type) { m_headers.AddHeader(ZubHttpHeader::CONTENT_TYPE, type); }

    std::vector<uint8_t>& GetUnderlyingStream() { return m_body; }

private:
    std::shared_ptr<const ZubHttpRequest> m_request;
    zub::http::ResponseCode m_code = -1;
    ZubHttpHeader m_headers;
    std::vector<uint8_t> m_body;
};

class ZUBPC_API ZubHttpCookie {
public:
    ZubHttpCookie() = default;
    // The third text is not kept; the path is "/".
    ZubHttpCookie(const std::string& name, const std::string& value, const std::string& unused, const std::string& domain,
                  bool httpOnly, bool secure, bool subdomains, int32_t expire);

    const std::string& GetDomain() const { return m_domain; }
    const std::string& GetPath() const { return m_path; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetValue() const { return m_value; }
    int32_t GetExpire() const { return m_expire; }
    bool IsHttpOnly() const { return m_httpOnly; }
    bool IsSecure() const { return m_secure; }
    bool HasSubdomains() const { return m_subdomains; }
    void SetDomain(const std::string& domain) { m_domain = domain; }
    void SetPath(const std::string& path) { m_path = path; }
    void SetName(const std::string& name) { m_name = name; }
    void SetValue(const std::string& value) { m_value = value; }
    void SetExpire(int32_t expire) { m_expire = expire; }
    void SetHttpOnly(bool httpOnly) { m_httpOnly = httpOnly; }
    void SetSecure(bool secure) { m_secure = secure; }
    void SetSubdomains(bool subdomains) { m_subdomains = subdomains; }

private:
    std::string m_domain;
    std::string m_path = "/";
    std::string m_name;
    std::string m_value;
    bool m_httpOnly = true;
    bool m_secure = true;
    bool m_subdomains = false;
    int32_t m_expire = 0;
};
