#include "ed25519_pur/fe.h"

namespace ed25519_pur {

// The square with the symmetric products taken once and doubled: 15 products instead of 25.
// Inputs < 2^52, so 38 * a[i] < 2^58 and each column stays below 2^112.
Fe fe_sq(const Fe& a) {
    const std::uint64_t* x = a.v;
    const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1];
    const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
    const std::uint64_t x3_38 = 2 * x3_19, x4_38 = 2 * x4_19;
    u128 t0 = (u128)x[0] * x[0] + (u128)x[1] * x4_38 + (u128)x[2] * x3_38;
    u128 t1 = (u128)d0 * x[1] + (u128)x[2] * x4_38 + (u128)x[3] * x3_19;
    u128 t2 = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * x4_38;
    u128 t3 = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
    u128 t4 = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];

    // Same carry chain as fe_mul.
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
