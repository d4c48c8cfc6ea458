#pragma once
// A certificate authority and a server certificate for 127.0.0.1, localhost and ::1, made once per
// test process. The host's HTTP client trusts the authority (and nothing here switches checks off).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace zubtest {

struct TestCertificates {
    X509* authority = nullptr;
    EVP_PKEY* authorityKey = nullptr;
    X509* server = nullptr;  // signed by the authority
    EVP_PKEY* serverKey = nullptr;
    X509* untrustedServer = nullptr;  // for the same addresses, signed by nobody the client trusts
    EVP_PKEY* untrustedServerKey = nullptr;
    std::string authorityPemFile;
};

const TestCertificates& LoopbackCertificates();

}  // namespace zubtest
