/*
 * Serialises a point at the cost of one inversion.
 */
#include "ed25519_pur/internal.h"

namespace ed25519_pur {

Bytes32 _encode_point(const Point& p) {
    const Fe zi = _inv(p.Z);
    const Fe x = fe_mul(p.X, zi);
    Bytes32 out = fe_tobytes(fe_mul(p.Y, zi));
    // Canonical y leaves bit 255 clear.
    if (fe_is_odd(x)) out[31] |= 0x80;
    return out;
}

}  // namespace ed25519_pur
