/*
 * Computes a SHA-512 digest through OpenSSL's one-shot call, throwing rather than returning a
 * partial result.
 */
#include "ed25519_pur/internal.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ed25519_pur {

std::array<std::uint8_t, 64> _sha512(std::span<const std::uint8_t> data) {
    static const std::uint8_t nothing = 0;
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    // An empty span may have a null data(), so a real address goes with length 0.
    const void* bytes = data.empty() ? &nothing : static_cast<const void*>(data.data());
    if (EVP_Digest(bytes, data.size(), out.data(), &len, EVP_sha512(), nullptr) != 1 ||
        len != out.size()) {
        throw std::runtime_error("SHA-512 digest failed");
    }
    return out;
}

}  // namespace ed25519_pur
