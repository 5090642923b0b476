// Field arithmetic modulo p = 2^255 - 19 on the limb forms of fe.h: bytes in and out,
// comparisons, products, powers and the inverse.
#include "ed25519_pur/fe.h"

#include "ed25519_pur/internal.h"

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

// Schoolbook product with 2^255 = 19 folded in. Inputs < 2^52, so 19 * b[i] < 2^57 and each
// column is a sum of five products < 2^109: below 2^112, no 128-bit overflow.
Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t b1_19 = 19 * b.v[1], b2_19 = 19 * b.v[2], b3_19 = 19 * b.v[3],
                        b4_19 = 19 * b.v[4];
    const std::uint64_t* x = a.v;
    U128 t0 = mul64(x[0], b.v[0]) + mul64(x[1], b4_19) + mul64(x[2], b3_19) + mul64(x[3], b2_19) +
              mul64(x[4], b1_19);
    U128 t1 = mul64(x[0], b.v[1]) + mul64(x[1], b.v[0]) + mul64(x[2], b4_19) + mul64(x[3], b3_19) +
              mul64(x[4], b2_19);
    U128 t2 = mul64(x[0], b.v[2]) + mul64(x[1], b.v[1]) + mul64(x[2], b.v[0]) + mul64(x[3], b4_19) +
              mul64(x[4], b3_19);
    U128 t3 = mul64(x[0], b.v[3]) + mul64(x[1], b.v[2]) + mul64(x[2], b.v[1]) +
              mul64(x[3], b.v[0]) + mul64(x[4], b4_19);
    U128 t4 = mul64(x[0], b.v[4]) + mul64(x[1], b.v[3]) + mul64(x[2], b.v[2]) +
              mul64(x[3], b.v[1]) + mul64(x[4], b.v[0]);

    return fe_carry_wide(t0, t1, t2, t3, t4);
}

// The square with the symmetric products taken once and doubled: 15 products instead of 25.
// Inputs < 2^52, so 38 * a[i] < 2^58 and each column stays below 2^112.
Fe fe_sq(const Fe& a) {
    const std::uint64_t* x = a.v;
    const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1];
    const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
    const std::uint64_t x3_38 = 2 * x3_19, x4_38 = 2 * x4_19;
    U128 t0 = mul64(x[0], x[0]) + mul64(x[1], x4_38) + mul64(x[2], x3_38);
    U128 t1 = mul64(d0, x[1]) + mul64(x[2], x4_38) + mul64(x[3], x3_19);
    U128 t2 = mul64(d0, x[2]) + mul64(x[1], x[1]) + mul64(x[3], x4_38);
    U128 t3 = mul64(d0, x[3]) + mul64(d1, x[2]) + mul64(x[4], x4_19);
    U128 t4 = mul64(d0, x[4]) + mul64(d1, x[3]) + mul64(x[2], x[2]);

    return fe_carry_wide(t0, t1, t2, t3, t4);
}

// Left-to-right binary exponentiation: one squaring per bit from the top set bit, one product
// per set bit. The running time depends on the exponent, which here is always a public
// constant.
Fe fe_pow(const Fe& a, const Bytes32& e) {
    int top = 255;
    while (top >= 0 && ((e[top / 8] >> (top % 8)) & 1) == 0) --top;
    Fe r = fe_one();
    for (int bit = top; bit >= 0; --bit) {
        r = fe_sq(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

// p - 2 = 2^255 - 21; 0 maps to 0 since 0^(p-2) = 0.
Fe _inv(const Fe& x) {
    static constexpr Bytes32 p_minus_2 = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    return fe_pow(x, p_minus_2);
}

}  // namespace ed25519_pur
