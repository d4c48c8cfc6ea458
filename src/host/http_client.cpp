#include "host/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/http_share.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultTimeoutMs = 30000;
// Longest wait between two looks at the abort flag.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// Status and header lines of one answer; a server that sends more is refused.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

bool HasControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

// An absolute http or https URL without user information.
bool IsUsableURL(const char* url) {
    if (!url || HasControlBytes(url)) return false;
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool usable = false;
    char* scheme = nullptr;
    char* user = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
        usable = web && curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER;
    }
    curl_free(scheme);
    curl_free(user);
    curl_url_cleanup(parsed);
    return usable;
}

char* CopyOut(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

}  // namespace

struct JexHttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool attached = false;  // the easy handle is in the multi handle
    bool opened = false;
    bool sent = false;
    bool sendsBody = false;
    std::string body;
    uint32_t connectMs = kDefaultTimeoutMs;
    uint32_t idleMs = kDefaultTimeoutMs;
    const std::atomic<bool>* abort = nullptr;

    // Filled while the transfer runs, on the caller's thread (inside curl_multi_perform).
    std::string rawHeaders;
    bool headersDone = false;
    bool headerOverflow = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    const BodySink* sink = nullptr;
    bool sinkFailed = false;
    Clock::time_point lastActivity;
    Clock::time_point started;
    bool connected = false;  // the request is on its way: the idle timeout applies from here on
    curl_off_t seenDown = 0;
    curl_off_t seenUp = 0;

    bool Aborted() const { return abort && abort->load(std::memory_order_relaxed); }
    HRESULT Drive(bool untilHeaders);
    HRESULT Finished() const;
    bool Quiet();

    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
};

size_t JexHttpClient::Impl::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const std::string_view line(data, size * count);
    impl.lastActivity = Clock::now();
    // Each status line starts a new answer (an interim 1xx answer comes before the final one).
    if (line.rfind("HTTP/", 0) == 0) {
        impl.rawHeaders.clear();
        impl.headersDone = false;
    }
    if (impl.rawHeaders.size() + line.size() > kMaxHeaderBytes) {
        impl.headerOverflow = true;
        return 0;
    }
    impl.rawHeaders.append(line);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(impl.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 || code == 0) impl.headersDone = true;
    }
    return line.size();
}

size_t JexHttpClient::Impl::OnBody(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    impl.lastActivity = Clock::now();
    impl.headersDone = true;
    // Until a sink is given the body waits inside the library (SendRequest has returned).
    if (!impl.sink) return CURL_WRITEFUNC_PAUSE;
    if (!(*impl.sink)(data, size * count)) {
        impl.sinkFailed = true;
        return 0;
    }
    return size * count;
}

int JexHttpClient::Impl::OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.Aborted()) return 1;
    if (down != impl.seenDown || up != impl.seenUp) {
        impl.seenDown = down;
        impl.seenUp = up;
        impl.lastActivity = Clock::now();
    }
    return 0;
}

HRESULT JexHttpClient::Impl::Finished() const {
    if (Aborted()) return E_ABORT;
    return result == CURLE_OK && !sinkFailed && !headerOverflow ? S_OK : E_FAIL;
}

// True once the transfer has gone quiet for longer than the idle timeout. Connecting (with the TLS
// handshake) is bounded by the connect timeout instead; past both, a transfer that never got going
// counts as quiet too.
bool JexHttpClient::Impl::Quiet() {
    const Clock::time_point now = Clock::now();
    if (!connected) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
            connected = true;
            lastActivity = std::max(lastActivity, now);
        }
    }
    if (connected) return now - lastActivity > std::chrono::milliseconds(idleMs);
    return now - started > std::chrono::milliseconds(connectMs) + std::chrono::milliseconds(idleMs);
}

HRESULT JexHttpClient::Impl::Drive(bool untilHeaders) {
    const auto idle = std::chrono::milliseconds(idleMs);
    for (;;) {
        if (Aborted()) return E_ABORT;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return E_FAIL;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            // The thread's multi handle may drive another client's transfer too.
            if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
            done = true;
            result = message->data.result;
        }
        if (done) return Finished();
        if (untilHeaders && headersDone) return S_OK;
        if (Quiet()) return E_FAIL;  // a server that went quiet
        const auto wait = std::min<Clock::duration>(kPollSlice, idle);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()),
                        nullptr);
    }
}

JexHttpClient::JexHttpClient(const char*, int, int) : m_impl(std::make_unique<Impl>()) {
    jexhttp::GlobalInit();
}

JexHttpClient::~JexHttpClient() {
    if (m_impl->attached) curl_multi_remove_handle(m_impl->multi, m_impl->easy);
    if (m_impl->easy) curl_easy_cleanup(m_impl->easy);
    curl_slist_free_all(m_impl->headers);
}

void JexHttpClient::SetTimeouts(uint32_t connectMs, uint32_t idleMs) {
    m_impl->connectMs = connectMs ? connectMs : kDefaultTimeoutMs;
    m_impl->idleMs = idleMs ? idleMs : kDefaultTimeoutMs;
}

void JexHttpClient::SetAbortFlag(const std::atomic<bool>* abort) { m_impl->abort = abort; }

HRESULT JexHttpClient::OpenRequest(const char* method, const char* url, uint32_t, void*) {
    Impl& impl = *m_impl;
    if (impl.opened || !method || !IsUsableURL(url)) return E_INVALIDARG;
    const std::string_view verb(method);
    if (verb != "GET" && verb != "POST" && verb != "DELETE" && verb != "PUT" && verb != "HEAD" && verb != "PATCH")
        return E_INVALIDARG;
    impl.easy = curl_easy_init();
    impl.multi = jexhttp::ThreadMulti();
    if (!impl.easy || !impl.multi) return E_FAIL;
    CURL* e = impl.easy;
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &jexhttp::AddTrustedAuthorities);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_SHARE, jexhttp::Share());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, over the shared store
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &impl);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &impl);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &impl);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (verb == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (verb != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    }
    impl.sendsBody = verb == "POST" || verb == "PUT" || verb == "PATCH";
    // A body goes out at once, without waiting for a "100 Continue".
    impl.headers = curl_slist_append(impl.headers, "Expect:");
    impl.opened = true;
    return S_OK;
}

HRESULT JexHttpClient::AddRequestHeader(const char* line, uint32_t) {
    if (!m_impl->opened || m_impl->sent || !line) return E_INVALIDARG;
    const std::string_view text(line);
    const size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos)
        return E_INVALIDARG;
    curl_slist* grown = curl_slist_append(m_impl->headers, line);
    if (!grown) return E_OUTOFMEMORY;
    m_impl->headers = grown;
    return S_OK;
}

HRESULT JexHttpClient::SendRequest(const void* body, uint64_t size) {
    Impl& impl = *m_impl;
    if (!impl.opened || impl.sent) return E_FAIL;
    impl.sent = true;
    if (impl.sendsBody) {
        // Always given, so that an empty body is sent as such instead of being read from stdin.
        if (body && size) impl.body.assign(static_cast<const char*>(body), static_cast<size_t>(size));
        curl_easy_setopt(impl.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl.body.size()));
        curl_easy_setopt(impl.easy, CURLOPT_POSTFIELDS, impl.body.c_str());
    }
    curl_easy_setopt(impl.easy, CURLOPT_HTTPHEADER, impl.headers);
    curl_easy_setopt(impl.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl.connectMs));
    if (curl_multi_add_handle(impl.multi, impl.easy) != CURLM_OK) return E_FAIL;
    impl.attached = true;
    impl.started = impl.lastActivity = Clock::now();
    const HRESULT hr = impl.Drive(true);
    if (FAILED(hr)) return hr;
    return impl.headersDone ? S_OK : E_FAIL;
}

HRESULT JexHttpClient::CloseRequest() { return m_impl->sent ? S_OK : E_FAIL; }

HRESULT JexHttpClient::QueryInfo(uint32_t code, char** buffer, uint64_t* length) {
    if (!buffer || !length || !m_impl->sent) return E_INVALIDARG;
    *buffer = nullptr;
    *length = 0;
    std::string text;
    if (code == QUERY_STATUS_CODE) {
        long status = 0;
        curl_easy_getinfo(m_impl->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0) return E_FAIL;
        text = std::to_string(status);
    } else if (code == QUERY_RAW_HEADERS) {
        text = m_impl->rawHeaders;
    } else {
        return E_INVALIDARG;
    }
    if (text.empty()) return E_FAIL;
    *buffer = CopyOut(text);
    if (!*buffer) return E_OUTOFMEMORY;
    *length = text.size();
    return S_OK;
}

HRESULT JexHttpClient::Download(const BodySink& sink) {
    Impl& impl = *m_impl;
    if (!impl.sent || impl.sink) return E_FAIL;
    impl.sink = &sink;
    if (impl.done) return impl.Finished();
    impl.lastActivity = Clock::now();
    curl_easy_pause(impl.easy, CURLPAUSE_CONT);  // may hand the waiting bytes to the sink at once
    return impl.Drive(false);
}

HRESULT JexHttpClient::Download(uint64_t* size, char** data, uint64_t maxBytes) {
    if (!size || !data) return E_INVALIDARG;
    *size = 0;
    *data = nullptr;
    std::string body;
    const BodySink keep = [&](const char* bytes, uint64_t n) {
        if (n > maxBytes - body.size()) return false;
        body.append(bytes, static_cast<size_t>(n));
        return true;
    };
    const HRESULT hr = Download(keep);
    if (FAILED(hr) || body.empty()) return hr;
    *data = CopyOut(body);
    if (!*data) return E_OUTOFMEMORY;
    *size = body.size();
    return S_OK;
}

void JexHttpFree(void* buffer) { std::free(buffer); }
