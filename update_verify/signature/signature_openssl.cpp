// The signature backend of builds with OpenSSL: libcrypto's pure Ed25519 decides alone;
// the built-in verifier is not consulted, whatever the library answers.
#include "update_verify/signature/backend.h"

#include "update_verify/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace update_verify::signature_backend {

// The raw key must be exactly 32 bytes, or the key is not made. One-shot verification with
// no digest: pure Ed25519, no pre-hashing, no context.
bool verify(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& sig,
            std::span<const std::uint8_t> mesaj) {
    static const unsigned char nothing = 0;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    const unsigned char* msg = mesaj.empty() ? &nothing : mesaj.data();
    const unsigned char* s = sig.empty() ? &nothing : sig.data();
    return EVP_DigestVerify(ctx.get(), s, sig.size(), msg, mesaj.size()) == 1;
}

// A refusal leaves reasons on this thread's error queue; they belong to no later call.
void after_check() noexcept {
    ERR_clear_error();
}

}  // namespace update_verify::signature_backend
