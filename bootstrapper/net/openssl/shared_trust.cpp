#include "net/shared_trust.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string_view>

namespace talvero::net {
namespace {

// The X509 certificates of `pem` added to `store` (other PEM blocks are skipped);
// how many were added.
int add_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return 0;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509* cert = sk_X509_INFO_value(infos, i)->x509;
        if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return added;
}

// Looks the system's roots up in their CA directory, by subject, as chains need them.
bool add_system_dir(X509_STORE* store, const std::string& dir) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    return lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1;
}

// The store of every certificate of the set, with the flags curl gives the stores it
// fills itself; null when it holds none. Where the system's roots lie in a CA
// directory only the extra file's certificates are parsed; a directory that cannot
// be used means parsing them all.
X509_STORE* parse_store(const TrustSet& trust) {
    const std::string_view pem(trust.pem);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool usable = false;
    if (!trust.system_dir.empty() && add_system_dir(store, trust.system_dir)) {
        usable = add_certificates(store, pem.substr(trust.extra_begin)) > 0;
    } else {
        X509_STORE_free(store);
        store = X509_STORE_new();
        usable = store != nullptr && add_certificates(store, pem) > 0;
    }
    if (store != nullptr && !usable) {
        X509_STORE_free(store);
        store = nullptr;
    }
    if (store != nullptr) {
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    }
    return store;
}

// The store of the first set the process trusts, made once; null for any other
// set. curl picks a pooled connection for a request by its trust settings, and
// those read the same (no CA file, no blob) for every store set this way: were a
// second store shared, a connection verified against the first could serve a
// request that trusts the second. A later set therefore goes as a blob, which curl
// tells apart. The store is never freed: a connection being set up on another
// thread may still be handing it on.
X509_STORE* store_for(const std::shared_ptr<const TrustSet>& trust) {
    static std::mutex lock;
    static std::shared_ptr<const TrustSet> first;
    static X509_STORE* store = nullptr;
    std::lock_guard guard(lock);
    if (!first) {
        first = trust;
        store = parse_store(*trust);
    }
    return first == trust ? store : nullptr;
}

// curl calls this with each new connection's SSL_CTX, after its own (empty) set-up:
// the context takes a reference of its own to the shared store.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

bool share_parsed_trust(CURL* curl, const std::shared_ptr<const TrustSet>& trust) {
    if (!trust) return false;
    X509_STORE* store = store_for(trust);
    if (store == nullptr) return false;
    // A curl whose TLS library is not OpenSSL refuses the callback: nothing is set.
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store)) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        return false;
    }
    return true;
}

}  // namespace talvero::net
