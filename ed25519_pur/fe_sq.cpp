#include "ed25519_pur/fe.h"

namespace ed25519_pur {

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

}  // namespace ed25519_pur
