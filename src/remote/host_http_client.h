#pragma once
// The HTTP client over the host's JexHttpClient: one host transfer per exchange, on the caller's
// thread, so one client may run requests from several threads at once.
//
// Redirects (302) are followed at most ZubHttpClientConfiguration::kMaxRedirects times: the
// "Location" is resolved against the request (a relative one included) and must be http or https;
// https never leads to http; the authorization and cookie fields are dropped when scheme, host or
// port change; a POST becomes a GET without body; the body of a redirect is never handed to the data
// handler.
#include "remote/http_client.h"

class ZUBPC_API ZubHostHttpClient : public ZubHttpClient {
public:
    using ZubHttpClient::ZubHttpClient;
    std::shared_ptr<ZubHttpResponse> Execute(std::shared_ptr<ZubHttpRequest> request) override;

private:
    HRESULT Transfer(const ZubHttpRequest& request, ZubHttpResponse& response, const URL& url) const;
};
