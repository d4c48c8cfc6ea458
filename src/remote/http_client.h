#pragma once
// Running one HTTP request: the client interface, its configuration and the factory that picks the
// transfer library.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/zubpc_export.h"
#include "remote/http_messages.h"

namespace zub::http {
enum TransferLibType : uint32_t {
    HOST_HTTP_CLIENT = 1,  // the host framework's HTTP client
};
}  // namespace zub::http

struct ZUBPC_API ZubHttpClientConfiguration {
    // Kept with the client, not read.
    uint32_t maxConnections = 0;
    uint32_t maxRetries = 0;
    uint32_t proxyPort = 0;
    bool keepAlive = true;
    // The connect timeout and the longest a transfer may go without receiving or sending a byte.
    uint32_t requestTimeoutMs = 30000;
    // A connect timeout of its own; 0 takes the request timeout.
    uint32_t connectTimeoutMs = 0;
    // 302 answers are followed (at most kMaxRedirects of them per request).
    bool followRedirects = true;
    // A body kept in memory (a request without data handler) may not be larger.
    uint64_t maxMemoryBodyBytes = 64ull << 20;
    // When set, a transfer ends as failed soon after the flag turns true. Not owned.
    const std::atomic<bool>* abortFlag = nullptr;

    static constexpr int kMaxRedirects = 10;
};

class ZUBPC_API ZubHttpClient {
public:
    ZubHttpClient() = default;
    explicit ZubHttpClient(const ZubHttpClientConfiguration& configuration) : m_configuration(configuration) {}
    virtual ~ZubHttpClient() = default;

    // The answer, or empty when the exchange failed (no answer, a refused redirect, a failed data
    // handler, a body over the limit). Blocks the caller until the body is received.
    virtual std::shared_ptr<ZubHttpResponse> Execute(std::shared_ptr<ZubHttpRequest> request) = 0;

    const ZubHttpClientConfiguration& GetConfiguration() const { return m_configuration; }

private:
    ZubHttpClient(const ZubHttpClient&) = default;
    ZubHttpClient(ZubHttpClient&&) = default;
    ZubHttpClient& operator=(const ZubHttpClient&) = default;
    ZubHttpClient& operator=(ZubHttpClient&&) = default;

    ZubHttpClientConfiguration m_configuration;
};

class ZUBPC_API ZubHttpClientFactory {
public:
    virtual ~ZubHttpClientFactory() = default;
    // A new client over the given transfer library; empty for a library that is not offered.
    static std::shared_ptr<ZubHttpClient> CreateHttpClient(const ZubHttpClientConfiguration& configuration,
                                                           const zub::http::TransferLibType& type);
};
