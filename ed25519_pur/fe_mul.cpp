#include "ed25519_pur/fe.h"

namespace ed25519_pur {

// Schoolbook product with 2^255 = 19 folded in. Inputs < 2^52, so 19 * b[i] < 2^57 and each
// column is a sum of five products < 2^109: below 2^112, no u128 overflow.
Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t b1_19 = 19 * b.v[1], b2_19 = 19 * b.v[2], b3_19 = 19 * b.v[3],
                        b4_19 = 19 * b.v[4];
    const std::uint64_t* x = a.v;
    u128 t0 = (u128)x[0] * b.v[0] + (u128)x[1] * b4_19 + (u128)x[2] * b3_19 +
              (u128)x[3] * b2_19 + (u128)x[4] * b1_19;
    u128 t1 = (u128)x[0] * b.v[1] + (u128)x[1] * b.v[0] + (u128)x[2] * b4_19 +
              (u128)x[3] * b3_19 + (u128)x[4] * b2_19;
    u128 t2 = (u128)x[0] * b.v[2] + (u128)x[1] * b.v[1] + (u128)x[2] * b.v[0] +
              (u128)x[3] * b4_19 + (u128)x[4] * b3_19;
    u128 t3 = (u128)x[0] * b.v[3] + (u128)x[1] * b.v[2] + (u128)x[2] * b.v[1] +
              (u128)x[3] * b.v[0] + (u128)x[4] * b4_19;
    u128 t4 = (u128)x[0] * b.v[4] + (u128)x[1] * b.v[3] + (u128)x[2] * b.v[2] +
              (u128)x[3] * b.v[1] + (u128)x[4] * b.v[0];

    // Carries < 2^62; the wrap-around carry times 19 is added in 128 bits, then one more
    // small carry leaves limb 1 < 2^51 + 2^16 and the others < 2^51.
    t1 += t0 >> 51;
    t2 += t1 >> 51;
    t3 += t2 >> 51;
    t4 += t3 >> 51;
    t0 = (t0 & FE_MASK51) + (t4 >> 51) * 19;
    Fe h;
    h.v[0] = static_cast<std::uint64_t>(t0) & FE_MASK51;
    h.v[1] = (static_cast<std::uint64_t>(t1) & FE_MASK51) + static_cast<std::uint64_t>(t0 >> 51);
    h.v[2] = static_cast<std::uint64_t>(t2) & FE_MASK51;
    h.v[3] = static_cast<std::uint64_t>(t3) & FE_MASK51;
    h.v[4] = static_cast<std::uint64_t>(t4) & FE_MASK51;
    return h;
}

}  // namespace ed25519_pur
