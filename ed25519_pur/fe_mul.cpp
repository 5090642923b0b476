#include "ed25519_pur/fe.h"

namespace ed25519_pur {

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

}  // namespace ed25519_pur
