// The signature check: the key and the signature decoded from hex, then the backend
// compiled in decides. Nothing escapes: a failure of any kind is a refusal.
#include "update_verify/update_verify.h"

#include "update_verify/hex.h"
#include "update_verify/signature/backend.h"

namespace update_verify {

bool _verifica_semnatura(std::string_view pub_hex, std::string_view sig_hex,
                         std::span<const std::uint8_t> mesaj) noexcept {
    bool valid = false;
    try {
        const auto pub = decode_hex(pub_hex);
        const auto sig = pub ? decode_hex(sig_hex) : std::nullopt;
        valid = pub && sig && signature_backend::verify(*pub, *sig, mesaj);
    } catch (const std::exception&) {
        valid = false;
    }
    signature_backend::after_check();
    return valid;
}

}  // namespace update_verify
