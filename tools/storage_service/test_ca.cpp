/*
 * Builds in memory a self-signed CA certificate and a server certificate that chains to it, and
 * writes the CA certificate out as a PEM file. make_test_ca drives the helpers: make_cert returns
 * a certificate without extensions or signature, add_extension completes it, and signing comes
 * last because the signature covers everything before it. The CA has to be finished first, since
 * the server certificate takes its issuer name and key identifier from it.
 */
#include "test_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace storage_service {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. Values such as "hash" and "keyid:always" are worked out from the certificates in ctx,
// so cert must already have its public key.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so ext is freed here either way, before check can throw.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(added, "adding an extension");
}

// A null issuer makes the certificate its own issuer, as a root needs.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "certificate version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Keeps the encoded serial within 16 bytes: a first byte of 0x9C becomes 0x1C, so DER needs no
    // extra zero byte to mark it positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial number");
    BN_free(bn);
    // Valid from a day ago, so a slightly slow clock in a test machine does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Talvero local services"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    return cert;
}

}  // namespace

TestCa make_test_ca(const std::vector<std::string>& server_names) {
    TestCa ca;
    ca.ca_key = make_key();
    ca.ca_cert = make_cert(ca.ca_key.get(), "Talvero test CA", nullptr);
    add_extension(ca.ca_cert.get(), ca.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.ca_cert.get(), ca.ca_cert.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    // Must be in place before the server certificate's authority key identifier is made, which
    // copies this value.
    add_extension(ca.ca_cert.get(), ca.ca_cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.ca_cert.get(), ca.ca_key.get(), EVP_sha256()) > 0, "signing the CA");

    ca.server_key = make_key();
    const std::string cn = server_names.empty() ? "localhost" : server_names.front();
    ca.server_cert = make_cert(ca.server_key.get(), cn.c_str(), ca.ca_cert.get());
    std::string san;
    for (const auto& n : server_names) {
        if (!san.empty()) san += ',';
        const bool is_ip = n.find_first_not_of("0123456789.") == std::string::npos ||
                           n.find(':') != std::string::npos;
        san += (is_ip ? "IP:" : "DNS:") + n;
    }
    add_extension(ca.server_cert.get(), ca.ca_cert.get(), NID_basic_constraints,
                  "critical,CA:FALSE");
    add_extension(ca.server_cert.get(), ca.ca_cert.get(), NID_key_usage,
                  "critical,digitalSignature,keyEncipherment");
    add_extension(ca.server_cert.get(), ca.ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(ca.server_cert.get(), ca.ca_cert.get(), NID_authority_key_identifier,
                  "keyid:always");
    if (!san.empty())
        add_extension(ca.server_cert.get(), ca.ca_cert.get(), NID_subject_alt_name, san);
    check(X509_sign(ca.server_cert.get(), ca.ca_key.get(), EVP_sha256()) > 0,
          "signing the server certificate");
    return ca;
}

void write_ca_pem(const TestCa& ca, const std::filesystem::path& file) {
    const auto tmp = std::filesystem::path(file.string() + ".tmp");
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    const bool ok = PEM_write_X509(out, ca.ca_cert.get()) == 1;
    // Buffered bytes may only reach the disk at the close, so its result counts as much as the
    // write's.
    const bool closed = std::fclose(out) == 0;
    if (!ok || !closed) throw std::runtime_error("cannot write " + tmp.string());
    std::filesystem::rename(tmp, file);
}

}  // namespace storage_service
