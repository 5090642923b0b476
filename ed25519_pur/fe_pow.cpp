#include "ed25519_pur/fe.h"

namespace ed25519_pur {

// Left-to-right binary exponentiation: one squaring per bit from the top set bit, one product
// per set bit. The running time depends on the exponent, which here is always a public
// constant.
Fe fe_pow(const Fe& a, const Bytes32& e) {
    int top = 255;
    while (top >= 0 && ((e[top / 8] >> (top % 8)) & 1) == 0) --top;
    Fe r = fe_one();
    for (int bit = top; bit >= 0; --bit) {
        r = fe_sq(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

}  // namespace ed25519_pur
