// What the signature backend compiled in (one file per library) decides, once the
// check in signature_check.cpp has decoded the key and the signature from hex.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace update_verify::signature_backend {

// Whether sig is a valid Ed25519 signature of mesaj under the raw key pub. Any length
// may come in; a wrong one never verifies. May throw; the caller counts that as false.
bool verify(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& sig,
            std::span<const std::uint8_t> mesaj);

// Runs after every check, whatever its result, so that a check leaves nothing of its
// own behind on the calling thread.
void after_check() noexcept;

}  // namespace update_verify::signature_backend
