// Direct libcrypto Ed25519 signing and verification, the reference the built-in verifier
// is held against in tests and benchmarks. Test-side only: the launcher never signs.
#pragma once

#include "update_verify/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ed25519_test {

using Bytes = std::vector<std::uint8_t>;

using update_verify::MdCtx;
using update_verify::Pkey;

// Strict test-side hex (no white space): the fixtures are written by us.
inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// A key pair from a 32-byte seed (RFC 8032 private key).
class Signer {
public:
    explicit Signer(std::span<const std::uint8_t> seed)
        : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {
        if (!key_) throw std::runtime_error("EVP_PKEY_new_raw_private_key failed");
        std::size_t len = 32;
        pub_.resize(32);
        if (EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len) != 1 || len != 32)
            throw std::runtime_error("EVP_PKEY_get_raw_public_key failed");
    }

    const Bytes& public_key() const { return pub_; }

    Bytes sign(std::span<const std::uint8_t> msg) const {
        static const unsigned char nothing = 0;
        MdCtx ctx(EVP_MD_CTX_new());
        Bytes sig(64);
        std::size_t len = sig.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig.data(), &len, msg.empty() ? &nothing : msg.data(),
                           msg.size()) != 1 ||
            len != 64)
            throw std::runtime_error("EVP_DigestSign failed");
        return sig;
    }

private:
    Pkey key_;
    Bytes pub_;
};

// libcrypto's own answer for a raw key, signature and message; false on any library error.
inline bool openssl_verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> sig,
                           std::span<const std::uint8_t> msg) {
    static const unsigned char nothing = 0;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = key && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig.empty() ? &nothing : sig.data(), sig.size(),
                                     msg.empty() ? &nothing : msg.data(), msg.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace ed25519_test
