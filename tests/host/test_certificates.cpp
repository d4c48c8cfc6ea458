#include "host/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "host/http_client.h"

namespace zubtest {

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* NewCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (!issuer) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:::1");
        AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("certificate signature");
    return cert;
}

struct Holder {
    TestCertificates certs;
    std::filesystem::path directory;

    Holder() {
        certs.authorityKey = NewKey();
        certs.authority = NewCertificate("zubpc test authority", certs.authorityKey, nullptr, nullptr, 1);
        certs.serverKey = NewKey();
        certs.server = NewCertificate("127.0.0.1", certs.serverKey, certs.authority, certs.authorityKey, 2);
        EVP_PKEY* strangerKey = NewKey();
        X509* stranger = NewCertificate("stranger authority", strangerKey, nullptr, nullptr, 3);
        certs.untrustedServerKey = NewKey();
        certs.untrustedServer = NewCertificate("127.0.0.1", certs.untrustedServerKey, stranger, strangerKey, 4);
        X509_free(stranger);
        EVP_PKEY_free(strangerKey);
        std::string pattern = (std::filesystem::temp_directory_path() / "zubpc-test-ca-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("temporary directory");
        directory = pattern;
        certs.authorityPemFile = (directory / "authority.pem").string();
        FILE* out = std::fopen(certs.authorityPemFile.c_str(), "w");
        PEM_write_X509(out, certs.authority);
        std::fclose(out);
        if (FAILED(JexHttpAddCertificateAuthority(certs.authorityPemFile.c_str())))
            throw std::runtime_error("trusting the test authority");
    }
    ~Holder() {
        X509_free(certs.server);
        X509_free(certs.untrustedServer);
        EVP_PKEY_free(certs.untrustedServerKey);
        X509_free(certs.authority);
        EVP_PKEY_free(certs.serverKey);
        EVP_PKEY_free(certs.authorityKey);
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
};

}  // namespace

const TestCertificates& LoopbackCertificates() {
    static Holder holder;
    return holder.certs;
}

}  // namespace zubtest
