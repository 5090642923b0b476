#include "ed25519_pur/internal.h"

namespace ed25519_pur {

// w = u / v with u = y^2 - 1, v = d y^2 + 1 (never 0: -1/d is not a square), the candidate
// root w^((p+3)/8), corrected by sqrt(-1) when its square is not w, then made even. When w
// is not a square the result is returned anyway; _decode_point's curve test rejects it.
Fe x_recover_with(const Fe& y, const Fe& d, const Fe& sqrt_minus_one) {
    // (p + 3) / 8 = 2^252 - 2.
    static constexpr Bytes32 exponent = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, fe_one());
    const Fe v = fe_add(fe_mul(d, yy), fe_one());
    const Fe w = fe_mul(u, _inv(v));
    Fe x = fe_pow(w, exponent);
    if (!fe_equal(fe_sq(x), w)) x = fe_mul(x, sqrt_minus_one);
    if (fe_is_odd(x)) x = fe_neg(x);
    return x;
}

Fe _x_recover(const Fe& y) {
    const Constants& c = constants();
    return x_recover_with(y, c.D, c.I);
}

}  // namespace ed25519_pur
