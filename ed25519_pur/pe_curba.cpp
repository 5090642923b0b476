/*
 * Tests curve membership without an inversion.
 */
#include "ed25519_pur/internal.h"

namespace ed25519_pur {

bool _pe_curba(const Point& p) {
    const Fe xx = fe_sq(p.X);
    const Fe yy = fe_sq(p.Y);
    const Fe zz = fe_sq(p.Z);
    // Both sides are the affine equation times Z^4, so Z need not be 1.
    const Fe lhs = fe_mul(fe_sub(yy, xx), zz);  // -XX ZZ + YY ZZ
    const Fe rhs = fe_add(fe_sq(zz), fe_mul(constants().D, fe_mul(xx, yy)));
    return fe_is_zero(fe_sub(lhs, rhs));
}

}  // namespace ed25519_pur
