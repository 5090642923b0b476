#include "ed25519_pur/fe.h"

#include <cstddef>

namespace ed25519_pur {

namespace {

std::uint64_t load64_le(const std::uint8_t* b) {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | b[i];
    return r;
}

}  // namespace

// Limb i holds bits 51i .. 51i+50; bit 255 is dropped by the mask of limb 4.
Fe fe_frombytes(const std::uint8_t* b) {
    Fe h;
    h.v[0] = load64_le(b) & FE_MASK51;
    h.v[1] = (load64_le(b + 6) >> 3) & FE_MASK51;
    h.v[2] = (load64_le(b + 12) >> 6) & FE_MASK51;
    h.v[3] = (load64_le(b + 19) >> 1) & FE_MASK51;
    h.v[4] = (load64_le(b + 24) >> 12) & FE_MASK51;
    return h;
}

// After two carry passes limbs 1..4 are below 2^51 and limb 0 below 2^51 + 19, so the value h
// is below 2p. Adding 19 and looking at bit 255 tells whether h >= p; subtracting p is then
// adding 19 and dropping 2^255.
Bytes32 fe_tobytes(const Fe& a) {
    Fe h = fe_carry(fe_carry(a));
    std::uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= FE_MASK51;
    }
    h.v[4] &= FE_MASK51;

    // 5 * 51 = 255 bits, emitted eight at a time; the last byte takes the final 7.
    Bytes32 out{};
    // At most 7 bits are held when a 51-bit limb joins them: 58 bits fit in 64.
    std::uint64_t acc = 0;
    int held = 0;
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        acc |= h.v[i] << held;
        held += 51;
        while (held >= 8 && pos < out.size()) {
            out[pos++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            held -= 8;
        }
    }
    out[31] = static_cast<std::uint8_t>(acc);
    return out;
}

bool fe_equal(const Fe& a, const Fe& b) {
    return fe_tobytes(a) == fe_tobytes(b);
}

bool fe_is_zero(const Fe& a) {
    return fe_tobytes(a) == Bytes32{};
}

bool fe_is_odd(const Fe& a) {
    return (fe_tobytes(a)[0] & 1) != 0;
}

}  // namespace ed25519_pur
