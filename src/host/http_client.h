#pragma once
// The host's HTTP client: one request per object, created, driven and destroyed on one thread
// (connections are kept per thread between requests). The request is
// opened, its header lines added, sent with its body, its status and headers queried, and its body
// downloaded into memory (bounded) or streamed to a sink. Only http and https are spoken; TLS peer
// and host checks are always on (JexHttpAddCertificateAuthority trusts further authorities); no
// redirect is followed here. A transfer that goes quiet for longer than its idle timeout fails.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/hresult.h"

class JexHttpClient {
public:
    // Information codes of QueryInfo.
    static constexpr uint32_t QUERY_STATUS_CODE = 19;  // the status code as decimal text
    static constexpr uint32_t QUERY_RAW_HEADERS = 22;  // status line and header lines, each ended by CR LF
    // Flags of OpenRequest and AddRequestHeader; connections are kept and header values coalesced
    // whatever they say.
    static constexpr uint32_t FLAG_KEEP_CONNECTION = 0x400000;
    static constexpr uint32_t FLAG_COALESCE_WITH_COMMA = 0x40000000;

    // Receives the body piece by piece; answers false to end the transfer as failed.
    using BodySink = std::function<bool(const char* data, uint64_t size)>;

    JexHttpClient(const char* name, int, int);
    virtual ~JexHttpClient();
    JexHttpClient(const JexHttpClient&) = delete;
    JexHttpClient& operator=(const JexHttpClient&) = delete;

    // Set before SendRequest. A timeout of 0 keeps the default of 30 s.
    void SetTimeouts(uint32_t connectMs, uint32_t idleMs);
    // When set, the transfer ends as failed (E_ABORT) soon after the flag turns true.
    void SetAbortFlag(const std::atomic<bool>* abort);

    // S_OK, or E_INVALIDARG for a method or URL that is not usable (not http or https, user
    // information in the authority, control characters).
    HRESULT OpenRequest(const char* method, const char* url, uint32_t flags, void* reserved);
    // One header line "name: value"; a line holding CR, LF or NUL, or without a name, is refused.
    virtual HRESULT AddRequestHeader(const char* line, uint32_t flags);
    // Sends the request with its body (which may be empty) and waits for the status line and the
    // headers of the answer.
    HRESULT SendRequest(const void* body, uint64_t size);
    HRESULT CloseRequest();
    // A buffer allocated here that the caller frees with JexHttpFree, and its length in bytes.
    virtual HRESULT QueryInfo(uint32_t code, char** buffer, uint64_t* length);
    // The whole body in one buffer (null for an empty body) that the caller frees with JexHttpFree.
    // A body larger than maxBytes fails the transfer.
    HRESULT Download(uint64_t* size, char** data, uint64_t maxBytes);
    // Streams the body to the sink.
    HRESULT Download(const BodySink& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

void JexHttpFree(void* buffer);

// Trusts the certificate authorities of a PEM file in every TLS transfer started afterwards, besides
// the system's. For private authorities and for tests. S_OK, or E_FAIL when the file holds none.
HRESULT JexHttpAddCertificateAuthority(const char* pemFile);

// The cookies of the host's cookie store that a request to `url` would carry, as the text
// "name=value; name=value", limited to the cookie `name` when it is not null. The store keeps the
// cookies that answers to JexHttpClient requests set. 0 with the text (freed with JexHttpFree), or
// -1 when no cookie matches.
int JexGetCookie(const char* url, const char* name, char** text);
