#pragma once
// State that the host's HTTP transfers share within the process: the library's one-time start, the
// cookie store and DNS answers, the certificate authorities trusted besides the system's, and
// each thread's kept connections.
#include <curl/curl.h>

namespace jexhttp {

void GlobalInit();
// The share handle that every transfer uses (cookies, DNS answers).
CURLSH* Share();
// The calling thread's own multi handle, whose connection cache keeps connections between its
// transfers.
CURLM* ThreadMulti();
// CURLOPT_SSL_CTX_FUNCTION: adds the authorities given to JexHttpAddCertificateAuthority.
CURLcode AddTrustedAuthorities(CURL* easy, void* sslContext, void* user);

}  // namespace jexhttp
