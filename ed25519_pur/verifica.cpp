// The verification itself, with the SHA-512 digest it hashes R, A and the message with.
#include "ed25519_pur/ed25519_pur.h"

#include "ed25519_pur/internal.h"
#include "ed25519_pur/scalar.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace ed25519_pur {

std::array<std::uint8_t, 64> _sha512(std::span<const std::uint8_t> data) {
    static const std::uint8_t nothing = 0;
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    const void* bytes = data.empty() ? &nothing : static_cast<const void*>(data.data());
    if (EVP_Digest(bytes, data.size(), out.data(), &len, EVP_sha512(), nullptr) != 1 ||
        len != out.size()) {
        throw std::runtime_error("SHA-512 digest failed");
    }
    return out;
}

// Cofactorless RFC 8032 5.1.7: [s]B = R + [k]A, compared as encodings.
bool verifica(std::span<const std::uint8_t> cheie_publica, std::span<const std::uint8_t> semnatura,
              std::span<const std::uint8_t> mesaj) noexcept {
    try {
        if (semnatura.size() != 64 || cheie_publica.size() != 32) return false;
        const auto r_bytes = semnatura.first(32);
        const auto s_bytes = semnatura.subspan(32, 32);

        const auto r = _decode_point(r_bytes);
        if (!r) return false;
        const auto a = _decode_point(cheie_publica);
        if (!a) return false;
        if (!scalar_below_l(s_bytes.data())) return false;

        // R and A enter the digest exactly as received.
        std::vector<std::uint8_t> hashed;
        hashed.reserve(64 + mesaj.size());
        hashed.insert(hashed.end(), r_bytes.begin(), r_bytes.end());
        hashed.insert(hashed.end(), cheie_publica.begin(), cheie_publica.end());
        hashed.insert(hashed.end(), mesaj.begin(), mesaj.end());
        const Bytes32 k = scalar_reduce(_sha512(hashed));

        Bytes32 s{};
        for (std::size_t i = 0; i < 32; ++i) s[i] = s_bytes[i];

        // [s]B = R + [k]A exactly when [s]B + [k](-A) = R, and equal points have equal
        // encodings: one doubling chain serves both products.
        const Point minus_a{fe_neg(a->X), a->Y, a->Z, fe_neg(a->T)};
        const Point left = _double_scalarmult(s, constants().B, k, minus_a);
        return _encode_point(left) == _encode_point(*r);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ed25519_pur
