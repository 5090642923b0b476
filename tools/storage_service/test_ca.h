// A throw-away certificate authority made at start for the https mode: a CA
// certificate and a server certificate, signed by it, for the given names (IP
// addresses or DNS names). Keys are P-256 and live only in this process.
#pragma once

#include "update_verify/openssl_handles.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace storage_service {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = update_verify::Pkey;

struct TestCa {
    X509Ptr ca_cert;
    PkeyPtr ca_key;
    X509Ptr server_cert;
    PkeyPtr server_key;
};

// Throws std::runtime_error when OpenSSL fails.
TestCa make_test_ca(const std::vector<std::string>& server_names);

// Writes the CA certificate as PEM (replacing the file through a temporary name).
void write_ca_pem(const TestCa& ca, const std::filesystem::path& file);

}  // namespace storage_service
