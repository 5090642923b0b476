// Field elements modulo p = 2^255 - 19 in five 51-bit limbs: value = sum v[i] * 2^(51*i).
//
// Bounds, the invariant every operation here keeps: each function accepts limbs below
// 2^52 and returns limbs below 2^52 ("loose": the value is congruent to the element but
// may exceed p, and one element has several limb forms). Only fe_tobytes yields the
// canonical form, so every comparison, parity test and encoding goes through it.
#pragma once

#include <array>
#include <cstdint>

#include "ed25519_pur/u128.h"

namespace ed25519_pur {

struct Fe {
    std::uint64_t v[5];
};

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t FE_MASK51 = (std::uint64_t{1} << 51) - 1;

inline constexpr Fe fe_zero() {
    return Fe{{0, 0, 0, 0, 0}};
}
inline constexpr Fe fe_one() {
    return Fe{{1, 0, 0, 0, 0}};
}
inline constexpr Fe fe_small(std::uint64_t n) {
    return Fe{{n & FE_MASK51, n >> 51, 0, 0, 0}};
}

// One carry pass: limbs < 2^54 in; limbs 1..4 < 2^51 + 2^3 and limb 0 < 2^51 + 19 * 2^3 out.
inline Fe fe_carry(Fe h) {
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= FE_MASK51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= FE_MASK51;
    return h;
}

// The carry chain of a product: five 128-bit columns, each below 2^112 (what fe_mul and
// fe_sq produce from limbs < 2^52), back to limbs. The carries stay below 2^62; the
// wrap-around carry times 19 is added in 128 bits, then one more small carry leaves
// limb 1 < 2^51 + 2^16 and the others < 2^51.
inline Fe fe_carry_wide(U128 t0, U128 t1, U128 t2, U128 t3, U128 t4) {
    t1 += shr64(t0, 51);
    t2 += shr64(t1, 51);
    t3 += shr64(t2, 51);
    t4 += shr64(t3, 51);
    t0 = mul64(shr64(t4, 51), 19) + (t0.lo & FE_MASK51);
    Fe h;
    h.v[0] = t0.lo & FE_MASK51;
    h.v[1] = (t1.lo & FE_MASK51) + shr64(t0, 51);
    h.v[2] = t2.lo & FE_MASK51;
    h.v[3] = t3.lo & FE_MASK51;
    h.v[4] = t4.lo & FE_MASK51;
    return h;
}

// Sum of limbs < 2^52 stays below 2^53 before the carry.
inline Fe fe_add(const Fe& a, const Fe& b) {
    Fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    return fe_carry(h);
}

// a + 4p - b: every limb of 4p (2^53 - 76 and 2^53 - 4) exceeds any b limb < 2^52, so no
// limb goes negative; the result stays below 2^54 before the carry.
inline Fe fe_sub(const Fe& a, const Fe& b) {
    Fe h;
    h.v[0] = a.v[0] + ((FE_MASK51 - 18) << 2) - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + (FE_MASK51 << 2) - b.v[i];
    return fe_carry(h);
}

inline Fe fe_neg(const Fe& a) {
    return fe_sub(fe_zero(), a);
}

Fe fe_mul(const Fe& a, const Fe& b);
Fe fe_sq(const Fe& a);

// The low 255 bits of b (bit 255 ignored); the value may be p or more, as written.
Fe fe_frombytes(const std::uint8_t* b);
// The canonical 32-byte little-endian form, fully reduced below p; bit 255 is 0.
Bytes32 fe_tobytes(const Fe& a);

bool fe_equal(const Fe& a, const Fe& b);
bool fe_is_zero(const Fe& a);
bool fe_is_odd(const Fe& a);

// a^e mod p for a 256-bit little-endian exponent e (0^0 = 1).
Fe fe_pow(const Fe& a, const Bytes32& e);

}  // namespace ed25519_pur
