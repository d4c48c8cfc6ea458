#include "remote/host_http_client.h"

#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "host/http_client.h"
#include "remote/redirect_target.h"

namespace {

constexpr zub::http::ResponseCode kFound = 302;

const char* MethodText(zub::http::Method method) {
    switch (method) {
        case zub::http::GET: return "GET";
        case zub::http::POST: return "POST";
        case zub::http::DELETE: return "DELETE";
        case zub::http::PUT: return "PUT";
        case zub::http::HEAD: return "HEAD";
        case zub::http::PATCH: return "PATCH";
    }
    return nullptr;
}

bool SendsBody(zub::http::Method method) {
    return method == zub::http::POST || method == zub::http::PUT || method == zub::http::PATCH;
}

// Frees a buffer that the host allocated.
struct HostBuffer {
    char* data = nullptr;
    uint64_t size = 0;
    ~HostBuffer() { JexHttpFree(data); }
    std::string_view text() const { return {data, static_cast<size_t>(size)}; }
};

// A status is a number from 100 to 599 and nothing else.
bool ParseStatus(std::string_view text, zub::http::ResponseCode& code) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 100 || value > 599) return false;
    code = value;
    return true;
}

// The header lines of an answer, each without its CR; false when none holds a ":".
bool ParseHeaders(std::string_view raw, ZubHttpHeader& headers) {
    bool any = false;
    for (size_t start = 0; start < raw.size();) {
        const size_t end = std::min(raw.find('\n', start), raw.size());
        std::string line(raw.substr(start, end - start));
        start = end + 1;
        if (line.find(':') == std::string::npos) continue;
        std::erase(line, '\r');
        headers.AddHeader(line);
        any = true;
    }
    return any;
}

bool IsRedirect(zub::http::ResponseCode code) { return code >= 300 && code < 400; }

HRESULT SendHeaders(JexHttpClient& host, const ZubHttpHeader& headers) {
    for (const auto& [name, value] : headers.GetMap()) {
        // ZubHttpHeader keeps no line breaks; a ":" in a name would move the split of the line.
        if (name.empty() || name.find(':') != std::string::npos) return E_FAIL;
        ZUB_RETURN_IF_FAILED(host.AddRequestHeader((name + ": " + value).c_str(), JexHttpClient::FLAG_COALESCE_WITH_COMMA));
    }
    return S_OK;
}

// The request that a followed redirect sends to `next`.
std::shared_ptr<ZubHttpRequest> RedirectedRequest(const ZubHttpRequest& current, const URL& next) {
    auto request = std::make_shared<ZubHttpRequest>(current);
    if (!zubremote::SameOrigin(current.GetURL(), next)) {
        request->GetModifiableHeaders().RemoveHeaderIgnoringCase(ZubHttpHeader::AUTHORIZATION);
        request->GetModifiableHeaders().RemoveHeaderIgnoringCase(ZubHttpHeader::COOKIE);
    }
    if (SendsBody(current.GetMethod())) {
        // What browsers and the usual clients do: the body is not sent on to the new place.
        request->SetMethod(zub::http::GET);
        request->SetStringContentBody(std::string());
        request->GetModifiableHeaders().RemoveHeaderIgnoringCase(ZubHttpHeader::CONTENT_TYPE);
    }
    request->SetURL(next);
    return request;
}

}  // namespace

std::shared_ptr<ZubHttpClient> ZubHttpClientFactory::CreateHttpClient(const ZubHttpClientConfiguration& configuration,
                                                                       const zub::http::TransferLibType& type) {
    if (type != zub::http::HOST_HTTP_CLIENT) return nullptr;
    return std::make_shared<ZubHostHttpClient>(configuration);
}

std::shared_ptr<ZubHttpResponse> ZubHostHttpClient::Execute(std::shared_ptr<ZubHttpRequest> request) {
    if (!request) return nullptr;
    auto response = std::make_shared<ZubHttpResponse>(request);
    std::shared_ptr<ZubHttpRequest> current = request;
    for (int redirects = 0;; ++redirects) {
        if (FAILED(Transfer(*current, *response, current->GetURL()))) return nullptr;
        if (response->GetResponseCode() != kFound || !GetConfiguration().followRedirects) return response;
        const std::string location = response->GetHeaders().GetHeaderValueIgnoringCase("location");
        if (location.empty()) return response;
        URL next;
        if (redirects == ZubHttpClientConfiguration::kMaxRedirects ||
            !zubremote::ResolveRedirect(current->GetURL(), location, next))
            return nullptr;
        if (current->GetURL().GetScheme() == zub::http::HTTPS && next.GetScheme() != zub::http::HTTPS) return nullptr;
        current = RedirectedRequest(*current, next);
        response->GetUnderlyingStream().clear();
    }
}

HRESULT ZubHostHttpClient::Transfer(const ZubHttpRequest& request, ZubHttpResponse& response, const URL& url) const {
    const ZubHttpClientConfiguration& config = GetConfiguration();
    const char* method = MethodText(request.GetMethod());
    if (!method || !url.IsValid()) return E_FAIL;
    JexHttpClient host(nullptr, 1, 1);
    host.SetTimeouts(config.connectTimeoutMs ? config.connectTimeoutMs : config.requestTimeoutMs, config.requestTimeoutMs);
    host.SetAbortFlag(config.abortFlag);
    if (FAILED(host.OpenRequest(method, url.GetURLString(true).c_str(), JexHttpClient::FLAG_KEEP_CONNECTION, nullptr)))
        return E_FAIL;
    if (FAILED(SendHeaders(host, request.GetHeaders()))) return E_FAIL;
    const std::string body = SendsBody(request.GetMethod()) ? request.GetStringContentBody() : std::string();
    if (FAILED(host.SendRequest(body.data(), body.size()))) return E_FAIL;
    if (request.GetMethod() == zub::http::POST && FAILED(host.CloseRequest())) return E_FAIL;

    HostBuffer status, raw;
    zub::http::ResponseCode code = -1;
    if (FAILED(host.QueryInfo(JexHttpClient::QUERY_STATUS_CODE, &status.data, &status.size)) ||
        !ParseStatus(status.text(), code))
        return E_FAIL;
    ZubHttpHeader headers;
    if (FAILED(host.QueryInfo(JexHttpClient::QUERY_RAW_HEADERS, &raw.data, &raw.size)) || !ParseHeaders(raw.text(), headers))
        return E_FAIL;
    response.SetResponseCode(code);
    response.GetHeaders() = std::move(headers);

    const auto& handler = request.GetDataReceivedEventHandler();
    // The body of a redirect is not the resource: it never reaches a handler, and is only kept
    // (bounded) for a caller that reads the redirect itself.
    if (IsRedirect(code) && (handler || config.followRedirects)) return S_OK;
    if (handler) {
        uint64_t offset = 0;
        const JexHttpClient::BodySink sink = [&](const char* data, uint64_t size) {
            const bool ok = SUCCEEDED(handler(&request, &response, data, size, offset));
            offset += size;
            return ok;
        };
        return SUCCEEDED(host.Download(sink)) ? S_OK : E_FAIL;
    }
    HostBuffer content;
    if (FAILED(host.Download(&content.size, &content.data, config.maxMemoryBodyBytes))) return E_FAIL;
    if (content.size && content.data) response.GetUnderlyingStream().assign(content.data, content.data + content.size);
    return S_OK;
}
