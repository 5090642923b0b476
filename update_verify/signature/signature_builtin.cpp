// The signature backend of builds without OpenSSL verification: the built-in verifier decides.
#include "update_verify/signature/backend.h"

#include "ed25519_pur/ed25519_pur.h"

namespace update_verify::signature_backend {

bool verify(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& sig,
            std::span<const std::uint8_t> mesaj) {
    return ed25519_pur::verifica(pub, sig, mesaj);
}

void after_check() noexcept {}

}  // namespace update_verify::signature_backend
