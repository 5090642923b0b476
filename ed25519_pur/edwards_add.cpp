#include "ed25519_pur/internal.h"

namespace ed25519_pur {

// RFC 8032 5.1.4 extended-coordinate addition (a = -1). It is complete on the curve, so the
// same formula doubles (Q = P) and handles the neutral element.
Point _edwards_add(const Point& p, const Point& q) {
    const Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
    const Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
    const Fe c = fe_mul(fe_mul(p.T, constants().D2), q.T);
    const Fe zz = fe_mul(p.Z, q.Z);
    const Fe d = fe_add(zz, zz);
    const Fe e = fe_sub(b, a);
    const Fe f = fe_sub(d, c);
    const Fe g = fe_add(d, c);
    const Fe h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// RFC 8032 5.1.4 doubling (a = -1): every intermediate is an fe_add, fe_sub or fe_sq
// result, so all limbs stay below 2^52.
Point _edwards_double(const Point& p) {
    const Fe a = fe_sq(p.X);
    const Fe b = fe_sq(p.Y);
    const Fe zz = fe_sq(p.Z);
    const Fe c = fe_add(zz, zz);
    const Fe h = fe_add(a, b);
    const Fe e = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
    const Fe g = fe_sub(a, b);
    const Fe f = fe_add(c, g);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

}  // namespace ed25519_pur
