// The built-in Ed25519 verifier: RFC 8032 verification on edwards25519, in its
// cofactorless form [S]B = R + [k]A. Pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace ed25519_pur {

// True only for a valid signature (64 bytes) by the key (32 bytes) over the message.
// Never throws.
bool verifica(std::span<const std::uint8_t> cheie_publica, std::span<const std::uint8_t> semnatura,
              std::span<const std::uint8_t> mesaj) noexcept;

}  // namespace ed25519_pur
