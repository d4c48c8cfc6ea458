#include "host/http_share.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "host/http_client.h"

namespace jexhttp {

namespace {

// One mutex per kind of shared data, as the share interface asks.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_shareLocks;

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_shareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

// The authorities trusted besides the system's, kept as PEM text for the life of the process. Each
// connection's store gets certificates of its own, so that no certificate object is shared between
// the threads that connect.
class TrustedAuthorities {
public:
    void Add(std::string pem) {
        std::lock_guard lock(m_mutex);
        m_pem.push_back(std::move(pem));
    }
    void AddTo(X509_STORE* store) {
        std::lock_guard lock(m_mutex);
        for (const std::string& pem : m_pem) {
            BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
                X509_free(cert);
            }
            BIO_free(in);
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_pem;
};

TrustedAuthorities& Authorities() {
    static TrustedAuthorities authorities;
    return authorities;
}

}  // namespace

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* Share() {
    static CURLSH* const share = [] {
        GlobalInit();
        CURLSH* s = curl_share_init();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &LockShare);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        // TLS sessions are not shared: this libcurl hands one session object to the connections of
        // several threads, each with a context of its own, and the TLS library changes a session
        // while it resumes it (a data race between simultaneous connections to one host). Each
        // transfer makes its own handshake instead.
        return s;
    }();
    return share;
}

CURLcode AddTrustedAuthorities(CURL*, void* sslContext, void*) {
    Authorities().AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)));
    ERR_clear_error();  // an authority already in the store is no error of the connection
    return CURLE_OK;
}

CURLM* ThreadMulti() {
    // Connections are not shared between threads (the library does not support that safely); each
    // thread keeps its own, closed when the thread ends.
    struct Holder {
        CURLM* multi = curl_multi_init();
        ~Holder() { curl_multi_cleanup(multi); }
    };
    thread_local Holder holder;
    return holder.multi;
}

}  // namespace jexhttp

HRESULT JexHttpAddCertificateAuthority(const char* pemFile) {
    if (!pemFile) return E_INVALIDARG;
    BIO* in = BIO_new_file(pemFile, "r");
    if (!in) return E_FAIL;
    // Only the certificates of the file are kept, each in its PEM form again.
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, cert);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        jexhttp::Authorities().Add(std::string(data, static_cast<size_t>(length)));
        BIO_free(out);
        X509_free(cert);
        ++added;
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the file reads as an error
    return added > 0 ? S_OK : E_FAIL;
}
