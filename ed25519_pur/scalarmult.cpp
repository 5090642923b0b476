#include "ed25519_pur/internal.h"

namespace ed25519_pur {

// The recursion [e]P = 2[e/2]P (+ P when e is odd) unrolled: start from the neutral element
// at the top set bit and, for each bit down to bit 0, double and then add P when the bit is 1.
// e = 0 gives the neutral element itself. Variable time: only public scalars are multiplied.
Point _scalarmult(const Point& p, const Bytes32& e) {
    int top = 255;
    while (top >= 0 && ((e[top / 8] >> (top % 8)) & 1) == 0) --top;
    Point q = neutral();
    for (int bit = top; bit >= 0; --bit) {
        q = _edwards_add(q, q);
        if ((e[bit / 8] >> (bit % 8)) & 1) q = _edwards_add(q, p);
    }
    return q;
}

}  // namespace ed25519_pur
