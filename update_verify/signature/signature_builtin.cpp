// The signature check of builds without OpenSSL verification: the built-in verifier decides.
#include "update_verify/update_verify.h"

#include "ed25519_pur/ed25519_pur.h"
#include "update_verify/hex.h"

namespace update_verify {

bool _verifica_semnatura(std::string_view pub_hex, std::string_view sig_hex,
                         std::span<const std::uint8_t> mesaj) noexcept {
    try {
        const auto pub = decode_hex(pub_hex);
        if (!pub) return false;
        const auto sig = decode_hex(sig_hex);
        if (!sig) return false;
        return ed25519_pur::verifica(*pub, *sig, mesaj);
    } catch (...) {
        return false;
    }
}

}  // namespace update_verify
