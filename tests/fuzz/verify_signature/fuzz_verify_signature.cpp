// libFuzzer target for the signature check. The input is split into a key text, a signature
// text and a message; a second round hex-encodes raw bytes of the input so that the curve
// arithmetic, not only the hex reader, sees well-formed lengths. In builds where libcrypto
// decides, the built-in verifier must agree with it except on non-canonical key encodings.
#include "update_verify/update_verify.h"

#include "ed25519_pur/ed25519_pur.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string hex_of(const std::vector<std::uint8_t>& b, FuzzedDataProvider& fdp) {
    static const char* digits = "0123456789abcdefABCDEF";
    std::string s;
    for (auto v : b) {
        if (fdp.ConsumeBool()) s += " \t\n\v\f\r"[fdp.ConsumeIntegralInRange<int>(0, 5)];
        const bool up = fdp.ConsumeBool();
        s += digits[(v >> 4) + ((v >> 4) >= 10 && up ? 6 : 0)];
        s += digits[(v & 15) + ((v & 15) >= 10 && up ? 6 : 0)];
    }
    return s;
}

// y >= p, or x = 0 (y = 1 or y = p - 1) with the sign bit: encodings only libcrypto accepts.
bool non_canonical_key(const std::vector<std::uint8_t>& k) {
    std::vector<std::uint8_t> y = k;
    y[31] &= 0x7f;
    bool high = y[31] == 0x7f && y[0] >= 0xed;
    for (int i = 1; i < 31 && high; ++i) high = y[i] == 0xff;
    bool x_zero = (y[0] == 1 || y[0] == 0xec) && (k[31] & 0x80);
    for (int i = 1; i < 31 && x_zero; ++i) x_zero = y[i] == (y[0] == 1 ? 0 : 0xff);
    x_zero = x_zero && y[31] == (y[0] == 1 ? 0 : 0x7f);
    return high || x_zero;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);

    const std::string pub_text = fdp.ConsumeRandomLengthString(160);
    const std::string sig_text = fdp.ConsumeRandomLengthString(300);
    const std::vector<std::uint8_t> msg1 =
        fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegral<std::uint8_t>());
    (void)update_verify::_verifica_semnatura(pub_text, sig_text, msg1);

    std::vector<std::uint8_t> pub = fdp.ConsumeBytes<std::uint8_t>(32);
    std::vector<std::uint8_t> sig = fdp.ConsumeBytes<std::uint8_t>(64);
    if (pub.size() != 32 || sig.size() != 64) return 0;
    const std::vector<std::uint8_t> msg =
        fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegral<std::uint8_t>());
    const std::string pub_hex = hex_of(pub, fdp);
    const std::string sig_hex = hex_of(sig, fdp);

    const bool checked = update_verify::_verifica_semnatura(pub_hex, sig_hex, msg);
    const bool builtin = ed25519_pur::verifica(pub, sig, msg);
    if (checked != builtin && !(TALVERO_OPENSSL_DECIDES && non_canonical_key(pub))) std::abort();
    return 0;
}
